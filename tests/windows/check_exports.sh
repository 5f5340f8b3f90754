#!/usr/bin/env bash
# Checks the export directory of kestrum-proto2.dll: it must export exactly
# the ordinals of the ordinal table, every one by ordinal only (no export
# name at all, no forwarder).
#
#   check_exports.sh <dll> <ordinals.tsv> [objdump]
#
# Prints what differs and exits 1 on any difference, 0 when the table and the
# DLL agree.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <dll> <ordinals.tsv> [objdump]" >&2
  exit 2
fi
dll=$1
table=$2
objdump=${3:-i686-w64-mingw32-objdump}

dump=$("$objdump" -p "$dll") || { echo "check_exports: cannot read $dll" >&2; exit 1; }
if ! grep -q '^There is an export table' <<<"$dump"; then
  echo "check_exports: $dll has no export table"
  exit 1
fi

# Rows of the table: "ordinal<TAB>name"; the header line has no number.
expected=$(awk -F'\t' '$1 ~ /^[0-9]+$/ { print $1 }' "$table" | sort -n)
duplicates=$(uniq -d <<<"$expected")
failed=0
if [ -n "$duplicates" ]; then
  echo "check_exports: ordinals listed twice in $table: $(tr '\n' ' ' <<<"$duplicates")"
  failed=1
fi

# Export Address Table rows: "[ idx] +base[ ord] rva Export RVA" (or "Forwarder RVA").
section() {  # prints the lines of the block that starts with the heading $1
  awk -v head="$1" 'index($0, head) == 1 { inside = 1; next } inside && NF == 0 { exit } inside { print }' <<<"$dump"
}
address_rows=$(section "Export Address Table -- ")
actual=$(sed -n 's/.*+base\[ *\([0-9][0-9]*\)\].*/\1/p' <<<"$address_rows" | sort -n)
forwarders=$(grep -c 'Forwarder RVA' <<<"$address_rows" || true)
names=$(section "[Ordinal/Name Pointer] Table" | sed 's/^[[:space:]]*//')
name_count=$(sed -n 's/^[[:space:]]*\[Name Pointer\/Ordinal\] Table[[:space:]]*\([0-9a-fA-F]*\).*/\1/p' <<<"$dump" | head -n 1)

missing=$(comm -23 <(sort <<<"$expected" | uniq) <(sort <<<"$actual" | uniq) | sort -n)
extra=$(comm -13 <(sort <<<"$expected" | uniq) <(sort <<<"$actual" | uniq) | sort -n)

if [ -n "$missing" ]; then
  echo "check_exports: ordinals of the table not exported: $(tr '\n' ' ' <<<"$missing")"
  failed=1
fi
if [ -n "$extra" ]; then
  echo "check_exports: ordinals exported but not in the table: $(tr '\n' ' ' <<<"$extra")"
  failed=1
fi
if [ "$forwarders" -ne 0 ]; then
  echo "check_exports: $forwarders exports are forwarders"
  failed=1
fi
if [ -n "$names" ] || { [ -n "$name_count" ] && [ $((16#$name_count)) -ne 0 ]; }; then
  echo "check_exports: the DLL exports names ($((16#${name_count:-0})) in its name table):"
  head -n 10 <<<"$names" | sed 's/^/  /'
  failed=1
fi

count=$(grep -c . <<<"$actual" || true)
if [ "$failed" -ne 0 ]; then
  echo "check_exports: $dll FAILED ($count ordinals exported, $(grep -c . <<<"$expected") in the table)"
  exit 1
fi
echo "check_exports: $dll exports exactly the $count ordinals of $(basename "$table"), no names"
