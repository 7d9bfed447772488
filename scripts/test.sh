#!/usr/bin/env bash
# Sets up, builds and runs every test inside a private X server, session bus
# and sound server (PulseAudio; the audio tests also under PipeWire). Extra
# arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
dir=build
options=(-DBUILD_TESTING=ON -DORVANE_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${ORVANE_SANITIZE:-0}" = 1 ]; then
  # A second build with AddressSanitizer and UndefinedBehaviorSanitizer.
  dir=build-sanitize
  options=(-DBUILD_TESTING=ON -DORVANE_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
fi
bash scripts/build.sh "$dir" "${options[@]}"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# A test that fails is run once more and reported either way: a rare hang
# of the machine's servers (seen once in many runs) must not hide the rest.
tests/testbed.sh ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" \
  --repeat until-pass:2 "$@"
# The audio monitor once more, against PipeWire's PulseAudio server.
ORVANE_SOUND=pipewire tests/testbed.sh ctest --test-dir "$dir" --output-on-failure --no-tests=error \
  -j "$jobs" -L audio "$@"
