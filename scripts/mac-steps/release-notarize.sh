#!/bin/sh
# Release step "Notarize the disk image": notarytool submit --wait with the
# App Store Connect API key; anything but "Accepted" fails the step, with the
# notary service's log of the submission printed when there is one. The key
# file is removed however the step ends.
#   environment: IMAGE NOTARY_API_KEY NOTARY_API_KEY_ID NOTARY_API_ISSUER RUNNER_TEMP
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

image=${IMAGE:?IMAGE names the disk image}
temp=${RUNNER_TEMP:?RUNNER_TEMP names the folder for the key file}
key=$temp/notary-key.p8
result=$temp/notarization.json
trap 'rm -f "$key"' EXIT
trap 'exit 1' HUP INT TERM

(
  umask 077
  printf '%s\n' "$NOTARY_API_KEY" >"$key"
)
status=0
xcrun notarytool submit "$image" --key "$key" --key-id "$NOTARY_API_KEY_ID" --issuer "$NOTARY_API_ISSUER" \
  --wait --output-format json >"$result" || status=$?
cat "$result"
id=$(plutil -extract id raw -o - "$result" 2>/dev/null) || id=
verdict=$(plutil -extract status raw -o - "$result" 2>/dev/null) || verdict=
if [ "$status" -ne 0 ] || [ "$verdict" != Accepted ]; then
  if [ -n "$id" ]; then
    echo "The notary service's log of submission $id:"
    xcrun notarytool log "$id" --key "$key" --key-id "$NOTARY_API_KEY_ID" --issuer "$NOTARY_API_ISSUER" \
      || echo "(notarytool could not fetch the log)"
  fi
  fail "notarization of $image ended with status '${verdict:-none}' (notarytool exit $status)"
fi
