"""Apple's notary service as the rehearsal's Mac reaches it: what a submitted
disk image is checked for (the issues of "Resolving common notarization
issues"), the tickets it publishes, and the log of each submission."""

import datetime
import os
import tempfile
import uuid

from . import image, macho, signing, world

DOC = "https://developer.apple.com/documentation/security/resolving-common-notarization-issues"


def _issue(path, message, arch=None, anchor=""):
    return {"severity": "error", "code": None, "path": path, "message": message,
            "docUrl": DOC + anchor, "architecture": arch}


def developer_id(record):
    """Whether the signature `record` is a Developer ID Application's."""
    return bool(record and record.get("authority") and
                record["authority"][0].startswith("Developer ID Application: ") and
                record["authority"][1:2] == ["Developer ID Certification Authority"])


def _check_code(path, shown, issues):
    record = signing.record(path)
    archs = [s.arch for s in macho.read(signing.carrier(path))] if signing.kind(path) in ("macho", "bundle") else [None]
    for arch in archs:
        if record is None:
            issues.append(_issue(shown, "The binary is not signed.", arch, "#3087721"))
            continue
        if signing.problems(path):
            issues.append(_issue(shown, "The signature of the binary is invalid.", arch, "#3087735"))
            continue
        if not developer_id(record):
            issues.append(_issue(shown, "The binary is not signed with a valid Developer ID certificate.", arch,
                                 "#3087721"))
        if not record.get("timestamp"):
            issues.append(_issue(shown, "The signature does not include a secure timestamp.", arch, "#3087733"))
        executable = signing.kind(path) == "bundle" or (
            macho.read(path)[0].filetype == 2 if signing.kind(path) == "macho" else False)
        if executable and "runtime" not in record.get("flags", []):
            issues.append(_issue(shown, "The executable does not have the hardened runtime enabled.", arch,
                                 "#3087724"))
        if record.get("entitlements") and "com.apple.security.get-task-allow" in record["entitlements"]:
            issues.append(_issue(shown, "The executable requests the com.apple.security.get-task-allow "
                                 "entitlement.", arch, "#3087731"))


def examine(path):
    """(issues, cdhashes to ticket) of a submitted disk image."""
    name = os.path.basename(path)
    issues, hashes = [], []
    _check_code(path, name, issues)
    hashes.append(signing.cdhash(path))
    with tempfile.TemporaryDirectory() as volume:
        image.extract(path, volume, read_only=False)
        for folder, dirs, files in os.walk(volume):
            dirs.sort()
            for entry in sorted(dirs):
                full = os.path.join(folder, entry)
                if not os.path.islink(full) and signing.kind(full) == "bundle":
                    _check_code(full, os.path.join(name, os.path.relpath(full, volume)), issues)
                    hashes.append(signing.cdhash(full))
            for entry in sorted(files):
                full = os.path.join(folder, entry)
                if os.path.islink(full) or not macho.is_macho_file(full):
                    continue
                shown = os.path.join(name, os.path.relpath(full, volume))
                bundle_executable = "/Contents/MacOS/" in full
                if not bundle_executable:
                    _check_code(full, shown, issues)
                if signing.record(full):
                    hashes.append(signing.cdhash(full))
        image.make_writable(volume)
    return issues, hashes


def submit(path):
    """Runs a submission to its verdict; returns the submission."""
    forced = world.failure("notarytool", "verdict")
    issues, hashes = examine(path)
    status = "Accepted"
    if forced in ("Invalid", "Rejected"):
        status = forced
        if forced == "Invalid" and not issues:
            issues.append(_issue(os.path.basename(path), "The binary is not signed with a valid Developer ID "
                                 "certificate.", None, "#3087721"))
    elif issues:
        status = "Invalid"
    submission = {
        "id": str(uuid.uuid4()), "status": status, "name": os.path.basename(path),
        "sha256": signing.sealing.digest(open(path, "rb").read()),
        "log": {
            "logFormatVersion": 1, "jobId": None, "status": status,
            "statusSummary": {"Accepted": "Ready for distribution", "Invalid": "Archive contains critical "
                              "validation errors", "Rejected": "The submission was rejected"}[status],
            "statusCode": {"Accepted": 0, "Invalid": 4000, "Rejected": 4000}[status],
            "archiveFilename": os.path.basename(path), "uploadDate": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z"),
            "sha256": None, "ticketContents": None, "issues": issues or None,
        },
    }
    submission["log"]["jobId"] = submission["id"]
    submission["log"]["sha256"] = submission["sha256"]
    if status == "Accepted":
        submission["log"]["ticketContents"] = [{"path": submission["name"], "cdhash": h, "digestAlgorithm":
                                                "SHA-256"} for h in hashes]
    with world.state() as s:
        s.setdefault("submissions", {})[submission["id"]] = submission
        if status == "Accepted":
            tickets = s.setdefault("tickets", [])
            tickets += [h for h in hashes if h not in tickets]
    return submission


def ticketed(cdhash):
    with world.state() as s:
        return cdhash in s.get("tickets", [])


def submission(identifier):
    with world.state() as s:
        return s.get("submissions", {}).get(identifier)


def credentials_problem(key_path, key_id, issuer):
    """None when Apple takes the API key, else notarytool's error."""
    expected = world.config().get("notary", {})
    try:
        with open(key_path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return "Error: The file \u201c%s\u201d couldn\u2019t be opened because there is no such file." % \
            os.path.basename(key_path or "")
    if "-----BEGIN PRIVATE KEY-----" not in text or "-----END PRIVATE KEY-----" not in text:
        return "Error: Unable to read the private key at %s." % key_path
    if text.strip() != expected.get("key", "").strip() or key_id != expected.get("key_id") or \
            issuer != expected.get("issuer"):
        return ("Error: HTTP status code: 401. Unable to authenticate. Invalid Authentication (None). "
                "Unauthenticated. Verify that the key ID, issuer ID and private key are valid.")
    return None
