#!/bin/sh
# Release step "Remove the temporary keychain and the key files", run however
# the job went: the decoded certificate and the API key file, should a step
# have been cut short, and the temporary keychain, which security deletes
# from the search list too.
#   environment: KEYCHAIN (the keychain step's keychain output) RUNNER_TEMP
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"

temp=${RUNNER_TEMP:?RUNNER_TEMP names the folder the release used}
rm -f "$temp/developer-id.p12" "$temp/notary-key.p8"
if [ -n "${KEYCHAIN:-}" ] && [ -e "$KEYCHAIN" ]; then
  security delete-keychain "$KEYCHAIN" || fail "could not delete the temporary keychain $KEYCHAIN"
fi
