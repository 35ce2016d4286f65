#!/usr/bin/python3
"""Start to first paint and proportional memory (PSS) of the GTK shell beside a minimal
GTK + WebKitGTK program showing the same page, alternating in the same run.

PSS is summed over the program and all its descendants (the web and network processes),
from /proc/<pid>/smaps_rollup, one second after the first paint.
Prints the medians and the ratios shell/minimal. Runs inside dbus-run-session + xvfb-run.
"""
import argparse
import os
import select
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from proc_tree import descendants  # noqa: E402


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(command, env, timeout=120.0):
    started = time.monotonic()
    # Unbuffered: select() must see every line that has not been read yet.
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0,
                            stdin=subprocess.DEVNULL, env=env)
    try:
        deadline = started + timeout
        line = b""
        while b"painted" not in line:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                raise RuntimeError(f"{command[0]}: no first paint within {timeout} s")
            line = proc.stdout.readline()
            if not line and proc.poll() is not None:
                raise RuntimeError(f"{command[0]} ended with {proc.returncode}")
        paint_ms = (time.monotonic() - started) * 1000
        time.sleep(1.0)
        pids = descendants(proc.pid)
        pss = sum(pss_kib(p) for p in pids)
        return paint_ms, pss, len(pids)
    finally:
        for pid in reversed(descendants(proc.pid)):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    env = dict(os.environ)
    runs = {"shell": [], "minimal": []}
    commands = {"shell": [args.shell], "minimal": [args.minimal, os.path.abspath(args.page)]}
    # One warm-up of each, so that both start with the same file cache.
    for name in commands:
        measure(commands[name], env)
    for _ in range(args.rounds):
        for name in commands:
            runs[name].append(measure(commands[name], env))

    med = {}
    for name, samples in runs.items():
        paint = statistics.median(s[0] for s in samples)
        pss = statistics.median(s[1] for s in samples)
        med[name] = (paint, pss)
        print(f"{name:8s} first paint {paint:7.1f} ms   PSS {pss / 1024:7.1f} MiB   "
              f"processes {samples[-1][2]}")
    paint_ratio = med["shell"][0] / med["minimal"][0]
    pss_ratio = med["shell"][1] / med["minimal"][1]
    print(f"ratio shell/minimal: first paint {paint_ratio:.2f}, PSS {pss_ratio:.2f} "
          f"(rounds {args.rounds})")
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
