#!/usr/bin/env bash
# Holds the dynamic symbols of libZulCocoaFramework.so against a committed
# list, so that nothing a program links against disappears unseen and nothing
# is added without a reviewed change of the list.
# Usage: check-exports-list.sh <nm> <library> <list> [--update]
# --update rewrites the list from the library (then review and commit it).
set -euo pipefail
export LC_ALL=C
nm=$1 lib=$2 list=$3
exported=$("$nm" -D --defined-only "$lib" | awk '{print $3}' | sort -u)
if [[ "${4:-}" == --update ]]; then
  printf '%s\n' "$exported" > "$list"
  echo "wrote $(wc -l < "$list") symbols to $list"
  exit 0
fi
[[ -f "$list" ]] || { echo "no list at $list: run $0 $nm $lib $list --update"; exit 1; }
status=0
# Only the project's own names: an instantiation of the standard library's
# (mangled in std::, "St", or one of its abbreviations "Sa", "Sb", "Ss",
# "Si", "So", "Sd") comes and goes with the build type's inlining, and is no
# one's to link against.
foreign=$(grep -E '^_Z(T[IVST])?(N[KVrO]*)?S[tabsiod]' <<<"$exported" || true)
if [[ -n "$foreign" ]]; then
  paste -d ' ' <(sed 's/^/not the project'"'"'s own: /' <<<"$foreign") <(c++filt <<<"$foreign" | sed 's/^/(/; s/$/)/')
  status=1
fi
missing=$(comm -23 <(sort -u "$list") <(printf '%s\n' "$exported"))
added=$(comm -13 <(sort -u "$list") <(printf '%s\n' "$exported"))
if [[ -n "$missing" ]]; then
  paste -d ' ' <(sed 's/^/no longer exported: /' <<<"$missing") <(c++filt <<<"$missing" | sed 's/^/(/; s/$/)/')
  status=1
fi
if [[ -n "$added" ]]; then
  paste -d ' ' <(sed 's/^/not in the list: /' <<<"$added") <(c++filt <<<"$added" | sed 's/^/(/; s/$/)/')
  status=1
fi
if ((status)); then
  echo "if the change is meant, update the list: $0 $nm $lib $list --update"
else
  echo "$(wc -l <<<"$exported") exported symbols, as listed"
fi
exit $status
