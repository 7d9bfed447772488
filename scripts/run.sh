#!/usr/bin/env bash
# Sets up, builds and starts the notch on the current X display. It runs in
# data/, where its icons are, since it looks for them only in its asset
# folder and the current directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -f build/CMakeCache.txt ]; then
  cmake --build build --target orvane-notch  # keeps whatever build/ was set up for
else
  bash scripts/build.sh build
fi
cd data
exec ../build/orvane-notch
