#!/usr/bin/python3
"""Searches every log the test suites kept for the secrets their dev servers issued or received.

The folder given by --leak-dir (KRONVIK_LEAK_DIR of the tests) holds:
  secrets/*.json  one file per dev server: SHA-256 fingerprints of every code, token, state and
                  verifier, of the whole value and of its first and last 16 characters
  logs/           the log records the suites kept
  paths/*.txt     paths of further logs, one a line
Every file there (but the fingerprints), every listed path, every --also file and the --ctest-log
is searched for each secret of 16 characters or more, whole and by its first and last 16
characters. A finding names the file, the line and the secret's kind, never the secret. After the
scan the records are removed so that the next run starts afresh; files with a finding are moved to
failed/ for a look.

Nothing to scan (no fingerprints, or no kept log) passes when no test that leaves records ran, as
in a run of a few unit tests; it fails when ctest's log shows that one did (a --producer: the
program or script of tests that always leave both), as every full run does: the records then did
not reach the scan.
"""
import argparse
import base64
import glob
import hashlib
import json
import os
import re
import shutil
import sys

PIECE = 16
# The characters of every secret the dev server hands out or the client makes (base64url, and the
# dots between the parts of a token shaped like a JSON Web Token).
SECRET_CHARS = rb"[A-Za-z0-9_.\-]"


def fingerprint(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def load_secrets(folder):
    secrets = []
    for path in sorted(glob.glob(os.path.join(folder, "secrets", "*.json"))):
        with open(path, encoding="utf-8") as f:
            secrets.extend(json.load(f)["secrets"])
    return secrets


def ran_producers(ctest_log, producers):
    """The producers that ctest's log of this run names in a test's command line."""
    wanted = {os.path.realpath(p) for p in producers}
    found = set()
    try:
        with open(ctest_log, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("Command: "):
                    args = re.findall(r'"([^"]*)"', line)
                    found |= {a for a in args if os.path.realpath(a) in wanted}
    except OSError:
        pass
    return sorted(found)


def log_files(folder, also):
    files = []
    for root, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if os.path.join(root, d) not in
                   (os.path.join(folder, "secrets"), os.path.join(folder, "failed"))]
        files.extend(os.path.join(root, n) for n in sorted(names))
    for listing in glob.glob(os.path.join(folder, "paths", "*.txt")):
        with open(listing, encoding="utf-8") as f:
            files.extend(line.strip() for line in f if line.strip())
    for pattern in also:
        matched = sorted(glob.glob(pattern))
        for path in matched:
            print(f"also searching {path} ({os.path.getsize(path)} bytes)")
        files.extend(matched)
    return [f for f in dict.fromkeys(files) if os.path.isfile(f)]


class Scanner:
    def __init__(self, secrets):
        self.secrets = secrets
        self.pieces = {}  # (window, fingerprint) -> [(secret, part)]
        for s in secrets:
            self.pieces.setdefault(s["first"], []).append((s, "first"))
            self.pieces.setdefault(s["last"], []).append((s, "last"))

    def scan(self, data):
        """(offset, secret, what) for every finding; a whole secret is reported once."""
        found = []
        for run in re.finditer(SECRET_CHARS + b"{%d,}" % PIECE, data):
            text, start = run.group(), run.start()
            wholes = set()
            for i in range(len(text) - PIECE + 1):
                for s, part in self.pieces.get(fingerprint(text[i:i + PIECE]), []):
                    n = s["length"]
                    begin = i if part == "first" else i + PIECE - n
                    if (id(s), begin) in wholes:
                        continue
                    if begin >= 0 and fingerprint(text[begin:begin + n]) == s["whole"]:
                        wholes.add((id(s), begin))
                        found.append((start + begin, s, "whole"))
                    else:
                        found.append((start + i, s, f"its {part} {PIECE} characters"))
        return found


def clear(folder):
    for sub in ("secrets", "logs", "paths"):
        shutil.rmtree(os.path.join(folder, sub), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leak-dir", required=True)
    parser.add_argument("--also", action="append", default=[],
                        help="a further log file (glob pattern) to search")
    parser.add_argument("--ctest-log",
                        help="ctest's record of this run: searched, and read for the tests that ran")
    parser.add_argument("--producer", action="append", default=[],
                        help="program or script of tests that always leave records")
    args = parser.parse_args()
    folder = args.leak_dir
    producers = ran_producers(args.ctest_log, args.producer) if args.ctest_log else []
    listings = os.path.join(folder, "paths") + os.sep
    kept = [f for f in log_files(folder, []) if not f.startswith(listings)]
    everything = load_secrets(folder)
    if not everything or not kept:
        what = "no secrets' fingerprints" if not everything else "no kept log"
        if producers:
            print(f"nothing to scan in {folder} ({what}), though tests that leave records ran "
                  f"({', '.join(producers)}): the records did not reach the scan")
            clear(folder)
            return 1
        if not os.path.isdir(folder):
            print(f"no records in {folder}: nothing to scan")
            return 0

    # Values shorter than a piece are a test's own short stand-ins (a state of "s"), not secrets:
    # every log would hold them.
    secrets = [s for s in everything if s["length"] >= PIECE]
    scanner = Scanner(secrets)
    also = args.also + ([args.ctest_log] if args.ctest_log else [])
    files = log_files(folder, also)
    leaks, size = [], 0
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        size += len(data)
        for offset, s, what in scanner.scan(data):
            line = data.count(b"\n", 0, offset) + 1
            leaks.append((path, line, s["kind"], s["label"], what))

    kinds = sorted({s["kind"] for s in secrets})
    print(f"{len(secrets)} secrets ({', '.join(kinds) or 'none'}) searched in {len(files)} files, "
          f"{size} bytes; {len(everything) - len(secrets)} shorter than {PIECE} characters left out")
    failed = os.path.join(folder, "failed")
    for path, line, kind, label, what in leaks:
        print(f"LEAK {path}:{line}: {kind} ({label}), {what}")
    leaking = sorted({path for path, *_ in leaks if path.startswith(folder + os.sep)})
    if leaking:
        os.makedirs(failed, exist_ok=True)
        for path in leaking:
            shutil.move(path, os.path.join(failed, os.path.relpath(path, folder).replace(os.sep, "_")))
        print(f"the files with a finding are kept in {failed}")
    clear(folder)
    return 1 if leaks else 0


if __name__ == "__main__":
    sys.exit(main())
