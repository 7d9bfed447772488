#!/usr/bin/env bash
# Builds and runs the frame-cost benchmark on a private X server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
bash scripts/build.sh build -DBUILD_TESTING=ON -DORVANE_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec tests/testbed.sh build/bench/notch_bench "$@"
