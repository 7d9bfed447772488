#!/usr/bin/env bash
# Builds and runs the benchmarks on a private X server, session bus and sound
# server: what one frame costs (notch_bench), then how long a player's
# signal takes to reach the notch's pixels (latency_bench). Extra arguments
# go to notch_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
bash scripts/build.sh build -DBUILD_TESTING=ON -DORVANE_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
tests/testbed.sh build/bench/notch_bench "$@"
exec tests/testbed.sh build/bench/latency_bench
