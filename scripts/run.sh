#!/usr/bin/env bash
# The main job: install what is missing, build the development bundle, and open
# it as a user would: with `open` on macOS; on Linux the launcher runs with
# the macOS stand-ins (scripts/with-standins.sh): the desk opens in a Chromium
# window when there is a display, and its URL is printed in every case. The
# desk it starts keeps running; the last line says how to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."

extra=()
# A window needs a display and a browser; as root, fetch Chromium for it.
# A headless machine gets the URL alone and no browser.
if [ "$(uname -s)" = Linux ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "$(id -u)" = 0 ] &&
  ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1 &&
  ! command -v google-chrome >/dev/null 2>&1; then
  extra=(chromium)
fi
bash scripts/install-deps.sh ${extra[@]+"${extra[@]}"}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target Lumivarde
if [[ $(uname -s) == Darwin ]]; then
  exec open "$PWD/build/Lumivarde.app" --args "$@"
fi
exec bash scripts/with-standins.sh "$PWD/build/Lumivarde.app/Contents/MacOS/Lumivarde" "$@"
