#!/usr/bin/env bash
# with-standins.sh CMD [ARG...]
#
# Runs CMD (the launcher, say) on Linux as if on a Mac: in a private mount
# namespace whose /usr/bin/open opens the desk in the host's browser and whose
# /usr/bin/osascript prints the alert (scripts/main-job-standins/). What the stand-ins
# print is shown on this script's standard error once CMD has ended: CMD
# gives them the null device for their own streams. The network is the
# host's, so the desk is reachable as usual. On macOS it simply runs CMD.
#
# Needs root, or unprivileged user namespaces (overlay mounts in them need
# Linux 5.11 or later).
#
# A desk that the launcher starts keeps running after CMD and this script
# have ended. Its process id is written to ${XDG_RUNTIME_DIR:-/tmp}/lumivarde-desk.pid
# when it can be found; stop it with
#   kill "$(cat "${XDG_RUNTIME_DIR:-/tmp}/lumivarde-desk.pid")"
# or with  pkill -f 'Contents/Resources/app/server.js'.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi
if [ "$(uname -s)" = Darwin ]; then
  exec "$@"
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self="$here/$(basename "${BASH_SOURCE[0]}")"

if [ "${LUMIVARDE_STANDINS_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then
    enter=(unshare --mount --propagation private)
  else
    enter=(unshare --user --map-root-user --mount --propagation private)
  fi
  if ! "${enter[@]}" true 2>/dev/null; then
    echo "with-standins.sh: cannot make a private mount namespace here." >&2
    echo "Run it as root, or enable unprivileged user namespaces" \
      "(sysctl kernel.unprivileged_userns_clone=1, user.max_user_namespaces > 0)." >&2
    exit 1
  fi
  exec "${enter[@]}" env LUMIVARDE_STANDINS_INSIDE=1 \
    LUMIVARDE_STANDINS_UID="$(id -u)" LUMIVARDE_STANDINS_GID="$(id -g)" "$self" "$@"
fi
unset LUMIVARDE_STANDINS_INSIDE

# The stand-ins shadow /usr/bin/open and /usr/bin/osascript inside this
# namespace only. A Linux /usr/bin/open (openvt on Debian) is shadowed too:
# it is no URL opener.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lumivarde-standins-XXXXXX")
case "$scratch" in
  *[,:\\]*) echo "with-standins.sh: unusable temporary folder $scratch" >&2; exit 1 ;;
esac
mount -t tmpfs -o mode=0755 lumivarde-standins "$scratch"
mkdir "$scratch/upper" "$scratch/work"
cp "$here/main-job-standins/open" "$here/main-job-standins/osascript" "$scratch/upper/"
chmod 0755 "$scratch/upper/open" "$scratch/upper/osascript"
if ! mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$scratch/upper,workdir=$scratch/work" /usr/bin; then
  echo "with-standins.sh: cannot put the stand-ins over /usr/bin (an overlay mount in a" \
    "user namespace needs Linux 5.11 or later; as root it always works)." >&2
  umount "$scratch"
  rmdir "$scratch"
  exit 1
fi
# The overlay keeps its layers; the folder itself need not outlive this line.
umount -l "$scratch"
rmdir "$scratch"

# Without root, run CMD as the user again rather than as the namespace's
# root, so that a browser the desk window starts does not refuse to run.
uid=${LUMIVARDE_STANDINS_UID:-0} gid=${LUMIVARDE_STANDINS_GID:-0}
unset LUMIVARDE_STANDINS_UID LUMIVARDE_STANDINS_GID
run=("$@")
if [ "$uid" != 0 ] && unshare --map-user="$uid" --map-group="$gid" true 2>/dev/null; then
  run=(unshare --map-user="$uid" --map-group="$gid" -- "$@")
fi

# The stand-ins write their lines into a file that this script shows
# afterwards, whether or not there is a terminal.
messages=
if [ -z "${LUMIVARDE_STANDIN_MESSAGES:-}" ]; then
  messages=$(mktemp "${TMPDIR:-/tmp}/lumivarde-messages-XXXXXX")
  export LUMIVARDE_STANDIN_MESSAGES="$messages"
fi

status=0
"${run[@]}" || status=$?

if [ -n "$messages" ]; then
  cat "$messages" >&2 2>/dev/null || true
  rm -f "$messages"
fi

# Only after a successful start is the program on the port the desk.
desk=
if command -v ss >/dev/null 2>&1; then
  desk=$(ss -Hltnp 'sport = :4387' 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1)
fi
if [ -z "$desk" ] && command -v pgrep >/dev/null 2>&1; then
  desk=$(pgrep -n -f 'Contents/Resources/app/server\.js' 2>/dev/null || true)
fi
if [ "$status" = 0 ] && [ -n "$desk" ]; then
  pidfile="${XDG_RUNTIME_DIR:-/tmp}/lumivarde-desk.pid"
  echo "$desk" 2>/dev/null >"$pidfile" || true
  echo "The local desk serves http://127.0.0.1:4387 as process $desk; stop it with: kill $desk" >&2 2>/dev/null || true
fi
exit "$status"
