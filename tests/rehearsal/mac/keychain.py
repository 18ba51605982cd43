"""Keychains of the rehearsal's Mac: files at the paths security is given,
the user's search list in the world's state, and identities read from real
PKCS#12 files with openssl."""

import datetime
import hashlib
import json
import os
import subprocess

from . import world

# OSStatus values and the texts sec_errstr gives them (Security's SecBase.h).
AUTH_FAILED = (-25293, "The user name or passphrase you entered is not correct.")
NO_SUCH_KEYCHAIN = (-25294, "The specified keychain could not be found.")
DUPLICATE_KEYCHAIN = (-25296, "A keychain with the same name already exists.")
INTERACTION_NOT_ALLOWED = (-25308, "User interaction is not allowed.")
UNKNOWN_FORMAT = (-25257, "Unknown format in import.")
PKCS12_VERIFY_FAILURE = (-25264, "MAC verification failed during PKCS12 import (wrong password?)")


class KeychainError(Exception):
    def __init__(self, status):
        super().__init__(status[1])
        self.status = status


def resolve(name):
    """A keychain argument as a path: names without a slash live in
    ~/Library/Keychains, as SecKeychainOpen takes them."""
    if "/" in name:
        return os.path.abspath(name)
    folder = os.path.join(os.environ.get("HOME", "/"), "Library", "Keychains")
    if os.path.exists(os.path.join(folder, name + "-db")):
        return os.path.join(folder, name + "-db")
    return os.path.join(folder, name)


def password_hash(password):
    return hashlib.sha256(password.encode()).hexdigest()


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        raise KeychainError(NO_SUCH_KEYCHAIN)
    if data.get("kind") != "standin keychain":
        raise KeychainError(NO_SUCH_KEYCHAIN)
    return data


def save(path, data):
    temp = path + ".new"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)
    os.replace(temp, path)


def new_keychain(password):
    return {"kind": "standin keychain", "password": password_hash(password), "locked": False,
            "settings": {"lock_on_sleep": False, "timeout": None}, "identities": [], "certificates": []}


def search_list(s):
    if "search_list" not in s:
        s["search_list"] = list(world.config().get("search_list", []))
    return s["search_list"]


def default_keychain():
    return world.config().get("default_keychain") or (world.config().get("search_list") or [None])[0]


# --- PKCS#12, read with openssl --------------------------------------------

def _openssl(args, data=None, env=None):
    return subprocess.run([world.config()["tools"]["openssl"]] + args, input=data, capture_output=True,
                          env=env)


def _split_pem(text):
    blocks, current = [], []
    for line in text.splitlines():
        if line.startswith("-----BEGIN CERTIFICATE-----"):
            current = [line]
        elif current:
            current.append(line)
            if line.startswith("-----END CERTIFICATE-----"):
                blocks.append("\n".join(current) + "\n")
                current = []
    return blocks


def _rfc2253_fields(text):
    fields, key, value, escaped, in_key = {}, "", "", False, True
    for ch in text + ",":
        if escaped:
            value += ch
            escaped = False
        elif ch == "\\":
            escaped = True
        elif in_key and ch == "=":
            in_key = False
        elif not in_key and ch == ",":
            fields.setdefault(key.strip(), value)
            key, value, in_key = "", "", True
        elif in_key:
            key += ch
        else:
            value += ch
    return fields


def certificate(pem):
    """The facts of one PEM certificate that keychains and codesign use."""
    result = _openssl(["x509", "-noout", "-subject", "-issuer", "-enddate", "-fingerprint", "-sha1",
                       "-nameopt", "RFC2253", "-ext", "extendedKeyUsage"], data=pem.encode())
    if result.returncode != 0:
        raise KeychainError(UNKNOWN_FORMAT)
    facts = {"pem": pem, "codesigning": False}
    for line in result.stdout.decode().splitlines():
        if line.startswith("subject="):
            facts["subject"] = _rfc2253_fields(line[len("subject="):])
        elif line.startswith("issuer="):
            facts["issuer"] = _rfc2253_fields(line[len("issuer="):])
        elif line.startswith("notAfter="):
            when = datetime.datetime.strptime(line[len("notAfter="):].replace("  ", " "), "%b %d %H:%M:%S %Y %Z")
            facts["not_after"] = when.replace(tzinfo=datetime.timezone.utc).isoformat()
        elif "Fingerprint=" in line:
            facts["sha1"] = line.split("=", 1)[1].replace(":", "").upper()
        elif "Code Signing" in line:
            facts["codesigning"] = True
    facts["label"] = facts["subject"].get("CN", "<unknown>")
    facts["team"] = facts["subject"].get("OU")
    facts["issuer_label"] = facts["issuer"].get("CN")
    return facts


def read_pkcs12(path, passphrase):
    """(identities, other certificates) in the PKCS#12 file; KeychainError as
    SecKeychainItemImport fails."""
    env = dict(os.environ, STANDIN_P12_PASSWORD=passphrase or "")
    base = ["pkcs12", "-in", path, "-passin", "env:STANDIN_P12_PASSWORD"]
    leaf = _openssl(base + ["-nokeys", "-clcerts"], env=env)
    if leaf.returncode != 0:
        text = leaf.stderr.decode().lower()
        if "mac verify" in text or "invalid password" in text or "mac verification" in text:
            raise KeychainError(PKCS12_VERIFY_FAILURE)
        raise KeychainError(UNKNOWN_FORMAT)
    key = _openssl(base + ["-nocerts", "-nodes"], env=env)
    cas = _openssl(base + ["-nokeys", "-cacerts"], env=env)
    leaves = [certificate(pem) for pem in _split_pem(leaf.stdout.decode())]
    others = [certificate(pem) for pem in _split_pem(cas.stdout.decode())]
    has_key = b"PRIVATE KEY" in key.stdout
    identities = []
    for facts in leaves:
        if has_key:
            facts["key"] = {"partition_ids": [], "trusted_apps": [], "can_sign": True}
            identities.append(facts)
        else:
            others.append(facts)
    return identities, others


# --- trust ------------------------------------------------------------------

def trust_error(facts):
    """None when the certificate is valid for code signing on this Mac, else
    the CSSM error find-identity shows beside it."""
    trusted = world.config().get("trusted_issuers", [])
    if facts.get("issuer_label") not in trusted:
        return "CSSMERR_TP_NOT_TRUSTED"
    now = datetime.datetime.now(datetime.timezone.utc).isoformat()
    if facts.get("not_after") and facts["not_after"] < now:
        return "CSSMERR_TP_CERT_EXPIRED"
    return None


def chain(facts):
    """The authority chain codesign shows: leaf, its issuer, the root."""
    names = [facts["label"]]
    issuer = facts.get("issuer_label")
    if issuer:
        names.append(issuer)
        names.append(world.config().get("roots", {}).get(issuer, "Apple Root CA"))
    return names


def valid_signing_identities(paths):
    """(keychain path, identity) for every valid code-signing identity in the
    keychains at paths, in order."""
    found = []
    for path in paths:
        try:
            data = load(path)
        except KeychainError:
            continue
        for identity in data["identities"]:
            if identity.get("codesigning") and trust_error(identity) is None:
                found.append((path, identity))
    return found
