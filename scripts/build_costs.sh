#!/usr/bin/env bash
# build_costs.sh STEP DIR: builds one test.sh step's targets from scratch into DIR (configured as
# test.sh configures that step, without a compiler launcher, so nothing comes from a cache) and
# prints the processor time of the whole build, then the costliest edges from .ninja_log.
# STEP: build, asan or tsan. ZUNOR_JOBS caps the jobs (default: every core); pin with taskset.
# Each edge's time in .ninja_log is its wall time: on a machine with idle cores about its processor time.
set -euo pipefail
cd "$(dirname "$0")/.."
step="${1:?step: build, asan or tsan}"
dir="${2:?build folder}"
jobs="${ZUNOR_JOBS:-$(nproc)}"
case "$step" in
  build)
    configure=(-DZUNOR_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" -DZUNOR_LEAVE_TO_SANITIZERS=ON)
    targets=()
    ;;
  asan)
    export CC=clang CXX=clang++
    configure=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZUNOR_FUZZ=ON -DZUNOR_WERROR=ON)
    targets=(service_tests pimlax_store_tests fuzz_targets)
    ;;
  tsan)
    configure=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZUNOR_TSAN=ON -DZUNOR_BUILD_APP=ON -DZUNOR_WERROR=ON)
    targets=(service_tests pimlax_store_tests)
    ;;
  *)
    echo "unknown step: $step" >&2
    exit 2
    ;;
esac
rm -rf "$dir"
export CCACHE_DISABLE=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER_LAUNCHER= \
  -DCMAKE_CXX_COMPILER_LAUNCHER= "${configure[@]}" >/dev/null
args=()
for t in "${targets[@]}"; do args+=("$t"); done
/usr/bin/time -f "$step: %e s wall, %U s user + %S s system" -o "$dir/build_costs.txt" \
  ninja -C "$dir" -j "$jobs" "${args[@]}" >"$dir/build_costs.log"
cat "$dir/build_costs.txt"
# The edges by kind: compiles of unity batches and single sources, precompiled headers, archives,
# links of programs and the rest (generated code, checks).
awk -F'\t' 'NR > 1 { t = ($2 - $1) / 1000; k = "other";
    if ($4 ~ /\.gch$|\.pch$/) k = "precompiled headers";
    else if ($4 ~ /unity_.*_cxx\.cxx\.o$/) k = "unity batches";
    else if ($4 ~ /\.o$/) k = "single sources";
    else if ($4 ~ /\.a$/) k = "archives";
    else if ($4 !~ /CMakeFiles/ && $4 ~ /(^|\/)[^.\/]+$/) k = "links";
    s[k] += t; n[k]++ }
  END { for (k in s) printf "  %-20s %5d edges %8.0f s\n", k, n[k], s[k] }' "$dir/.ninja_log" | sort
echo "  costliest edges (s):"
awk -F'\t' 'NR > 1 { printf "%8.1f %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" | sort -rn | head -n 15
