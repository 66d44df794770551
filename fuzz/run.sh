#!/usr/bin/env bash
# Runs every fuzz target of a ZUNOR_FUZZ build for a bounded time each, on a
# scratch copy of its corpus (the kept corpus only changes by hand). A target
# that crashes, hangs, leaks or outgrows the memory limit fails the run; its
# input is left under the artifacts directory, to be kept in
# fuzz/corpus/<target>/ as a regression case once the fault is mended.
#   fuzz/run.sh [BUILD_DIR]      (default build-fuzz)
#   ZUNOR_FUZZ_SECONDS           time per target (default 12)
#   ZUNOR_JOBS                   targets run at once (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-fuzz}"
seconds="${ZUNOR_FUZZ_SECONDS:-12}"
parallel="${ZUNOR_JOBS:-$(nproc)}"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
rm -f "$artifacts"/*.failed

# One target, single-threaded; a failure leaves NAME.failed beside its log.
run_target() {
  local name="$1" work
  work="$(mktemp -d)"
  cp -R "fuzz/corpus/$name/." "$work/"
  "$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work" \
    >"$artifacts/$name.log" 2>&1 || touch "$artifacts/$name.failed"
  rm -rf "$work"
}

names=()
for source in fuzz/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"
  names+=("$name")
  # The targets share the cores: as many at once as there are jobs.
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  echo "== $name: ${seconds}s" >&2
  run_target "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
  if [[ -e "$artifacts/$name.failed" ]]; then
    echo "== $name failed:" >&2
    tail -n 60 "$artifacts/$name.log" >&2
    failed+=("$name")
  else
    echo "== $name:" >&2
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)" "$artifacts/$name.log" >&2 || true
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets failed: ${failed[*]} (inputs under $artifacts)" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s clean" >&2
