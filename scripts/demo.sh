#!/usr/bin/env bash
# Builds Velkora and starts it in a demo folder of its own (demo/), where it keeps backup.ini.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target Velkora
mkdir -p demo
cp build/app/Velkora demo/Velkora
exec demo/Velkora
