#!/bin/sh
# Release step "Require every signing and notarization secret": names every
# missing secret before anything is made, so that there is never an unsigned
# release.
#   environment: DEVELOPER_ID_P12_BASE64 DEVELOPER_ID_P12_PASSWORD
#                NOTARY_API_KEY NOTARY_API_KEY_ID NOTARY_API_ISSUER
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"

missing=0
for name in DEVELOPER_ID_P12_BASE64 DEVELOPER_ID_P12_PASSWORD NOTARY_API_KEY NOTARY_API_KEY_ID NOTARY_API_ISSUER; do
  eval "value=\${$name:-}"
  if [ -z "$value" ]; then
    report "missing secret: $name (Settings > Secrets and variables > Actions)"
    missing=1
  fi
done
exit "$missing"
