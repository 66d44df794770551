#!/usr/bin/env bash
# Runs every fuzz target of a ZUNOR_FUZZ build for a bounded time each, on a
# scratch copy of its corpus (the kept corpus only changes by hand). A target
# that crashes, hangs, leaks or outgrows the memory limit fails the run; its
# input is left under the artifacts directory, to be kept in
# fuzz/corpus/<target>/ as a regression case once the fault is mended.
#   fuzz/run.sh [BUILD_DIR]      (default build-fuzz)
#   ZUNOR_FUZZ_SECONDS           time per target (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-fuzz}"
seconds="${ZUNOR_FUZZ_SECONDS:-20}"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

failed=()
for source in fuzz/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"
  work="$(mktemp -d)"
  cp -R "fuzz/corpus/$name/." "$work/"
  echo "== $name: ${seconds}s" >&2
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work" \
      >"$artifacts/$name.log" 2>&1; then
    tail -n 60 "$artifacts/$name.log" >&2
    failed+=("$name")
  else
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)" "$artifacts/$name.log" >&2 || true
  fi
  rm -rf "$work"
done
if ((${#failed[@]})); then
  echo "fuzz targets failed: ${failed[*]} (inputs under $artifacts)" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s clean" >&2
