#!/usr/bin/env bash
# No committed file carries a markup document type declaration: the tree's property-list
# writer puts none, and fixtures and corpora are written the same way (tests/support/plistxml.py
# for those made with Python). The files that do are named. Takes a second.
set -euo pipefail
cd "$(dirname "$0")/.."
# Binary files (framed corpus entries) are searched too; the bracket keeps this script from
# matching itself.
if git grep -l -i -e '<![D]OCTYPE'; then
  echo "check_doctype: the files above carry a document type line" >&2
  exit 1
fi
