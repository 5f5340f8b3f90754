#!/usr/bin/env bash
# Checks that a DLL or program imports only the DLLs named (compared without
# regard to case), so that it runs with nothing but system DLLs and the
# project's own DLLs beside it (no libstdc++, libgcc or winpthread DLL).
#
#   check_imports.sh <file> <objdump> <allowed.dll>...
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 <file> <objdump> <allowed.dll>..." >&2
  exit 2
fi
file=$1
objdump=$2
shift 2
allowed=$(printf '%s\n' "$@" | tr '[:upper:]' '[:lower:]')

imports=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p')
failed=0
while read -r dll; do
  [ -n "$dll" ] || continue
  if ! grep -qxF "$(tr '[:upper:]' '[:lower:]' <<<"$dll")" <<<"$allowed"; then
    echo "check_imports: $(basename "$file") imports $dll"
    failed=1
  fi
done <<<"$imports"
[ "$failed" -eq 0 ] || exit 1
echo "check_imports: $(basename "$file") imports only $(tr '\n' ' ' <<<"$imports")"
