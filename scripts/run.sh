#!/usr/bin/env bash
# Builds the service (Release) and runs it in the foreground on 127.0.0.1:8001.
# Arguments go to the program, e.g. --allow-origin https://kiosk.example
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/fetch_face_networks.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build "$root/build/release" --target selvane face_models
exec "$root/build/release/bin/selvane" "$@"
