#!/usr/bin/env bash
# The main job: install what is missing, build the development bundle, and open
# it as a user would: with `open` on macOS; on Linux the launcher runs with
# the macOS stand-ins (scripts/with-standins.sh). The desk it starts keeps running; stop it with
#   pkill -f 'Lumivarde.app/Contents/Resources/app/server.js'
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target Lumivarde
if [[ $(uname -s) == Darwin ]]; then
  exec open "$PWD/build/Lumivarde.app" --args "$@"
fi
exec bash scripts/with-standins.sh "$PWD/build/Lumivarde.app/Contents/MacOS/Lumivarde" "$@"
