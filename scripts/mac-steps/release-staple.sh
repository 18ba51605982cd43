#!/bin/sh
# Release step "Staple the ticket and check the image and the app as
# Gatekeeper does": staples the notarization ticket to the image and
# validates it, then asks Gatekeeper (spctl) about the image and about the app
# inside it, each of which must be a notarized Developer ID; checks the link
# to /Applications, and staples the app's own ticket to a copy, so that the
# image stays as notarized. The image is detached however the step ends.
#   environment: IMAGE RUNNER_TEMP
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

image=${IMAGE:?IMAGE names the disk image}
temp=${RUNNER_TEMP:?RUNNER_TEMP names the folder to mount the image in}
mount=$temp/lumivarde-image
copy=$temp/app-copy
attached=
trap 'if [ -n "$attached" ]; then hdiutil detach "$mount" >/dev/null 2>&1 || true; fi' EXIT
trap 'exit 1' HUP INT TERM

# assess <path> <spctl options...>: Gatekeeper must accept <path> as a
# notarized Developer ID.
assess() {
  target=$1
  shift
  outcome=$(spctl --assess "$@" --verbose=2 "$target" 2>&1) || true
  printf '%s\n' "$outcome"
  said=$(printf '%s\n' "$outcome" | sed -n 's/^source=//p')
  case "$outcome" in
    "$target: accepted"*) ;;
    *) fail "Gatekeeper rejects $target (source=${said:-none})" ;;
  esac
  [ "$said" = "Notarized Developer ID" ] || fail "Gatekeeper takes $target as '${said:-no source}', not as a notarized Developer ID"
}

xcrun stapler staple "$image" || fail "could not staple the notarization ticket to $image"
xcrun stapler validate "$image" || fail "the ticket stapled to $image does not validate"
assess "$image" --type open --context context:primary-signature

rm -rf "$mount" "$copy"
hdiutil attach -nobrowse -readonly -mountpoint "$mount" "$image" || fail "could not attach $image"
attached=1
assess "$mount/Lumivarde.app" --type execute
[ "$(readlink "$mount/Applications")" = /Applications ] || fail "the image holds no link to /Applications"
ditto "$mount/Lumivarde.app" "$copy/Lumivarde.app" || fail "could not copy the app out of the image"
hdiutil detach "$mount" || fail "could not detach $image"
attached=
xcrun stapler staple "$copy/Lumivarde.app" || fail "the notarization of the image gave the app no ticket"
xcrun stapler validate "$copy/Lumivarde.app" || fail "the app's own ticket does not validate"
