#!/usr/bin/env bash
# Builds Velkora, its emulator and every test twice (a plain build with g++, and
# clang with AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets)
# and runs all tests in both; after the plain build's tests it makes the Debian
# packages from that build and checks them (scripts/check-packages.sh). A third
# tree, Release with g++, is only built, so that no build type can stop compiling
# unseen. Every build here stops on any compiler warning. Needs no display: the
# window runs offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== plain build (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_PACKAGE=ON -DVELKORA_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")
echo "== packages (build/packages/)"
bash scripts/check-packages.sh build

echo "== Release build, compiled only (build-release/)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKORA_WERROR=ON >/dev/null
cmake --build build-release -j "$jobs"

echo "== sanitizer build (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELKORA_SANITIZE=ON -DVELKORA_FUZZ=ON -DVELKORA_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest --output-on-failure -j "$jobs")
