#!/usr/bin/python3
"""Kills the real program with SIGKILL at random moments and checks every restart.

Run inside `dbus-run-session -- xvfb-run -a ...` (ctest does). One local attendance server
(short-lived access tokens, rotated refresh tokens, so that every clock command refreshes and
rewrites session.bin), one display, one tray host and one scripted browser serve the whole
loop. Each round starts the program and kills it during one of:

  sign-in   a click on "Zaloguj się do Kronvik"; the browser approves, the code is exchanged
  start-up  the restored session's first refresh while the page loads
  clock     clock actions from the tray menu, each with its refresh and session.bin write
  write     as sign-in and clock, but the kill comes inside a session.bin write: the program
            is stopped when the write's temporary file appears, and killed if the file is
            still there once it has stopped (otherwise it goes on to the next write)

The kill comes at a random moment, but for write rounds. After every kill the next start must
find session.bin holding the old or the new session: its restore line is "sesja przywrócona"
when the file exists, never one of the damaged-file lines, and the refresh token it presents is
one of the last two the server issued; once a killed run has finished writing a session (and
none ended after it), the start must restore one. It must report the unclean end quoting the
killed run's marker, and no temporary file of an interrupted write may remain once it has
started. At least one kill must land inside a session.bin write: the last rounds are write
rounds while none has. A final start is quit from the tray.

  kill_loop.py --program P --dev-server S --tools tools/demo --out DIR [--kills 500] [--seed N]

Every random choice comes from the seed: --seed, else KILL_LOOP_SEED, else a new one; it is
printed at the start and the end. Exit code 0 when every check held; the figures go to standard
output and DIR/summary.json.
"""
import argparse
import ctypes
import glob
import json
import logging
import os
import random
import re
import select
import signal
import struct
import sys
import threading
import time
import urllib.error

import dbus

APP_DIR = "com.lumetra.kronvik.windows"
EMPLOYEE = "tenant=firma-demo employee_id=Some(101)"
RESTORED = "sesja przywrócona " + EMPLOYEE
NO_SESSION = "brak zapisanej sesji"
DAMAGED = ("session.bin nie da się odczytać", "session.bin nie dało się odszyfrować",
           "session.bin ma nieprawidłową treść")
UNCLEAN = "poprzednie uruchomienie nie zakończyło się poprawnie ({})"
ALIVE = "działa już inna instancja aplikacji ({})"
SIGNED_OUT_PAGE = ("UI: start, zalogowany=false", "UI: błąd kind=session_expired")
BROWSER_OPENED = "logowanie: otwieram przeglądarkę"
CODE_EXCHANGED = "logowanie: wymiana kodu zakończona"
TOKENS_STORED = "tokeny zapisane:"
# Logged only once a save's write has finished: the sign-in's line after its save, and an
# attendance call's answer, whose refresh saved under the session lock before the request went
# out (the access token lives 30 s, so every call refreshes).
SAVE_FINISHED = re.compile(r"\[session\] zalogowano tenant=|\[api\] (?:GET|POST) /\S+ -> \d+")
SAVE_FAILED = "nie można zapisać sesji"
SESSION_ENDED = ("odświeżenie tokenu odrzucone", "sesja wyczyszczona (unieważniona przez serwer)")
TEMP_FILE = re.compile(r"^\.(session\.bin|running\.marker)\.tmp-")
SESSION_TEMP = re.compile(r"^\.session\.bin\.tmp-")
CLOCK_ACTIONS = ("clock_in", "break_start", "break_stop", "clock_out")
ACCESS_TOKEN_LIFETIME = 30  # below the client's 60 s margin: every attendance call refreshes
MAX_DELAY = 1.5       # seconds from the click that starts a sign-in or a clock command
START_UP_DELAY = 0.5  # seconds from the page's start, which reads the status at once
WRITE_ROUND_LIMIT = 20  # seconds a write round waits to land inside a write, then kills
FORCED_WRITE_ROUNDS = 5  # the last rounds are write rounds while no kill has landed inside one

journey = tray_driver = xinput = None  # the demo tools, imported from --tools


class Failure(Exception):
    pass


def say(text):
    print(f"kill-loop: {text}", flush=True)


def wait_until(predicate, timeout):
    # Kills land at random moments: look more often than the demo does.
    return journey.wait_until(predicate, timeout, interval=0.05)


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


class RunLog:
    """What one run appended to the log; the log rotates at 10 MiB, perhaps mid-run."""

    def __init__(self, path):
        self.path = path
        self.rotated = re.sub(r"\.log$", ".1.log", path)
        self.start = file_size(path)

    def text(self):
        current = read_bytes(self.path)
        if len(current) >= self.start:
            data = current[self.start:]
        else:
            data = read_bytes(self.rotated)[self.start:] + current
        return data.decode("utf-8", errors="replace")

    def has(self, *needles):
        text = self.text()
        return any(n in text for n in needles)


def temp_files(folder):
    found = []
    for parent, _, names in os.walk(folder):
        found += [os.path.join(parent, n) for n in names if TEMP_FILE.match(n)]
    return sorted(found)


def session_saved(text, before):
    """Whether session.bin must hold a session after a run with this log: its last session end
    (a deletion) is followed by a save whose write finished; with no end in the run, also when
    one had to before it."""
    end = max(text.rfind(e) for e in SESSION_ENDED)
    tail = text[end + 1:]
    stored = tail.find(TOKENS_STORED)
    if stored >= 0 and SAVE_FINISHED.search(tail, stored):
        return True
    return before and end < 0


def all_stopped(pid):
    """Whether every thread of the process has stopped (or the process is gone)."""
    for stat in glob.glob(f"/proc/{pid}/task/*/stat"):
        try:
            with open(stat) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if state not in "tTZX":
            return False
    return True


class WriteKiller:
    """Kills the armed program inside a session.bin write. The write makes its temporary file
    first and renames it into place last: when the file appears (inotify), the program is
    stopped; if the file is still there once every thread has stopped, the write is under way
    and the program is killed, else it goes on."""

    IN_CREATE = 0x100
    EVENT = struct.Struct("iIII")

    def __init__(self, folder):
        self.folder = folder
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), self.IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), f"inotify on {folder}")
        self.lock = threading.Lock()
        self.proc = None
        self.too_late = 0  # writes that had finished by the time the program stopped
        self.closed = False
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def arm(self, proc):
        with self.lock:
            self.proc = proc

    def disarm(self):
        with self.lock:
            self.proc = None

    def close(self):
        self.closed = True
        self.thread.join()
        os.close(self.fd)

    def _watch(self):
        while not self.closed:
            if not select.select([self.fd], [], [], 0.2)[0]:
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            offset = 0
            while offset < len(data):
                _, _, _, size = self.EVENT.unpack_from(data, offset)
                start = offset + self.EVENT.size
                name = data[start:start + size].rstrip(b"\0").decode(errors="replace")
                offset = start + size
                if SESSION_TEMP.match(name):
                    self._catch(os.path.join(self.folder, name))

    def _catch(self, temp):
        with self.lock:
            proc = self.proc
            if proc is None or proc.poll() is not None:
                return
            os.kill(proc.pid, signal.SIGSTOP)
            stopped = journey.wait_until(lambda: all_stopped(proc.pid), 10, interval=0.0005)
            if stopped and os.path.exists(temp):
                proc.kill()
                self.proc = None
            else:
                self.too_late += 1
                os.kill(proc.pid, signal.SIGCONT)


class Loop:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.failures = []
        self.stats = {"kills": 0,
                      "modes": {"sign-in": 0, "start-up": 0, "clock": 0, "write": 0},
                      "broken_session_files": 0, "leftover_temp_files": 0,
                      "temp_files_left_by_kills": 0, "kills_inside_a_write": 0,
                      "write_rounds_without_a_landing": 0,
                      "saved_sessions_not_restored": 0, "kills_after_browser_opened": 0,
                      "kills_before_code_exchanged": 0, "session_writes_in_killed_runs": 0,
                      "restores": {"restored": 0, "none": 0},
                      "old_token_presented": 0, "new_token_presented": 0,
                      "unclean_end_reported": 0, "marker_pid_reused": 0,
                      "start_to_page_seconds": []}
        program = journey.program_in_own_folder(args.program, os.path.join(args.out, "program"))
        self.j = journey.Journey(program, args.dev_server, os.path.join(args.out, "shots"),
                                 log=say, server_args=[
                                     "--access-token-lifetime", str(ACCESS_TOKEN_LIFETIME),
                                     "--rotate-refresh-tokens"])
        self.data = None
        self.pending_temp = set()   # temporary files the kills left, to be gone after a start
        self.marker = None          # the killed run's marker, which the next start must quote
        self.saved = False          # a killed run finished writing a session none ended since
        self.saved_note = ""        # what showed it, for the failure
        self.write_killer = None

    # --- helpers -----------------------------------------------------------------------

    def fail(self, round_no, text):
        self.failures.append(f"round {round_no}: {text}")
        say(f"FAIL round {round_no}: {text}")

    def refresh_labels(self):
        return [s["label"] for s in self.j.server.secrets() if s["kind"] == "refresh_token"]

    def presented_refresh(self):
        """The refresh token of the run's first refresh grant as the journal labels it."""
        for entry in self.j.server.journal():
            form = dict(entry["form"])
            if entry["path"] == "/ext-oauth/token" and form.get("grant_type") == "refresh_token":
                return form.get("refresh_token")
        return None

    def launch(self):
        if self.j.proc is not None:
            log = RunLog(self.j.log_path)
            self.j.launch()
            return log
        self.j.start()   # server, settings, browser, tray host, then the first start
        self.data = os.path.join(self.j.env["XDG_DATA_HOME"], APP_DIR)
        log = RunLog(self.j.log_path)
        log.start = 0
        return log

    def killer(self):
        if self.write_killer is None:
            self.write_killer = WriteKiller(self.data)
        return self.write_killer

    def kill_later(self, delay):
        proc = self.j.proc
        timer = threading.Timer(delay, lambda: proc.poll() is None and proc.kill())
        timer.start()
        return timer

    def drive_clock(self):
        """Clicks clock actions in the tray until the program is gone."""
        proc, tray = self.j.proc, self.j.tray
        while proc.poll() is None:
            try:
                menu = tray.state()["menu"]
                choices = [a for a in CLOCK_ACTIONS if a in menu]
                if not choices:
                    time.sleep(0.05)
                    continue
                tray.click(self.rng.choice(choices))
            except (dbus.DBusException, tray_driver.TrayError):
                time.sleep(0.05)
                continue
            wait_until(lambda: proc.poll() is not None or self._menu_changed(menu), 10)

    def _menu_changed(self, menu):
        try:
            return self.j.tray.state()["menu"] != menu
        except (dbus.DBusException, tray_driver.TrayError):
            return False

    def click_sign_in(self):
        with xinput.Display() as display:
            geometry = display.wait_window(journey.WINDOW_TITLE, timeout=20)
            if not geometry:
                raise Failure("the main window is not shown")
            x, y, w, _ = geometry
            display.click(x + int(w * journey.SIGN_IN_BUTTON[0]), y + journey.SIGN_IN_BUTTON[1])

    # --- one round ---------------------------------------------------------------------

    def check_start(self, n, log, file_before):
        """The restart's restore line and unclean-end line; returns whether it restored."""
        if not wait_until(lambda: log.has(RESTORED, NO_SESSION, *DAMAGED), 30):
            raise Failure(f"no restore line after 30 s: {log.text()[-1500:]}")
        text = log.text()
        damaged = [d for d in DAMAGED if d in text]
        restored = RESTORED in text
        if damaged:
            self.stats["broken_session_files"] += 1
            self.fail(n, f"session.bin was broken: {damaged}")
        elif file_before and not restored:
            self.stats["broken_session_files"] += 1
            self.fail(n, "session.bin existed but was not restored")
        elif not file_before and restored:
            self.fail(n, "a session was restored without session.bin")
        if self.saved and not restored and not damaged:
            self.stats["saved_sessions_not_restored"] += 1
            self.fail(n, f"no session restored, though {self.saved_note}")
        self.saved = restored
        self.stats["restores"]["restored" if restored else "none"] += 1
        if self.marker is not None:
            if UNCLEAN.format(self.marker) in text:
                self.stats["unclean_end_reported"] += 1
            elif ALIVE.format(self.marker) in text:
                # The killed run's id went to another process within the second before the
                # restart (ids wrap at 32768 here): still reported, as a live instance.
                self.stats["unclean_end_reported"] += 1
                self.stats["marker_pid_reused"] += 1
            else:
                self.fail(n, f"no unclean-end line quoting ({self.marker})")
        return restored

    def check_presented(self, n, expected):
        label = self.presented_refresh()
        if label is None:
            return
        if label not in {f"***:{e}" for e in expected}:
            self.stats["broken_session_files"] += 1
            self.fail(n, f"restart presented {label}; the last refresh tokens are {expected}")
        elif expected and label == f"***:{expected[-1]}":
            self.stats["new_token_presented"] += 1
        else:
            self.stats["old_token_presented"] += 1

    def check_leftovers(self, n):
        # Removed during start-up, not necessarily before the restore: allow a moment.
        still = wait_until(lambda: not (self.pending_temp & set(temp_files(self.data))), 5)
        if not still:
            left = sorted(self.pending_temp & set(temp_files(self.data)))
            self.stats["leftover_temp_files"] += len(left)
            self.fail(n, f"temporary files left after the restart: {left}")
        self.pending_temp.clear()

    def wait_page(self, log, signed_in=False):
        """'in' when the page shows clock actions, 'out' when it shows the sign-in button
        (or only 'in' after a sign-in)."""
        proc, tray = self.j.proc, self.j.tray

        def state():
            if proc.poll() is not None:
                raise Failure(f"the program ended with {proc.returncode}: "
                              f"{self.j.output_text()[-800:]}")
            if not signed_in and log.has(*SIGNED_OUT_PAGE):
                return "out"
            try:
                menu = tray.state()["menu"]
            except (dbus.DBusException, tray_driver.TrayError):
                return None
            return "in" if any(a in menu for a in CLOCK_ACTIONS) else None

        page = wait_until(state, 60)
        if not page:
            raise Failure(f"the page did not settle in 60 s: {log.text()[-1500:]}")
        return page

    def round(self, n):
        session_file = os.path.join(self.data, "session.bin") if self.data else None
        file_before = bool(session_file and os.path.exists(session_file))
        expected = self.refresh_labels()[-2:] if self.j.server else []
        # Signed out, half of the rounds kill during the sign-in and half sign in and kill
        # during the clock commands after it; otherwise signed-out rounds would repeat until
        # a kill happened to come after the sign-in's write.
        if file_before:
            plan = self.rng.choices(["sign-out", "start-up", "clock", "write"], [2, 2, 3, 1])[0]
        else:
            plan = self.rng.choices(["sign-in", "clock", "write"], [2, 2, 1])[0]
        if self.stats["kills_inside_a_write"] == 0 and n > self.args.kills - FORCED_WRITE_ROUNDS:
            plan = "write"
        if plan == "sign-out":
            # The server refuses the restored session's refresh once: the page signs out and
            # this round signs in again.
            self.j.server.control("PUT", "faults/token:refresh_token", {
                "status": 400, "content_type": "application/json", "times": 1,
                "body": '{"error":"invalid_grant","error_description":"revoked"}'})
            plan = "sign-in"
        if self.j.server:
            self.j.server.clear_journal()

        launched = time.monotonic()
        log = self.launch()
        restored = self.check_start(n, log, file_before)
        if plan == "start-up" and restored:
            # The page's first status read refreshes the restored session right after this.
            if not wait_until(lambda: log.has("UI: start, zalogowany="), 60):
                raise Failure(f"the page did not start in 60 s: {log.text()[-1500:]}")
            mode, timer = "start-up", self.kill_later(self.rng.uniform(0, START_UP_DELAY))
        else:
            page = self.wait_page(log)
            self.stats["start_to_page_seconds"].append(time.monotonic() - launched)
            self.check_leftovers(n)
            self.check_presented(n, expected)
            mode = "write" if plan == "write" else "clock"
            if mode == "write":
                self.killer().arm(self.j.proc)
            if page == "out":
                self.click_sign_in()
                if plan in ("clock", "write"):
                    proc = self.j.proc
                    if not wait_until(lambda: proc.poll() is not None or log.has(BROWSER_OPENED),
                                      15):
                        self.click_sign_in()  # still on the signed-out page: safe to repeat
                    if plan == "clock":
                        self.wait_page(log, signed_in=True)
                else:
                    mode = "sign-in"
            if mode == "write":
                timer = self.kill_later(WRITE_ROUND_LIMIT)
            else:
                timer = self.kill_later(self.rng.uniform(0, MAX_DELAY))
            if mode in ("clock", "write"):
                self.drive_clock()
        self.j.proc.wait()
        if mode == "write":
            self.killer().disarm()
            timer.cancel()
        timer.join()
        if mode == "start-up":
            self.check_presented(n, expected)
        self.stats["kills"] += 1
        self.stats["modes"][mode] += 1
        if self.j.proc.returncode != -signal.SIGKILL:
            raise Failure(f"the program ended with {self.j.proc.returncode} before the kill: "
                          f"{self.j.output_text()[-800:]}")
        self.after_kill(n, log, mode)

    def after_kill(self, n, log, mode):
        text = log.text()
        if mode == "sign-in" and BROWSER_OPENED in text:
            self.stats["kills_after_browser_opened"] += 1
            if CODE_EXCHANGED not in text:
                self.stats["kills_before_code_exchanged"] += 1
        self.stats["session_writes_in_killed_runs"] += text.count(TOKENS_STORED)
        saved = session_saved(text, self.saved)
        if saved and not self.saved:
            self.saved_note = (f"killed run {n} finished writing a session "
                               f"({text.count(TOKENS_STORED)} saves logged"
                               + (f", with '{SAVE_FAILED}'" if SAVE_FAILED in text else "") + ")")
        self.saved = saved
        left = set(temp_files(self.data))
        new = left - self.pending_temp
        self.stats["temp_files_left_by_kills"] += len(new)
        inside = any(SESSION_TEMP.match(os.path.basename(t)) for t in new)
        self.stats["kills_inside_a_write"] += inside
        if mode == "write" and not inside:
            self.stats["write_rounds_without_a_landing"] += 1
        self.pending_temp |= left
        marker = read_bytes(os.path.join(self.data, "logs", "running.marker")).decode(
            "utf-8", errors="replace").strip()
        if f"pid={self.j.proc.pid}" not in marker.split():
            self.fail(n, f"the killed run's marker is missing: {marker!r}")
        self.marker = marker
        time.sleep(0.2)  # a request that reached the server before the kill is answered

    def finish(self, n):
        """A last start, checked like the others, then "Zakończ" from the tray."""
        session_file = os.path.join(self.data, "session.bin")
        file_before = os.path.exists(session_file)
        expected = self.refresh_labels()[-2:]
        self.j.server.clear_journal()
        log = self.launch()
        self.check_start(n, log, file_before)
        self.wait_page(log)
        self.check_leftovers(n)
        self.check_presented(n, expected)
        code = self.j.quit()
        if code != 0:
            self.fail(n, f"quit from the tray ended with {code}")
        if "zamknięcie aplikacji" not in log.text():
            self.fail(n, "no exit line after the quit")
        left = temp_files(self.data)
        if left:
            self.stats["leftover_temp_files"] += len(left)
            self.fail(n, f"temporary files after the final quit: {left}")
        if os.path.exists(os.path.join(self.data, "logs", "running.marker")):
            self.fail(n, "the run marker stayed after the quit")

    def run(self):
        started = time.monotonic()
        try:
            for n in range(1, self.args.kills + 1):
                self.round(n)
                if n % 25 == 0 or n == self.args.kills:
                    say(f"{n} kills, {time.monotonic() - started:.0f} s, "
                        f"broken files {self.stats['broken_session_files']}, leftover "
                        f"temporary files {self.stats['leftover_temp_files']}, "
                        f"{len(self.failures)} failures")
            self.finish(self.args.kills + 1)
            if self.stats["kills_inside_a_write"] == 0:
                self.failures.append(
                    f"no kill landed inside a session.bin write ({self.stats['modes']['write']} "
                    f"write rounds)")
                say(f"FAIL: {self.failures[-1]}")
        except (Failure, journey.JourneyError, tray_driver.TrayError, urllib.error.URLError,
                OSError) as e:
            self.failures.append(f"stopped after {self.stats['kills']} kills: {e}")
            say(f"FAIL: {e}")
        finally:
            if self.write_killer:
                self.write_killer.close()
                self.stats["writes_stopped_too_late"] = self.write_killer.too_late
            self.j.close()
        self.stats["seconds"] = round(time.monotonic() - started, 1)
        waits = sorted(self.stats.pop("start_to_page_seconds"))
        if waits:
            self.stats["start_to_page_seconds_median"] = round(waits[len(waits) // 2], 2)
        self.stats["seed"] = self.args.seed
        self.stats["failures"] = self.failures
        with open(os.path.join(self.args.out, "summary.json"), "w") as f:
            json.dump(self.stats, f, indent=2, ensure_ascii=False)
            f.write("\n")
        print(json.dumps(self.stats, indent=2, ensure_ascii=False))
        say(f"{len(self.failures)} failures; seed {self.args.seed}")
        return 0 if not self.failures else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--dev-server", required=True)
    parser.add_argument("--tools", required=True, help="folder of the demo tools")
    parser.add_argument("--out", required=True)
    parser.add_argument("--kills", type=int, default=500)
    parser.add_argument("--seed", type=int, default=None,
                        help="default: KILL_LOOP_SEED, else a new one")
    args = parser.parse_args()
    if args.seed is None:
        from_env = os.environ.get("KILL_LOOP_SEED", "")
        args.seed = int(from_env) if from_env else random.SystemRandom().randrange(1, 2 ** 31)
    os.makedirs(args.out, exist_ok=True)
    sys.path.insert(0, args.tools)
    global journey, tray_driver, xinput
    import journey
    import tray_driver
    import xinput
    # A call to an item that has just been killed is expected; dbus-python would log each.
    logging.getLogger("dbus.proxies").setLevel(logging.CRITICAL)
    # A stop from outside still stops the children and puts the settings back.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    say(f"{args.kills} kills, seed {args.seed} (the same choices again: --seed {args.seed} "
        f"or KILL_LOOP_SEED={args.seed})")
    return Loop(args).run()


if __name__ == "__main__":
    sys.exit(main())
