#!/usr/bin/env bash
# Sets up (installing what is missing), then runs, each in its own build
# directory, stopping at the first step that fails:
#   build  the C++ style check, everything with warnings as errors, and
#          every test but those the asan step runs when it follows, whose
#          files it then leaves to that step's build too        (build/)
#   asan   one clang build with the address and undefined-behaviour
#          sanitizers and libFuzzer's coverage, warnings as errors: the
#          service, the store and their tests, and the fuzz targets; the
#          service's and the store's tests run on it, and it checks the
#          service's thread-safety annotations                  (build-asan/)
#   tsan   the service, the store and their tests with the thread sanitizer
#          and warnings as errors; the service's tests and the store's
#          threaded ones; a report from any process fails it   (build-tsan/)
#   fuzz   the fuzz targets of the asan step's build, each run for a bounded
#          time (ZUNOR_FUZZ_SECONDS, default 12), as many at once as there
#          are jobs                                              (build-asan/)
# ZUNOR_STEPS picks steps, e.g. ZUNOR_STEPS="build" for the quick round;
# ZUNOR_JOBS caps parallel jobs (default: every core). Builds compile each big
# target in unity batches; -DZUNOR_UNITY=OFF at configure time turns that off
# for quick one-file rebuilds while working.
set -euo pipefail
cd "$(dirname "$0")"
steps="${ZUNOR_STEPS:-build asan tsan fuzz}"
export QT_QPA_PLATFORM=offscreen
# The test toolchain and the test locale besides what the product needs.
export ZUNOR_TEST_SETUP=1
jobs="${ZUNOR_JOBS:-$(nproc)}"

# Each step's wall time and the CPU time of everything it ran: on a shared or
# small machine the CPU time is the steadier figure for CI's budget.
step() {
  local name="$1"
  shift
  echo "=== $name" >&2
  local TIMEFORMAT="=== $name took %0Rs (CPU %0Us user + %0Ss system)"
  time "$@"
}

build_and_test() {
  # The packages first, so that the sanitizer build can start beside this
  # step's own: it takes what the compile leaves idle (its configure, a
  # target waiting on another, the last files and links) and then what the
  # tests leave.
  ZUNOR_PACKAGES_ONLY=1 bash scripts/setup.sh
  build_ahead asan env ZUNOR_TARGETS="$sanitizer_targets" "${sanitizer_build[@]}"
  # No debug information: nothing in this step reads a backtrace (the
  # sanitizers' builds keep line tables for their reports), and without it
  # every file compiles and every program links a tenth quicker. When the
  # sanitizer step follows, the service's and the store's test programs are
  # built from the files of the suites this step runs only (the others'
  # files are compiled with warnings as errors in the sanitizers' builds).
  local leave=OFF
  [[ " $steps " == *" asan "* ]] && leave=ON
  bash scripts/setup.sh -DZUNOR_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
    -DZUNOR_LEAVE_TO_SANITIZERS="$leave"
  # The tree keeps one style (.clang-format); a file that strays fails here.
  find service PimlaxDaily pimlax_menubar bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror
  local dir="${ZUNOR_BUILD_DIR:-build}"
  # When the sanitizer step follows, the tests it runs are left to it: the
  # same tests with the address and undefined-behaviour checks and the
  # assertions on find all that a plain run finds. The memory bound of the
  # service under load is not checked there (freed memory sits in the
  # sanitizer's quarantine), so that test stays here.
  local skip=()
  rm -f "$left_to_asan"
  if [[ " $steps " == *" asan "* ]]; then
    ctest --test-dir "$dir" -N "${asan_tests[@]}" | sed -n 's/^ *Test *#[0-9]*: //p' |
      grep -Ev "$asan_kept_here" >"$left_to_asan"
    skip=(-E "^($(sed 's/[][\.*^$+?(){}|]/\\&/g' "$left_to_asan" | paste -sd'|'))\$")
    echo "=== build and test: $(wc -l <"$left_to_asan") tests left to the sanitizer step" >&2
  fi
  # Half the cores: the store's tests each start the service and several
  # runs of the stand-in, whose waits a machine loaded past its cores outlasts.
  ctest --test-dir "$dir" --output-on-failure -j "$((jobs > 4 ? jobs / 2 : jobs))" --timeout 300 "${skip[@]}"
}

# One clang build carries the sanitizer tests and the fuzz targets, so the
# service and the core are compiled once for both: the libraries at -O1 with
# the address and undefined-behaviour sanitizers and libFuzzer's coverage, the
# test programs unoptimised without the coverage (CMakeLists.txt). Warnings
# are errors here too: the build step leaves most of the service's and the
# store's tests to this build (every one of their files is compiled here,
# under clang; the service's and the threaded store tests' also under GCC in
# the thread sanitizer's).
sanitizer_build=(env CC=clang CXX=clang++ ZUNOR_BUILD_DIR=build-asan bash scripts/setup.sh
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZUNOR_FUZZ=ON -DZUNOR_WERROR=ON)
sanitizer_targets="service_tests pimlax_store_tests fuzz_targets"
# The sanitizer step's tests: the service's and the store's but those that
# mostly drive long operations of the service (Served*, and the bench's
# StoreBench*, a process of its own), which add little to its checks and cost
# most. The build step runs them only when that step does not follow; the
# store's CMakeLists.txt finds the files of that step's suites by these names.
asan_tests=(-L 'service|store' -E '^store\.(Served|StoreBench)')
asan_kept_here='^ServiceLoad(\.|$)'
left_to_asan="$PWD/${ZUNOR_BUILD_DIR:-build}/tests-left-to-asan"

# GCC, as in the build step, with warnings as errors: the service's tests
# are compiled by GCC only here when the sanitizer step runs.
tsan_build=(env ZUNOR_BUILD_DIR=build-tsan ZUNOR_TARGETS="service_tests pimlax_store_tests" bash scripts/setup.sh
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZUNOR_TSAN=ON -DZUNOR_BUILD_APP=ON -DZUNOR_WERROR=ON)
# The store's tests whose threads meet: the executor and the jobs on it, the
# background reads and the agents' jobs. The whole program takes several times
# the step's budget on two cores; this step builds it from the files that hold
# these suites alone (pimlax_menubar/CMakeLists.txt names them).
tsan_store_tests='^store\.(BlockingExecutor|AgentJobs|StoreBenchExecutor|StoreRefresh|StoreStartUp|StoreTick|GPUReads|StandInPlans|ScriptedPlans|ServicePlans)\.'

# While a step runs, the next step's build runs beside it at the lowest
# priority (the sanitizer build beside the whole first step, from its compile
# on): the tests spend much of their time waiting on the service and the
# stand-in, and the compiler takes only the cores they leave idle. The next
# step waits for it, shows its output and builds whatever is left.
ahead_pid=""
ahead_log=""
build_ahead() {
  local next="$1"
  shift
  [[ " $steps " == *" $next "* ]] || return 0
  ahead_log="$(mktemp "${TMPDIR:-/tmp}/zunor-$next-build.XXXXXX")"
  echo "=== $next: building beside this step (output shown when the step starts)" >&2
  # A session of its own, so that a failed step can end the whole build. The
  # kernel gives each session an equal share of the cores whatever its
  # processes' nice values, so the session's own share is lowered too.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 "$@"' ahead "$@" \
    >"$ahead_log" 2>&1 &
  ahead_pid=$!
}
catch_up() {
  [[ -n "$ahead_pid" ]] || return 0
  local rc=0
  wait "$ahead_pid" || rc=$?
  ahead_pid=""
  cat "$ahead_log" >&2
  rm -f "$ahead_log"
  return "$rc"
}
# A step that fails leaves no build running behind it.
trap '[[ -z "$ahead_pid" ]] || kill -- "-$ahead_pid" 2>/dev/null || true' EXIT

asan_and_test() {
  # The store's own threads, forks and teardown run here too.
  catch_up
  ZUNOR_TARGETS="$sanitizer_targets" "${sanitizer_build[@]}"
  build_ahead tsan "${tsan_build[@]}"
  # Every test the build step left to this one must be here: one missing
  # would run nowhere.
  if [[ " $steps " == *" build "* && -f "$left_to_asan" ]]; then
    local missing
    missing="$(comm -23 <(sort "$left_to_asan") \
      <(ctest --test-dir build-asan -N "${asan_tests[@]}" | sed -n 's/^ *Test *#[0-9]*: //p' | sort))"
    if [[ -n "$missing" ]]; then
      echo "Left to the sanitizer step but not in its build:" >&2
      echo "$missing" >&2
      return 1
    fi
  fi
  # Leaks are reported too; a sanitizer finding ends the test that made it.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 "${asan_tests[@]}"
}

tsan_and_test() {
  catch_up
  "${tsan_build[@]}"
  # Every process the tests start (the service itself among them) writes
  # what it finds to a file of its own under tsan-reports/; any such file
  # fails the step.
  local reports="$PWD/build-tsan/tsan-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  # Kernels that randomise more address bits than this ThreadSanitizer knows
  # make it abort at start; it runs with randomisation off there.
  local norandom=()
  (($(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28) > 28)) && norandom=(setarch "$(uname -m)" -R)
  # Qt is not built with the sanitizer: what it does itself is left out
  # (scripts/tsan-qt.supp); the store's own code is checked.
  local options="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
  options+=":suppressions=$PWD/scripts/tsan-qt.supp"
  TSAN_OPTIONS="$options" "${norandom[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
    --timeout 600 -L service
  TSAN_OPTIONS="$options" "${norandom[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
    --timeout 600 -R "$tsan_store_tests"
  if compgen -G "$reports/tsan*" >/dev/null; then
    cat "$reports"/tsan* >&2
    echo "ThreadSanitizer reported the above (reports under $reports)" >&2
    return 1
  fi
}

fuzz_bounded() {
  catch_up
  ZUNOR_TARGETS=fuzz_targets "${sanitizer_build[@]}"
  ZUNOR_JOBS="$jobs" bash fuzz/run.sh build-asan
}

for s in $steps; do
  case "$s" in
    build) step "build and test" build_and_test ;;
    asan) step "sanitizer build and service and store tests" asan_and_test ;;
    tsan) step "thread sanitizer build and service and store tests" tsan_and_test ;;
    fuzz) step "fuzz targets" fuzz_bounded ;;
    *) echo "unknown step: $s" >&2; exit 2 ;;
  esac
done
