#!/usr/bin/env bash
# joinpath -s beside GNU ln -s: 10,000 symbolic links made into a directory by one call of
# each, and the same again with -f over the existing links. Prints the seconds and the ratio
# (>1 means joinpath is faster; the aim is at least 1/1.2).
# Usage: bench/joinpath_vs_ln.sh [release build dir] (default build/release)
set -uo pipefail
build="${1:-build/release}"
jp="$build/services/link/joinpath"
[ -x "$jp" ] || { echo "missing $jp (build the release preset first)"; exit 1; }
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/src" "$root/ours" "$root/theirs"
(cd "$root/src" && seq -f 'file%05g' 1 10000 | xargs touch)
mapfile -t sources < <(cd "$root/src" && ls | sed "s|^|$root/src/|")
secs() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
for mode in "-s" "-sf"; do
  ours=$(secs "$jp" "$mode" "${sources[@]}" "$root/ours")
  theirs=$(secs ln "$mode" "${sources[@]}" "$root/theirs")
  printf '%-4s 10000 links: joinpath %.3f s, ln %.3f s, ratio %.2f\n' "$mode" "$ours" "$theirs" \
    "$(echo "$theirs / $ours" | bc -l)"
done
