#!/usr/bin/env bash
# Sets up (installing what is missing), builds with warnings as errors and runs
# every test. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh -DZUNOR_WERROR=ON
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "${ZUNOR_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" --timeout 300
