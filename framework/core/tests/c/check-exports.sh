#!/usr/bin/env bash
# Checks the dynamic symbols of libZulCocoaFramework.so: every C function that
# the public headers declare with ZUL_API is exported, and nothing is exported
# but zul_/wuk_/pxq_ functions, the crypto library's quz_lc_0_47_0_ functions,
# setup_console_logging and ZulCocoa classes.
# Usage: check-exports.sh <nm> <library> <header>...
set -euo pipefail
nm=$1 lib=$2
shift 2
exported=$("$nm" -D --defined-only "$lib" | awk '{print $3}' | sort -u)
status=0
declared=$(grep -hv '^#' "$@" | sed -n 's/.*ZUL_API[^(]*[ *]\([a-z_][a-z0-9_]*\) *(.*/\1/p' | sort -u)
[[ -n "$declared" ]] || { echo "no ZUL_API declarations found"; exit 1; }
for fn in $declared; do
  grep -qx "$fn" <<<"$exported" || { echo "not exported: $fn"; status=1; }
done
while read -r sym; do
  [[ -z "$sym" ]] && continue
  case "$sym" in
    zul_*|wuk_*|pxq_*|quz_lc_0_47_0_*|setup_console_logging) ;;
    *)
      demangled=$(c++filt "$sym")
      case "$demangled" in
        ZulCocoa*|"typeinfo for ZulCocoa"*|"typeinfo name for ZulCocoa"*|"vtable for ZulCocoa"*) ;;
        *) echo "unexpected export: $sym ($demangled)"; status=1 ;;
      esac ;;
  esac
done <<<"$exported"
[[ $status -eq 0 ]] && echo "$(wc -l <<<"$declared") declared functions exported, nothing else"
exit $status
