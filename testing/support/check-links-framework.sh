#!/usr/bin/env bash
# A program uses libZulCocoaFramework.so rather than copies of it: the library
# is among its needed libraries, and none of the functions that the
# framework's own sources define (the strong definitions in the component
# archives the library is made of, exported or not) is defined in the
# program as well; inline functions and template instances are compiled
# wherever they are used and do not count. A copy would
# register its GObject types a second time and run a second SDK thread,
# runtime and log facade beside the library's.
# Usage: check-links-framework.sh <nm> <readelf> <program> <library> <component archive>...
set -euo pipefail
export LC_ALL=C
nm=$1 readelf=$2 program=$3 lib=$4
shift 4
status=0
soname=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if ! "$readelf" -d "$program" | grep -q "(NEEDED).*\[$soname\]"; then
  echo "$program does not link $soname"
  status=1
fi
# The start-up files' own symbols and anonymous-namespace helpers can share
# names by chance.
filter() {
  grep -Ev '^(_init|_fini|_start|main|frame_dummy|register_tm_clones|deregister_tm_clones|__do_global_dtors_aux|_GLOBAL__sub_I_.*|.*_GLOBAL__N_.*)$' | sort -u
}
own=$("$nm" --defined-only "$@" 2>/dev/null | awk 'NF == 3 && $2 == "T" {print $3}' | filter)
in_program=$("$nm" --defined-only "$program" | awk '$2 ~ /^[Tt]$/ {print $3}' | filter)
copied=$(comm -12 <(printf '%s\n' "$in_program") <(printf '%s\n' "$own"))
if [[ -n "$copied" ]]; then
  echo "$(wc -l <<<"$copied") functions of the framework are copied into $program, e.g.:"
  head -20 <<<"$copied" | c++filt | sed 's/^/  /'
  status=1
fi
((status)) || echo "$program links $soname and copies none of its functions"
exit $status
