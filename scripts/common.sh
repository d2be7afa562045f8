# Shared by scripts/test, scripts/demo and testing/demo/run-demo (sourced,
# not run): lines stamped with the time, and configuring the build folder
# only when needed.

# stamp <who> [<line>]: the line (or each line of standard input) on standard
# output with the time of day and who wrote it: "12:00:01.234 who: line".
stamp() {
  local who=$1 line t us
  if [[ $# -gt 1 ]]; then
    t=$EPOCHREALTIME us=${t#*.}
    printf '%(%H:%M:%S)T.%s %s: %s\n' "${t%.*}" "${us:0:3}" "$who" "$2"
    return
  fi
  while IFS= read -r line || [[ -n "$line" ]]; do stamp "$who" "$line"; done
}
# say <text>: one line from the running script.
say() { stamp "${0##*/}" "$*"; }

# configure <build folder> <build type> <bench ON|OFF> [-D...]...: runs CMake
# unless the folder was configured with these settings already. A folder
# that is current is left to Ninja, which re-runs CMake itself when a
# CMakeLists.txt or cmake/ file changed.
configure() {
  local build=$1 type=$2 bench=$3 cache=$1/CMakeCache.txt current=1 def name value
  shift 3
  [[ -f "$build/build.ninja" && -f "$cache" ]] || current=0
  for def in "CMAKE_BUILD_TYPE=$type" "ZUL_BUILD_BENCH=$bench" "${@#-D}"; do
    ((current)) || break
    name=${def%%=*} value=${def#*=}
    grep -qxF -e "$name:STRING=$value" -e "$name:BOOL=$value" -e "$name:UNINITIALIZED=$value" "$cache" ||
      current=0
  done
  if ((current)); then
    say "$build is configured with these settings; Ninja re-runs CMake if its files changed"
    return 0
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DZUL_BUILD_BENCH="$bench" "$@" >/dev/null
}
