#!/bin/sh
# Release step "Import the Developer ID certificate into a temporary keychain":
# a keychain of its own in RUNNER_TEMP, unlocked, holding the certificate and
# its key with codesign allowed to use the key, put first in the user's
# keychain search list. Outputs the keychain's path (first, so that the
# clean-up step finds it whatever happens next) and the SHA-1 of the
# Developer ID Application identity to sign with.
#   environment: DEVELOPER_ID_P12_BASE64 DEVELOPER_ID_P12_PASSWORD RUNNER_TEMP
# release-cleanup.sh deletes the keychain again.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"

temp=${RUNNER_TEMP:?RUNNER_TEMP names the folder for the temporary keychain}
keychain=$temp/lumivarde-release.keychain-db
p12=$temp/developer-id.p12

# The decoded certificate and key never outlive this step, however it ends.
trap 'rm -f "$p12"' EXIT
trap 'exit 1' HUP INT TERM

give_output keychain "$keychain"
password=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
[ -n "$password" ] || fail "could not make a password for the temporary keychain"
security create-keychain -p "$password" "$keychain" || fail "could not create the temporary keychain $keychain"
security set-keychain-settings -lut 21600 "$keychain" || fail "could not set the lock timeout of $keychain"
security unlock-keychain -p "$password" "$keychain" || fail "could not unlock $keychain"

(
  umask 077
  printf '%s' "$DEVELOPER_ID_P12_BASE64" | base64 --decode >"$p12"
) || fail "DEVELOPER_ID_P12_BASE64 is not base64"
security import "$p12" -k "$keychain" -P "$DEVELOPER_ID_P12_PASSWORD" -T /usr/bin/codesign \
  || fail "DEVELOPER_ID_P12_BASE64 does not import with DEVELOPER_ID_P12_PASSWORD (a wrong password, or not a .p12 with its key)"
rm -f "$p12"
security set-key-partition-list -S apple-tool:,apple: -s -k "$password" "$keychain" >/dev/null \
  || fail "could not let codesign use the key in $keychain"

# The temporary keychain first, then the ones the search list held before,
# each path whole: security prints one a line, indented and quoted, and a
# path may hold spaces.
listed=$(security list-keychains -d user) || fail "could not read the keychain search list"
set --
newline='
'
saved_ifs=$IFS
IFS=$newline
set -f
for line in $listed; do
  path=${line#"${line%%[![:space:]]*}"}
  path=${path%"${path##*[![:space:]]}"}
  path=${path#\"}
  path=${path%\"}
  if [ -n "$path" ] && [ "$path" != "$keychain" ]; then
    set -- "$@" "$path"
  fi
done
set +f
IFS=$saved_ifs
security list-keychains -d user -s "$keychain" "$@" || fail "could not put $keychain into the keychain search list"

# The first valid Developer ID Application identity, by its SHA-1: a name
# can match two certificates (a renewed one beside the old).
identities=$(security find-identity -v -p codesigning "$keychain") || fail "could not list the identities in $keychain"
printf '%s\n' "$identities"
line=$(printf '%s\n' "$identities" | grep '^ *[0-9][0-9]*) [0-9A-F]\{40\} "Developer ID Application: ' | head -n 1)
[ -n "$line" ] || fail "DEVELOPER_ID_P12_BASE64 holds no valid Developer ID Application identity"
hash=${line#*") "}
hash=${hash%% *}
name=${line#*\"}
name=${name%\"*}
echo "signing as $name ($hash)"
give_output identity "$hash"
