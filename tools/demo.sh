#!/usr/bin/env bash
# Installs the build dependencies and builds the library, its examples and
# benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
((jobs > 8)) && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
