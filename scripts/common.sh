# Shared by scripts/test, scripts/test-tsan, scripts/demo and
# testing/demo/run-demo (sourced, not run): lines stamped with the time,
# configuring the build folder only when needed, and the test stages' second
# run of failed tests.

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

# rerun_failed <build folder> [<most>]: after a CTest run in that folder
# failed, runs its failed tests once more, one at a time, when at most
# <most> (default five) failed, and succeeds when they all pass then (every
# test stage's rule: a test that failed under the full run's load and passes
# alone is flaky, not broken; a stage run as several CTest runs shares its
# five among them). The tests that passed so are left in the array
# rerun_passed for the caller to report. Fails, running nothing, when more
# failed, when CTest left no list of them, or with ZUL_TEST_RERUN=0.
rerun_failed() {
  local dir=$1 most=${2:-5} failed_log="$1/Testing/Temporary/LastTestsFailed.log" failed=()
  rerun_passed=()
  [[ "${ZUL_TEST_RERUN:-1}" == 1 && -s "$failed_log" ]] || return 1
  mapfile -t failed < <(cut -d: -f2- "$failed_log")
  (( ${#failed[@]} <= most )) || return 1
  say "running the ${#failed[@]} failed tests again, one at a time: ${failed[*]}"
  # By name: CTest's --rerun-failed goes by the tests' numbers, which a run
  # with -R or -E counted among the tests it kept, and it counts among all
  # of them, so it ran other tests than those that failed.
  local name names=()
  for name in "${failed[@]}"; do names+=("$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$name")"); done
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -R "^($(IFS='|'; echo "${names[*]}"))\$" -j1 ||
    return 1
  rerun_passed=("${failed[@]}")
}
