"""gh(1) release create, as the GitHub CLI does it: the token from GH_TOKEN
(or GITHUB_TOKEN), --verify-tag against the tags on GitHub, and the release
with its files recorded in the world."""

import hashlib
import os
import sys

from . import world


def main(args):
    if args[:2] != ["release", "create"] or len(args) < 3:
        print("unknown command for the rehearsal's gh: %s" % " ".join(args), file=sys.stderr)
        return 1
    token = os.environ.get("GH_TOKEN") or os.environ.get("GITHUB_TOKEN")
    if not token:
        print("gh: To use GitHub CLI in a GitHub Actions workflow, set the GH_TOKEN environment variable. "
              "Example:\n  env:\n    GH_TOKEN: ${{ github.token }}", file=sys.stderr)
        return 4
    tag, files, title, verify, rest = args[2], [], None, False, args[3:]
    index = 0
    while index < len(rest):
        arg = rest[index]
        if arg == "--verify-tag":
            verify = True
        elif arg in ("--title", "-t", "--notes", "-n"):
            index += 1
            if arg in ("--title", "-t"):
                title = rest[index]
        elif arg.startswith("-"):
            print("unknown flag: %s" % arg, file=sys.stderr)
            return 1
        else:
            files.append(rest[index])
        index += 1
    repository = os.environ.get("GITHUB_REPOSITORY", "")
    github = world.config().get("github", {})
    if token != github.get("token"):
        print("HTTP 401: Bad credentials (https://api.github.com/repos/%s/releases)" % repository, file=sys.stderr)
        return 1
    if verify and tag not in github.get("tags", []):
        print("tag %s doesn't exist in the repo %s, aborting due to --verify-tag flag" % (tag, repository),
              file=sys.stderr)
        return 1
    for path in files:
        if not os.path.isfile(path):
            print("%s: no such file" % path, file=sys.stderr)
            return 1
    if world.failure("gh", "release"):
        print("HTTP 502: Bad Gateway (https://uploads.github.com/repos/%s/releases)" % repository, file=sys.stderr)
        return 1
    with world.state() as s:
        releases = s.setdefault("releases", {})
        if tag in releases:
            print("a release with the same tag name already exists: %s" % tag, file=sys.stderr)
            return 1
        assets = []
        for path in files:
            with open(path, "rb") as f:
                assets.append({"name": os.path.basename(path), "sha256": hashlib.sha256(f.read()).hexdigest(),
                               "path": os.path.abspath(path)})
        releases[tag] = {"title": title or tag, "assets": assets}
    print("https://github.com/%s/releases/tag/%s" % (repository, tag))
    return 0
