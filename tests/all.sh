#!/usr/bin/env bash
# Builds and runs every test: the release build with warnings as errors,
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset ci
cmake --workflow --preset sanitize
bash fuzz/run
