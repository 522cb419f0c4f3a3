#!/usr/bin/env bash
# check_exports.sh LIBRARY VERSION_SCRIPT
set -euo pipefail
lib=$1 map=$2

# Names listed in the version script's global section (one "name;" a line).
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -Eo '^[[:space:]]*[A-Za-z_][A-Za-z0-9_:]*;' |
           tr -d ' \t;' | sort -u)
# Defined dynamic symbols, without the version node.
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort -u)

status=0
extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
if [[ -n "$extra" ]]; then echo "exported but not listed:"; echo "$extra"; status=1; fi
if [[ -n "$missing" ]]; then echo "listed but not exported:"; echo "$missing"; status=1; fi
# C++ symbols: only members of the library's own exported classes (their
# signatures may name std:: types), never a std:: template instance, its
# typeinfo or vtable, listed or not.
cxx=$(echo "$actual" | grep '^_Z' || true)
if [[ -n "$cxx" ]]; then
  foreign=$(paste <(echo "$cxx") <(echo "$cxx" | c++filt) |
            awk -F'\t' '$2 !~ /^(WebsocketAdapt|WebsocketAdaptOld|WebsocketAdaptCompatibility)::/ {print $1 "  " $2}')
  if [[ -n "$foreign" ]]; then echo "C++ symbols exported that are not our classes' members:"; echo "$foreign"; status=1; fi
fi
# Every member of those classes that the library defines (its full symbol
# table; compiler-made parts such as "[clone .cold]" carry a dot, and the
# entities local to a member, its static variables and lambdas, are "_ZZ")
# is in the dynamic table: one left out of the version script is hidden from
# callers.
defined=$(nm --defined-only "$lib" | awk 'NF == 3 && $3 ~ /^_Z/ && $3 !~ /^_ZZ/ && $3 !~ /\./ {print $3}' | sort -u)
members=$(paste <(echo "$defined") <(echo "$defined" | c++filt) |
          awk -F'\t' '$2 ~ /^(WebsocketAdapt|WebsocketAdaptOld|WebsocketAdaptCompatibility)::/ {print $1}')
if [[ -z "$members" ]]; then echo "no members of the exported classes in the full symbol table (stripped?)"; status=1; fi
hidden=$(comm -23 <(echo "$members") <(echo "$actual"))
if [[ -n "$hidden" ]]; then
  echo "members of the exported classes missing from the dynamic symbol table:"
  paste <(echo "$hidden") <(echo "$hidden" | c++filt) | awk -F'\t' '{print $1 "  " $2}'
  status=1
fi
[[ $status == 0 ]] && echo "$(echo "$actual" | wc -l) exported symbols match the version script"
exit $status
