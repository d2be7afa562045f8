#!/usr/bin/env bash
# Checks the dynamic symbols of libZulCocoaFramework.so: every C function that
# the public headers declare with ZUL_API is exported, and nothing is exported
# but zul_/wuk_/pxq_ functions, the crypto library's quz_lc_0_47_0_ functions,
# setup_console_logging, ZulCocoa classes and the C++ declarations marked for
# export (zul::, wuk::, zul_ functions with C++ arguments).
# Usage: check-exports.sh <nm> <library> <header>...
#
# Whole lists are compared at once (comm, one c++filt): a loop that forks per
# symbol took seconds of CPU for a library of a few thousand symbols.
set -euo pipefail
export LC_ALL=C
nm=$1 lib=$2
shift 2
exported=$("$nm" -D --defined-only "$lib" | awk '{print $3}' | sort -u)
status=0
declared=$(grep -hv '^#' "$@" | sed -n 's/.*ZUL_API[^(]*[ *]\([a-z_][a-z0-9_]*\) *(.*/\1/p' | sort -u)
[[ -n "$declared" ]] || { echo "no ZUL_API declarations found"; exit 1; }
missing=$(comm -23 <(printf '%s\n' "$declared") <(printf '%s\n' "$exported"))
if [[ -n "$missing" ]]; then
  sed 's/^/not exported: /' <<<"$missing"
  status=1
fi
# Symbols outside the C prefixes must demangle to a member of a ZulCocoa
# class or of the zul:: and wuk:: declarations marked for export (or their
# type information or vtable), or to a C++ function of the client
# interface's zul_ names.
others=$(grep -Ev '^(zul_|wuk_|pxq_|quz_lc_0_47_0_|setup_console_logging$)' <<<"$exported" || true)
if [[ -n "$others" ]]; then
  unexpected=$(paste -d '\t' <(printf '%s\n' "$others") <(printf '%s\n' "$others" | c++filt) |
    awk -F '\t' '$2 !~ /^((typeinfo for |typeinfo name for |vtable for )?(ZulCocoa|zul::|wuk::)|zul_[a-z0-9_]+\()/ {
      print "unexpected export: " $1 " (" $2 ")" }')
  if [[ -n "$unexpected" ]]; then
    printf '%s\n' "$unexpected"
    status=1
  fi
fi
[[ $status -eq 0 ]] && echo "$(wc -l <<<"$declared") declared functions exported, nothing else"
exit $status
