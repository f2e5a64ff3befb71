#!/bin/bash
# Writes one man page with help2man: man_page.sh HELP2MAN NAME PROGRAM VERSION SUMMARY OUT
# [INCLUDE...]. The program runs under NAME (argv[0]), so a usage line that prints argv[0]
# shows the name a user types and no build path; the version is the project's, given here,
# so a program whose --version answers in its own words still gets a proper title.
set -euo pipefail
help2man=$1 name=$2 program=$3 version=$4 summary=$5 out=$6
shift 6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#!/bin/bash\nexec -a %q %q "$@"\n' "$name" "$program" > "$tmp/$name"
chmod +x "$tmp/$name"
includes=()
for f in "$@"; do [ -f "$f" ] && includes+=("--include=$f"); done
"$help2man" --no-info --no-discard-stderr --section=1 --version-string="$version" \
  --name="$summary" "${includes[@]}" --output="$out.tmp" "$tmp/$name"
# help2man names the page after the file it ran; nothing of the temporary path may remain.
sed -i "s|$tmp/||g" "$out.tmp"
mv "$out.tmp" "$out"
