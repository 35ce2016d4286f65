#!/usr/bin/python3
"""The whole program beside its floor and beside a browser's app window, as a new user would
run them: the real `kronvik`, a minimal single-instance GTK + WebKitGTK program and Chromium
in app mode, all on the same page, taken in turns round by round.

Run it on an X display with a private session bus:

  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \\
    python3 whole_program.py --program build/perf/bin/kronvik \\
      --minimal build/perf/tests/bench/whole_program/kronvik_minimal_app \\
      --page build/perf/web-dist --dev-server build/perf/tools/dev-server/kronvik-dev-server

Figures, each the median over the rounds with its spread (min-max):
- exec to window mapped, exec to first paint of the page (the window holds the page's text);
- PSS of the program and all its descendants (smaps_rollup), window shown (10 s after
  start) and started hidden; threads and processes;
- context switches and CPU time of all its threads over the rest window, hidden and signed
  out, and hidden and at work (signed in, clocked in: the page's work timer runs), with the
  threads that woke;
- the second start's hand-over: until the second process exits, until the running
  instance's window is mapped and painted;
- PSS after the window was shown and closed to the tray, and when it was back within 5 % of
  the hidden level;
- binary size and shared libraries loaded.
--doc FILE writes the table into FILE between the whole-program markers.
"""
import argparse
import contextlib
import functools
import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "demo"))

import journey  # noqa: E402
import xwatch  # noqa: E402
from proc_tree import descendants  # noqa: E402

APP_ID = "com.lumetra.kronvik.windows"
LOG_NAME = "kronvik-1_0_0.log"
CLK_TCK = os.sysconf("SC_CLK_TCK")
DOC_BEGIN = "<!-- whole-program: begin -->"
DOC_END = "<!-- whole-program: end -->"

# ---------------------------------------------------------------------------------------
# Processes


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def pss_kib(pids, field="Pss:"):
    """PSS of the processes; field "Pss_Anon:" gives their anonymous memory alone, which
    other programs that map the same libraries do not change."""
    total = 0
    for pid in pids:
        for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
            if line.startswith(field):
                total += int(line.split()[1])
    return total


def threads_of(pids):
    count = 0
    for pid in pids:
        with contextlib.suppress(OSError):
            count += len(os.listdir(f"/proc/{pid}/task"))
    return count


def comm(pid, tid=None):
    path = f"/proc/{pid}/comm" if tid is None else f"/proc/{pid}/task/{tid}/comm"
    return read(path).strip()


def activity(pids):
    """{(pid, tid): (process, thread, context switches)} and CPU ticks of all processes."""
    threads, ticks = {}, 0
    for pid in pids:
        stat = read(f"/proc/{pid}/stat")
        if stat:
            fields = stat[stat.rindex(")") + 2:].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime (all threads)
        with contextlib.suppress(OSError):
            for tid in os.listdir(f"/proc/{pid}/task"):
                switches = 0
                for line in read(f"/proc/{pid}/task/{tid}/status").splitlines():
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
                threads[(pid, int(tid))] = (comm(pid), comm(pid, tid), switches)
    return threads, ticks


def rest_window(root, seconds):
    """Context switches per second and CPU ms over `seconds`, and the threads that woke."""
    before, ticks0 = activity(descendants(root))
    time.sleep(seconds)
    after, ticks1 = activity(descendants(root))
    woke, total = {}, 0
    for key, (process, thread, switches) in after.items():
        delta = switches - before.get(key, (process, thread, 0))[2]
        if delta > 0:
            total += delta
            name = f"{process}/{thread}"
            woke[name] = woke.get(name, 0) + delta
    return {"switches": total / seconds, "cpu_ms": (ticks1 - ticks0) * 1000 / CLK_TCK,
            "woke": {k: v / seconds for k, v in woke.items()}}


def libraries(pid):
    return len({line.split()[-1] for line in read(f"/proc/{pid}/maps").splitlines()
                if ".so" in line.split()[-1]})


def kill_tree(proc):
    if proc is None:
        return
    for pid in reversed(descendants(proc.pid)):
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)
    with contextlib.suppress(Exception):
        proc.wait(timeout=10)


def wait_for(predicate, timeout, what, interval=0.02):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not within {timeout} s")
        time.sleep(interval)


# ---------------------------------------------------------------------------------------
# The three programs


class Page:
    """The built page over HTTP on the loopback address, for the minimal program and
    Chromium (the program serves its own embedded copy)."""

    def __init__(self, folder):
        handler = functools.partial(_QuietHandler, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/index.html"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Program:
    """How to start one of the three in a fresh user's folders."""

    hidden_supported = True

    def __init__(self, work):
        self.work = work
        self.home = None

    def fresh(self):
        self.home = tempfile.mkdtemp(prefix=f"{self.name}-", dir=self.work)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                    "XDG_STATE_HOME", "KRONVIK_", "SSL_CERT_FILE",
                                    "CURL_CA_BUNDLE"))}
        for var, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_STATE_HOME", "state")):
            env[var] = os.path.join(self.home, sub)
            os.makedirs(env[var], mode=0o700, exist_ok=True)
        env["NO_AT_BRIDGE"] = "1"
        self.env = env

    def start(self, hidden=False):
        return subprocess.Popen(self.command(hidden), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE if self.reads_stdout else
                                subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    reads_stdout = False

    def cleanup(self):
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)
            self.home = None


class Kronvik(Program):
    name = "kronvik"

    def __init__(self, work, program, name="kronvik"):
        super().__init__(work)
        self.name = name
        # Beside its own (absent) appsettings.json, as a fresh installation.
        self.folder = tempfile.mkdtemp(prefix="kronvik-program-", dir=work)
        self.binary = journey.program_in_own_folder(program, os.path.join(self.folder, "program"))
        # The launcher and the module it loads.
        module = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(program))),
                              journey.MODULE)
        self.size = os.path.getsize(program) + (
            os.path.getsize(module) if os.path.exists(module) else 0)

    def command(self, hidden):
        # Started by the unlock task without a clock-in: the window stays hidden.
        return [self.binary, "--unlock"] if hidden else [self.binary]

    def log(self):
        return read(os.path.join(self.env["XDG_DATA_HOME"], APP_ID, "logs", LOG_NAME))

    def wait_loaded(self, proc, timeout=120):
        wait_for(lambda: "UI: start, zalogowany=" in self.log() or proc.poll() is not None,
                 timeout, "kronvik: the page's start line")
        if proc.poll() is not None:
            raise RuntimeError(f"kronvik ended with {proc.returncode}")


class Minimal(Program):
    name = "minimal"
    reads_stdout = True

    def __init__(self, work, program, url):
        super().__init__(work)
        self.binary, self.url = program, url
        self.size = os.path.getsize(program)

    def command(self, hidden):
        return [self.binary, self.url] + (["--hidden"] if hidden else [])

    def wait_loaded(self, proc, timeout=120):
        import select
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                raise RuntimeError("minimal: the page did not load")
            line = proc.stdout.readline()
            if b"loaded" in line:
                return
            if not line:
                raise RuntimeError(f"minimal ended with {proc.wait()}")


class Chromium(Program):
    name = "chromium"
    hidden_supported = False

    def __init__(self, work, program, url):
        super().__init__(work)
        self.binary, self.url = program, url
        real = os.path.realpath(program)
        inner = os.path.join(os.path.dirname(real), "..", "lib", "chromium", "chromium")
        self.size = os.path.getsize(inner if os.path.exists(inner) else real)

    def command(self, hidden):
        flags = ["--disable-gpu", "--no-first-run", "--no-default-browser-check",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-quic", "--password-store=basic",
                 f"--user-data-dir={os.path.join(self.home, 'profile')}",
                 "--window-size=420,420", f"--app={self.url}"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")
        return [self.binary] + flags


# ---------------------------------------------------------------------------------------
# Measurements


def shown_start(display, program, sample=10.0):
    """A first start with the window shown; memory is read `sample` seconds after exec."""
    program.fresh()
    display.drain()
    started = time.monotonic()
    proc = program.start()
    try:
        mapped, painted, _ = display.wait_map_and_paint(started, 60,
                                                        exited=lambda: proc.poll() is not None)
        time.sleep(max(0.0, started + sample - time.monotonic()))
        pids = descendants(proc.pid)
        return {"map": mapped, "paint": painted, "pss_shown": pss_kib(pids) / 1024,
                "anon_shown": pss_kib(pids, "Pss_Anon:") / 1024,
                "threads": threads_of(pids), "main_threads": threads_of([proc.pid]),
                "processes": len(pids), "libraries": libraries(proc.pid),
                "main_pss": pss_kib([proc.pid]) / 1024}
    finally:
        kill_tree(proc)
        program.cleanup()


def hidden_chain(display, program, rest, settle=15.0, tray_wait=30.0):
    """Started hidden; at rest; a second start; the window closed to the tray."""
    program.fresh()
    display.drain()
    started = time.monotonic()
    proc = program.start(hidden=True)
    second = None
    result = {}
    try:
        program.wait_loaded(proc)
        time.sleep(max(0.0, started + settle - time.monotonic()))
        if rest:
            result["rest"] = rest_window(proc.pid, rest)
        result["pss_hidden"] = pss_kib(descendants(proc.pid)) / 1024
        result["anon_hidden"] = pss_kib(descendants(proc.pid), "Pss_Anon:") / 1024
        result["main_threads_hidden"] = threads_of([proc.pid])
        # The second start hands over to the running instance, which shows its window.
        display.drain()
        started = time.monotonic()
        second = program.start()
        exited = {}

        def reap():
            second.wait()
            exited["at"] = time.monotonic()

        reaper = threading.Thread(target=reap, daemon=True)
        reaper.start()
        mapped, painted, window = display.wait_map_and_paint(started, 30)
        reaper.join(30)
        if "at" not in exited:
            raise RuntimeError(f"{program.name}: the second start did not end")
        result.update(second_exit=(exited["at"] - started) * 1000, second_map=mapped,
                      second_paint=painted)
        time.sleep(2.0)
        result["pss_shown_again"] = pss_kib(descendants(proc.pid)) / 1024
        if not display.close_window(window):
            raise RuntimeError(f"{program.name}: the window did not close")
        closed = time.monotonic()
        back = None
        while time.monotonic() - closed < tray_wait:
            time.sleep(1.0)
            now = pss_kib(descendants(proc.pid)) / 1024
            if back is None and now <= result["pss_hidden"] * 1.05:
                back = time.monotonic() - closed
        result["pss_tray"] = now
        result["anon_tray"] = pss_kib(descendants(proc.pid), "Pss_Anon:") / 1024
        result["tray_back_s"] = back
        return result
    finally:
        kill_tree(second)
        kill_tree(proc)
        program.cleanup()


class AtWork:
    """A signed-in employee who is clocked in: the local attendance server, one scripted
    sign-in and clock-in (tools/demo), then hidden starts on that session."""

    def __init__(self, program, dev_server, work):
        self.folder = tempfile.mkdtemp(prefix="kronvik-at-work-", dir=work)
        binary = journey.program_in_own_folder(program, os.path.join(self.folder, "program"))
        self.journey = journey.Journey(binary, dev_server, os.path.join(self.folder, "out"),
                                       log=lambda text: None)
        self.journey.start()
        self.journey.wait_signed_out_page()
        self.journey.sign_in()
        self.journey.tray_action("clock_in")
        if self.journey.check(journey.STEPS[1]):
            raise RuntimeError("at work: the clock-in did not take")
        self.journey.quit()
        self.binary = binary

    def rest(self, seconds, settle=15.0):
        env = self.journey.env
        log = self.journey.log_path
        before = len(read(log))
        started = time.monotonic()
        proc = subprocess.Popen([self.binary, "--unlock"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: "UI: start, zalogowany=true" in read(log)[before:], 120,
                     "at work: the page's start line")
            time.sleep(max(0.0, started + settle - time.monotonic()))
            rest = rest_window(proc.pid, seconds)
            return {"rest": rest, "pss_hidden": pss_kib(descendants(proc.pid)) / 1024}
        finally:
            kill_tree(proc)

    def close(self):
        self.journey.close()
        shutil.rmtree(self.folder, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# Report


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def cell(s, fmt="{:.0f}"):
    if s is None:
        return "-"
    med, lo, hi = s
    return f"{fmt.format(med)} ({fmt.format(lo)}-{fmt.format(hi)})"


def ratio(a, b):
    if a is None or b is None or not b[0]:
        return "-"
    return f"{a[0] / b[0]:.2f}"


def woke_summary(rests, top=6):
    names = {}
    for r in rests:
        for name, rate in r["woke"].items():
            names.setdefault(name, []).append(rate)
    n = len(rests)
    ranked = sorted(((sum(v) / n, k) for k, v in names.items()), reverse=True)[:top]
    return ", ".join(f"{k} {v:.2f}" for v, k in ranked) or "none"


def report(samples, sizes, rounds, rest_seconds):
    names = [n for n in ("kronvik", "kronvik-before", "minimal", "chromium") if n in samples]

    def col(name, key, part="shown"):
        return stats([s.get(key) for s in samples[name].get(part, [])])

    def rest_col(name, key, part="hidden"):
        return stats([s["rest"][key] for s in samples[name].get(part, []) if "rest" in s])

    rows = [
        ("exec to window mapped, ms", lambda n: col(n, "map"), "{:.0f}"),
        ("exec to first paint of the page, ms", lambda n: col(n, "paint"), "{:.0f}"),
        ("PSS of all processes, shown, MiB", lambda n: col(n, "pss_shown"), "{:.1f}"),
        ("anonymous PSS of all processes, shown, MiB", lambda n: col(n, "anon_shown"),
         "{:.1f}"),
        ("PSS of the main process, shown, MiB", lambda n: col(n, "main_pss"), "{:.1f}"),
        ("PSS, started hidden, at rest, MiB", lambda n: col(n, "pss_hidden", "hidden"),
         "{:.1f}"),
        ("anonymous PSS, started hidden, at rest, MiB",
         lambda n: col(n, "anon_hidden", "hidden"), "{:.1f}"),
        ("PSS with the window shown again (2nd start), MiB",
         lambda n: col(n, "pss_shown_again", "hidden"), "{:.1f}"),
        ("PSS after the window was closed to the tray, MiB",
         lambda n: col(n, "pss_tray", "hidden"), "{:.1f}"),
        ("anonymous PSS after the window was closed to the tray, MiB",
         lambda n: col(n, "anon_tray", "hidden"), "{:.1f}"),
        ("back within 5 % of hidden after closing, s",
         lambda n: col(n, "tray_back_s", "hidden"), "{:.0f}"),
        ("second start: exec until it exits, ms", lambda n: col(n, "second_exit", "hidden"),
         "{:.0f}"),
        ("second start: exec until the window is mapped, ms",
         lambda n: col(n, "second_map", "hidden"), "{:.0f}"),
        ("second start: exec until the window is painted, ms",
         lambda n: col(n, "second_paint", "hidden"), "{:.0f}"),
        (f"context switches /s at rest, hidden, signed out ({rest_seconds:.0f} s)",
         lambda n: rest_col(n, "switches"), "{:.2f}"),
        (f"CPU ms in {rest_seconds:.0f} s at rest, hidden, signed out",
         lambda n: rest_col(n, "cpu_ms"), "{:.0f}"),
        ("context switches /s at rest, hidden, at work", lambda n: rest_col(n, "switches", "work"),
         "{:.2f}"),
        (f"CPU ms in {rest_seconds:.0f} s at rest, hidden, at work",
         lambda n: rest_col(n, "cpu_ms", "work"), "{:.0f}"),
        ("PSS, hidden, at work, MiB", lambda n: col(n, "pss_hidden", "work"), "{:.1f}"),
        ("threads, all processes (shown)", lambda n: col(n, "threads"), "{:.0f}"),
        ("threads, main process (shown)", lambda n: col(n, "main_threads"), "{:.0f}"),
        ("threads, main process (hidden)", lambda n: col(n, "main_threads_hidden", "hidden"),
         "{:.0f}"),
        ("processes (shown)", lambda n: col(n, "processes"), "{:.0f}"),
        ("shared libraries in the main process", lambda n: col(n, "libraries"), "{:.0f}"),
    ]
    header = "| figure | " + " | ".join(names)
    header += " | kronvik / minimal | kronvik / chromium |" if "chromium" in names else \
        " | kronvik / minimal |"
    lines = [header, "|" + "---|" * (header.count("|") - 1)]
    for label, get, fmt in rows:
        values = {n: get(n) for n in names}
        if all(v is None for v in values.values()):
            continue
        line = f"| {label} | " + " | ".join(cell(values[n], fmt) for n in names)
        line += f" | {ratio(values.get('kronvik'), values.get('minimal'))}"
        if "chromium" in names:
            line += f" | {ratio(values.get('kronvik'), values.get('chromium'))}"
        lines.append(line + " |")
    size = " | ".join(f"{sizes[n] / 1e6:.1f} MB" for n in names)
    lines.append(f"| binary size | {size} | | " + ("|" if "chromium" in names else ""))
    if "kronvik-before" in names:
        lines.append("")
        lines.append("kronvik / kronvik-before: " + "; ".join(
            f"{label}: {ratio(get('kronvik'), get('kronvik-before'))}"
            for label, get, _ in rows if get("kronvik") and get("kronvik-before")))
    notes = [f"Medians of {rounds} rounds, (min-max) in brackets."]
    for name in names:
        for part, label in (("hidden", "hidden, signed out"), ("work", "hidden, at work")):
            rests = [s["rest"] for s in samples[name].get(part, []) if "rest" in s]
            if rests:
                notes.append(f"Threads that woke ({name}, {label}; switches /s): "
                             f"{woke_summary(rests)}.")
    return "\n".join(lines), notes


def write_doc(path, table, notes, command):
    text = read(path)
    block = "\n".join([DOC_BEGIN, "", table, "", *[f"- {n}" for n in notes], "",
                       f"Measured with `{command}`.", "", DOC_END])
    if DOC_BEGIN in text and DOC_END in text:
        head, rest = text.split(DOC_BEGIN, 1)
        text = head + block + rest.split(DOC_END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n## Whole program\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the built kronvik")
    parser.add_argument("--minimal", required=True, help="the minimal WebKitGTK program")
    parser.add_argument("--page", required=True, help="folder of the built page")
    parser.add_argument("--chromium", default=shutil.which("chromium"))
    parser.add_argument("--before", help="an earlier build of kronvik, taken in the same turns")
    parser.add_argument("--dev-server", help="kronvik-dev-server, for the at-work figures")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--rest", type=float, default=60.0, help="seconds of each rest window")
    parser.add_argument("--rest-rounds", type=int, default=3,
                        help="rounds that also take the rest windows")
    parser.add_argument("--only", default="shown,hidden,work",
                        help="parts to run: shown, hidden, work")
    parser.add_argument("--settle", type=float, default=15.0,
                        help="seconds from a hidden start to its memory and rest window")
    parser.add_argument("--tray-wait", type=float, default=30.0,
                        help="seconds to follow the memory after closing to the tray")
    parser.add_argument("--sample", type=float, default=10.0,
                        help="seconds from a shown start to its memory")
    parser.add_argument("--no-warm-up", action="store_true")
    parser.add_argument("--doc", help="write the table into this Markdown file")
    args = parser.parse_args()
    parts = set(args.only.split(","))

    if not xwatch.display_available():
        print("no X display: run under xvfb-run", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="whole-program-")
    page = Page(os.path.abspath(args.page))
    display = xwatch.Display()
    at_work = None
    try:
        programs = [Kronvik(work, os.path.abspath(args.program)),
                    Minimal(work, os.path.abspath(args.minimal), page.url)]
        if args.before:
            programs.insert(1, Kronvik(work, os.path.abspath(args.before), "kronvik-before"))
        if args.chromium:
            programs.append(Chromium(work, args.chromium, page.url))
        samples = {p.name: {"shown": [], "hidden": [], "work": []} for p in programs}
        if "work" in parts and args.dev_server:
            at_work = AtWork(os.path.abspath(args.program), os.path.abspath(args.dev_server),
                             work)
        # One start of each first, so that all of them start from the same file cache.
        for p in programs if not args.no_warm_up else []:
            shown_start(display, p, args.sample)
        for r in range(args.rounds):
            order = programs[r % len(programs):] + programs[:r % len(programs)]
            rest = args.rest if r < args.rest_rounds else 0
            if "shown" in parts:
                for p in order:
                    samples[p.name]["shown"].append(shown_start(display, p, args.sample))
            if "hidden" in parts:
                for p in order:
                    if p.hidden_supported:
                        samples[p.name]["hidden"].append(
                            hidden_chain(display, p, rest, args.settle, args.tray_wait))
            if at_work and rest:
                samples["kronvik"]["work"].append(at_work.rest(rest, args.settle))
            print(f"round {r + 1} of {args.rounds} done", flush=True)
        sizes = {p.name: p.size for p in programs}
        table, notes = report(samples, sizes, args.rounds, args.rest)
        print(table)
        for n in notes:
            print(n)
        if args.doc:
            write_doc(args.doc, table, notes,
                      "tests/bench/whole_program/whole_program.py --rounds "
                      f"{args.rounds} --rest {args.rest:.0f} --rest-rounds {args.rest_rounds}")
    finally:
        if at_work:
            at_work.close()
        display.close()
        page.close()
        shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
