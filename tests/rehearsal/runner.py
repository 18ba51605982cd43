#!/usr/bin/env python3
"""Runs one job of a GitHub Actions workflow as a hosted runner would, on the
rehearsal's Mac: its steps in order, each run: line with bash -e (the
default shell on macOS runners) in the checked-out workspace, with the job's
and the step's env, ${{ }} expressions, if: conditions (success() unless
always() etc.), step outputs (GITHUB_OUTPUT), GITHUB_ENV and a matrix entry.
actions/checkout copies the repository given. The stand-ins come first on
PATH, sh is dash, and Mach-O execs go to the rehearsal's processor.

    runner.py --workflow FILE --job ID --repository DIR --world DIR
              --summary FILE [--ref REF] [--matrix-index N]
              [--secret NAME=VALUE]... [--machine-env NAME=VALUE]...

The summary (JSON) lists each step: name, outcome, exit code, output, and
the files in RUNNER_TEMP after it.
"""

import argparse
import functools
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
LABELS = {"macos-15-intel": "x86_64", "macos-13": "x86_64", "macos-14": "arm64", "macos-15": "arm64",
          "macos-26": "arm64"}


class ExpressionError(Exception):
    pass


def tokens(text):
    pattern = r"\s*(?:(==|!=|&&|\|\||\(|\)|!|,)|('(?:[^']|'')*')|([A-Za-z_][\w.\-]*)|(\d+))"
    at, found = 0, []
    text = text.strip()
    while at < len(text):
        match = re.compile(pattern).match(text, at)
        if not match or match.end() == at:
            raise ExpressionError("cannot read expression: %s" % text)
        op, string, name, number = match.groups()
        found.append(("op", op) if op else ("str", string[1:-1].replace("''", "'")) if string else
                     ("name", name) if name else ("num", number))
        at = match.end()
        while at < len(text) and text[at].isspace():
            at += 1
    return found


class Evaluator:
    def __init__(self, contexts, job_status):
        self.contexts = contexts
        self.job_status = job_status
        self.uses_status = False

    def evaluate(self, text):
        self.items, self.at = tokens(text), 0
        value = self.either()
        if self.at != len(self.items):
            raise ExpressionError("unexpected %s in %s" % (self.items[self.at][1], text))
        return value

    def peek(self):
        return self.items[self.at] if self.at < len(self.items) else (None, None)

    def take(self, value=None):
        item = self.peek()
        if value is not None and item[1] != value:
            raise ExpressionError("expected %s" % value)
        self.at += 1
        return item

    def either(self):
        value = self.both()
        while self.peek() == ("op", "||"):
            self.take()
            other = self.both()
            value = value if truthy(value) else other
        return value

    def both(self):
        value = self.negation()
        while self.peek() == ("op", "&&"):
            self.take()
            other = self.negation()
            value = other if truthy(value) else value
        return value

    def negation(self):
        if self.peek() == ("op", "!"):
            self.take()
            return not truthy(self.negation())
        return self.comparison()

    def comparison(self):
        value = self.primary()
        if self.peek() in (("op", "=="), ("op", "!=")):
            op = self.take()[1]
            other = self.primary()
            same = str(value).lower() == str(other).lower() if isinstance(value, str) or isinstance(other, str) \
                else value == other
            return same if op == "==" else not same
        return value

    def primary(self):
        kind, value = self.take()
        if kind == "op" and value == "(":
            inner = self.either()
            self.take(")")
            return inner
        if kind == "str":
            return value
        if kind == "num":
            return int(value)
        if kind == "name":
            if value in ("true", "false"):
                return value == "true"
            if value == "null":
                return None
            if self.peek() == ("op", "("):
                self.take()
                self.take(")")
                self.uses_status = True
                return {"success": self.job_status == "success", "failure": self.job_status == "failure",
                        "always": True, "cancelled": False}[value]
            current = self.contexts
            for part in value.split("."):
                current = current.get(part) if isinstance(current, dict) else None
            return "" if current is None else current
        raise ExpressionError("unexpected %s" % value)


def truthy(value):
    return value not in (None, False, "", 0)


def substitute(text, evaluator):
    def replace(match):
        value = evaluator.evaluate(match.group(1))
        return "true" if value is True else "false" if value is False else str(value)
    return re.sub(r"\$\{\{(.*?)\}\}", replace, str(text))


def condition(text, evaluator):
    if text is None:
        return evaluator.job_status == "success"
    text = str(text).strip()
    if text.startswith("${{") and text.endswith("}}"):
        text = text[3:-2]
    evaluator.uses_status = False
    value = truthy(evaluator.evaluate(text))
    if not evaluator.uses_status:
        value = value and evaluator.job_status == "success"
    return value


def read_file_commands(path):
    """name=value lines and name<<DELIMITER blocks."""
    values = {}
    if not os.path.exists(path):
        return values
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    index = 0
    while index < len(lines):
        line = lines[index]
        if "<<" in line and ("=" not in line or line.index("<<") < line.index("=")):
            name, delimiter = line.split("<<", 1)
            block = []
            index += 1
            while index < len(lines) and lines[index] != delimiter:
                block.append(lines[index])
                index += 1
            values[name] = "\n".join(block)
        elif "=" in line:
            name, value = line.split("=", 1)
            values[name] = value
        index += 1
    return values


def listing(folder):
    """The files and folders in folder, but the runner's own."""
    found = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            relative = os.path.relpath(os.path.join(root, name), folder)
            if not relative.startswith("_runner_file_commands"):
                found.append(relative)
    return sorted(found)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workflow", required=True)
    parser.add_argument("--job", required=True)
    parser.add_argument("--repository", required=True)
    parser.add_argument("--world", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--shim", required=True)
    parser.add_argument("--ref", default="refs/heads/main")
    parser.add_argument("--matrix-index", type=int, default=0)
    parser.add_argument("--secret", action="append", default=[])
    parser.add_argument("--machine-env", action="append", default=[])
    parser.add_argument("--serve", action="append", default=[],
                        help="FOLDER=NAME: serve FOLDER on loopback and give its URL as NAME")
    parser.add_argument("--pycache", help="where the stand-ins' compiled Python goes (not the sources)")
    parser.add_argument("--step-timeout", type=int, default=600)
    options = parser.parse_args()

    with open(options.workflow, encoding="utf-8") as f:
        workflow = yaml.safe_load(f)
    job = workflow["jobs"][options.job]
    world = os.path.abspath(options.world)
    with open(os.path.join(world, "config.json"), encoding="utf-8") as f:
        config = json.load(f)

    matrix = {}
    includes = (job.get("strategy") or {}).get("matrix", {}).get("include")
    if includes:
        matrix = includes[options.matrix_index]
    secrets = dict(item.split("=", 1) for item in options.secret)
    ref = options.ref
    ref_name = ref.split("/", 2)[2] if ref.count("/") >= 2 else ref
    workspace = os.path.join(world, "workspace")
    temp = os.path.join(world, "runner-temp")
    home = os.path.join(world, "home")
    tmpdir = os.path.join(world, "tmp")
    bin_dir = os.path.join(world, "bin")
    for folder in (workspace, temp, home, tmpdir, bin_dir):
        os.makedirs(folder, exist_ok=True)
    dash = shutil.which("dash")
    if not dash:
        sys.exit("the rehearsal runs the step scripts with dash, which is missing")
    if not os.path.lexists(os.path.join(bin_dir, "sh")):
        os.symlink(dash, os.path.join(bin_dir, "sh"))

    contexts = {"github": {"ref": ref, "ref_name": ref_name, "token": config["github"]["token"],
                           "repository": config["github"]["repository"], "workspace": workspace,
                           "event_name": "push"},
                "secrets": secrets, "matrix": matrix, "steps": {}, "env": {},
                "runner": {"os": "macOS", "temp": temp}}
    evaluator = Evaluator(contexts, "success")
    label = substitute(job["runs-on"], evaluator)
    if LABELS.get(label) != config["machine"]["arch"]:
        sys.exit("runner %s is not the world's machine (%s)" % (label, config["machine"]["arch"]))
    contexts["runner"]["arch"] = "ARM64" if config["machine"]["arch"] == "arm64" else "X64"

    base_env = {
        "PATH": os.pathsep.join([os.path.join(HERE, "standins"), bin_dir, "/usr/local/sbin", "/usr/local/bin",
                                 "/usr/sbin", "/usr/bin", "/sbin", "/bin"]),
        "HOME": home, "TMPDIR": tmpdir, "LANG": "C.UTF-8", "USER": "runner", "CI": "true",
        "GITHUB_ACTIONS": "true", "GITHUB_WORKSPACE": workspace, "GITHUB_REF": ref, "GITHUB_REF_NAME": ref_name,
        "GITHUB_REF_TYPE": "tag" if ref.startswith("refs/tags/") else "branch",
        "GITHUB_REPOSITORY": config["github"]["repository"], "GITHUB_EVENT_NAME": "push",
        "RUNNER_OS": "macOS", "RUNNER_ARCH": contexts["runner"]["arch"], "RUNNER_TEMP": temp,
        "STANDIN_WORLD": world, "LD_PRELOAD": os.path.abspath(options.shim),
        "LUMIVARDE_REHEARSAL_CPU": os.path.join(HERE, "machine", "cpu"),
        # The tests' own programs may be built with AddressSanitizer, which
        # would refuse the preloaded shim ahead of its runtime.
        "ASAN_OPTIONS": "verify_asan_link_order=0",
        "PYTHONPYCACHEPREFIX": os.path.abspath(options.pycache or os.path.join(world, "pycache")),
    }
    base_env.update(dict(item.split("=", 1) for item in options.machine_env))
    for item in options.serve:
        folder, name = item.rsplit("=", 1)
        handler = functools.partial(Quiet, directory=os.path.abspath(folder))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base_env[name] = "http://127.0.0.1:%d" % server.server_address[1]
    job_env = {}
    for name, value in (job.get("env") or {}).items():
        job_env[name] = substitute(value, evaluator)
    exported = {}

    results, status = [], "success"
    for number, step in enumerate(job["steps"]):
        evaluator.job_status = status
        name = step.get("name") or step.get("uses") or step.get("run")
        entry = {"name": substitute(name, evaluator), "id": step.get("id")}
        if not condition(step.get("if"), evaluator):
            entry.update(outcome="skipped", exit_code=None, output="", runner_temp=listing(temp))
            results.append(entry)
            print("=== skipped: %s" % entry["name"], flush=True)
            continue
        print("=== step: %s" % entry["name"], flush=True)
        if "uses" in step:
            if not step["uses"].startswith("actions/checkout@"):
                sys.exit("the rehearsal runs no action but actions/checkout: %s" % step["uses"])
            shutil.copytree(options.repository, workspace, symlinks=True, dirs_exist_ok=True)
            entry.update(outcome="success", exit_code=0, output="", runner_temp=listing(temp))
            results.append(entry)
            continue
        files = {kind: os.path.join(temp, "_runner_file_commands", "%s_%d" % (kind, number))
                 for kind in ("GITHUB_OUTPUT", "GITHUB_ENV", "GITHUB_PATH", "GITHUB_STEP_SUMMARY")}
        os.makedirs(os.path.dirname(files["GITHUB_OUTPUT"]), exist_ok=True)
        for path in files.values():
            open(path, "w").close()
        env = dict(base_env)
        env.update(job_env)
        env.update(exported)
        contexts["env"] = dict(job_env, **exported)
        for key, value in (step.get("env") or {}).items():
            env[key] = substitute(value, evaluator)
        env.update(files)
        script = os.path.join(temp, "_runner_file_commands", "step_%d.sh" % number)
        with open(script, "w", encoding="utf-8") as f:
            f.write(substitute(step["run"], evaluator) + "\n")
        started = time.monotonic()
        try:
            done = subprocess.run(["bash", "-e", script], cwd=workspace, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=options.step_timeout)
            code, output = done.returncode, done.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            code, output = -1, (e.stdout or b"").decode(errors="replace") + "\n(the step timed out)"
        sys.stdout.write(output)
        outputs = read_file_commands(files["GITHUB_OUTPUT"])
        exported.update(read_file_commands(files["GITHUB_ENV"]))
        entry.update(outcome="success" if code == 0 else "failure", exit_code=code, output=output,
                     outputs=outputs, runner_temp=listing(temp))
        results.append(entry)
        if step.get("id"):
            contexts["steps"][step["id"]] = {"outputs": outputs, "outcome": entry["outcome"],
                                             "conclusion": entry["outcome"]}
        if code != 0:
            status = "failure"
        print("=== %s (exit %s, %.1f s)" % (entry["outcome"], code, time.monotonic() - started), flush=True)

    with open(options.summary, "w", encoding="utf-8") as f:
        json.dump({"conclusion": status, "steps": results}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
