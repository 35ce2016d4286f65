#!/usr/bin/python3
"""The real GTK shell under Xvfb on a private session bus.

Run inside `dbus-run-session -- xvfb-run -a ...` (ctest does). A fake notification
server (python3-dbusmock's notification_daemon template) records the toasts; the test
host prints what happens as JSON lines and takes control lines on standard input.
"""
import argparse
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from proc_tree import process_tree  # noqa: E402

ARGS = None
HINT_TITLE = "Kronvik działa dalej w zasobniku"


class Host:
    """One running test host: its output lines, and control lines to it."""

    def __init__(self, binary, env, stderr=None):
        self.proc = subprocess.Popen(
            [binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env,
            text=True, encoding="utf-8", bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                self.lines.put(json.loads(raw))
            except json.JSONDecodeError:
                pass

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_for(self, predicate, timeout=120.0, what="line"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if predicate(line):
                return line
        raise AssertionError(f"no {what} within {timeout} s; last lines: {self.seen[-8:]}")

    def page(self, what, timeout=120.0, **match):
        return self.wait_for(
            lambda l: l.get("event") == "page" and l.get("what") == what
            and all(l.get(k) == v for k, v in match.items()),
            timeout, what=f"page report {what}")

    def control(self, line):
        verb = line.split(" ", 1)[0]
        self.send(line)
        return self.wait_for(lambda l: l.get("event") == "done" and l.get("verb") == verb,
                             what=f"done {verb}")

    def state(self):
        self.send("state")
        return self.wait_for(lambda l: l.get("event") == "state", what="state")

    def state_until(self, predicate, timeout=30.0):
        """Window events are asynchronous: asks again until the state fits."""
        deadline = time.monotonic() + timeout
        state = self.state()
        while not predicate(state) and time.monotonic() < deadline:
            time.sleep(0.1)
            state = self.state()
        return state


def web_process(root):
    pids = [pid for pid, comm in process_tree(root) if comm.startswith("WebKitWebProces")]
    return pids[0] if pids else None


class GtkShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kronvik-gui-shell-")
        cls.out = ARGS.out
        os.makedirs(cls.out, exist_ok=True)
        cls.notifier = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bus = dbus.SessionBus()
        deadline = time.monotonic() + 60
        while not bus.name_has_owner("org.freedesktop.Notifications"):
            if time.monotonic() > deadline:
                raise RuntimeError("the fake notification server did not start")
            time.sleep(0.1)
        cls.mock = dbus.Interface(bus.get_object("org.freedesktop.Notifications",
                                                 "/org/freedesktop/Notifications"),
                                  "org.freedesktop.DBus.Mock")
        cls.env = dict(os.environ, XDG_DATA_HOME=os.path.join(cls.tmp, "data"),
                       KRONVIK_TEST_LOGS=os.path.join(cls.tmp, "logs"))
        # Everything the host (and its web process) prints on standard error, for the end.
        cls.stderr_path = os.path.join(cls.tmp, "host-stderr.txt")
        cls.stderr_file = open(cls.stderr_path, "wb")
        cls.host = Host(ARGS.host, cls.env, stderr=cls.stderr_file)
        cls.setup_line = cls.host.wait_for(lambda l: l.get("event") == "setup", what="setup")
        cls.host.page("ready")

    @classmethod
    def tearDownClass(cls):
        if cls.host.proc.poll() is None:
            cls.host.send("quit")
            try:
                cls.host.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                cls.host.proc.kill()
        cls.notifier.terminate()
        cls.notifier.wait()
        cls.stderr_file.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def log_text(self):
        path = os.path.join(self.tmp, "logs", "kronvik-1_0_0.log")
        with open(path, encoding="utf-8") as f:
            return f.read()

    def wait_log(self, text, timeout=60.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log_text().count(text) >= count:
                return
            time.sleep(0.1)
        self.fail(f"log has not {count} x {text!r}:\n{self.log_text()[-3000:]}")

    def stderr_text(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def notifications(self):
        return [(str(c[2][3]), str(c[2][4])) for c in self.mock.GetCalls() if c[1] == "Notify"]

    # Named in order: they share one running host.

    def test_1_window_is_created_hidden_with_fixed_size(self):
        self.assertTrue(self.setup_line["has_window"])
        self.assertFalse(self.setup_line["visible"])
        self.assertEqual(self.setup_line["icon"], 32)
        state = self.host.state()
        self.assertFalse(state["visible"])
        self.host.control("show")
        state = self.host.state()
        self.assertTrue(state["visible"])
        self.assertEqual((state["content_width"], state["content_height"]), (420, 420))
        self.assertFalse(state["resizable"])
        self.assertEqual(state["title"], "Kronvik")
        # Centred on the screen.
        self.assertLessEqual(abs(state["x"] - (state["screen_width"] - state["window_width"]) // 2), 2)
        self.assertLessEqual(abs(state["y"] - (state["screen_height"] - state["window_height"]) // 2), 2)
        time.sleep(0.5)
        subprocess.run(["/usr/bin/import", "-window", "root", os.path.join(self.out, "window.png")],
                       check=False)

    def test_2_page_served_under_policy_and_bridge_answers(self):
        reports = {l["what"]: l for l in self.host.seen if l.get("event") == "page"}
        loaded = reports["loaded"]
        self.assertEqual(loaded["path"], "/index.html")
        self.assertFalse(loaded["inline_ran"], "the inline script ran despite the policy")
        self.assertEqual(loaded["color"], "rgb(29, 78, 216)")  # the style sheet was served
        self.assertEqual(reports["echo"]["value"], {"text": "zażółć gęślą jaźń", "n": 7})
        self.assertEqual(reports["fail"]["error"],
                         {"code": "NOT_ALLOWED", "kind": "api", "message": "Brak uprawnień."})
        self.assertEqual(reports["unknown"]["error"], "Command no_such_command not found")
        self.assertEqual(reports["version"]["value"], "1.0.0")
        self.assertIn("value", reports["log"])
        self.wait_log("[ui] UI: fixture gotowa")

    def test_3_event_reaches_the_page(self):
        self.host.control('emit tray-action "clock_in"')
        event = self.host.page("event", name="tray-action")
        self.assertEqual(event["payload"], "clock_in")
        self.host.control('emit auto-clock-in-retry {"attempt":1,"attempts":10,"delay_secs":null}')
        event = self.host.page("event", name="auto-clock-in-retry")
        self.assertEqual(event["payload"], {"attempt": 1, "attempts": 10, "delay_secs": None})

    def test_4_close_hides_and_hints_once(self):
        self.mock.ClearCalls()
        marker = os.path.join(self.setup_line["data_dir"], "tray-hint-shown")
        self.assertFalse(os.path.exists(marker))
        self.host.control("close")
        self.assertFalse(self.host.state_until(lambda s: not s["visible"])["visible"])
        self.assertTrue(os.path.exists(marker))
        self.host.control("show")
        self.assertTrue(self.host.state_until(lambda s: s["visible"])["visible"])
        self.host.control("close")
        self.assertFalse(self.host.state_until(lambda s: not s["visible"])["visible"])
        self.assertEqual([title for title, _ in self.notifications()], [HINT_TITLE])
        self.assertEqual(self.log_text().count("okno schowane do zasobnika"), 2)

    def test_4a_library_warning_goes_to_the_log_not_standard_error(self):
        warning = ("Gtk: Attempting to add a widget with type GtkLabel to a container of type "
                   "GtkBox, but the widget is already inside a container of type GtkBox")
        self.host.control("gtk-warning")
        self.wait_log(warning)
        lines = [l for l in self.log_text().splitlines() if "Attempting to add a widget" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^\S+ WARN  \[gtk\] " + re.escape(warning))
        # The host logs at Debug; a library's debug record stays out all the same.
        self.assertNotIn("debug record of the windowing layer", self.log_text())
        self.assertEqual(self.stderr_text(), "")

    def test_5_notification_body_is_escaped(self):
        self.mock.ClearCalls()
        self.host.control("notify Rozpoczęto pracę")
        self.assertEqual(self.notifications(), [
            ("Rozpoczęto pracę", "Treść &lt;b&gt;pogrubiona&lt;/b&gt; &amp; więcej")])

    def test_6_foreign_navigation_is_refused_unknown_path_gets_the_page(self):
        self.host.control("navigate https://example.invalid/steal")
        self.wait_log("nawigacja odrzucona: https://example.invalid/steal")
        self.assertEqual(self.host.state()["uri"], "kronvik://localhost/index.html")
        self.host.control("navigate kronvik://localhost/nowhere/at/all")
        loaded = self.host.page("loaded", path="/nowhere/at/all")
        self.assertFalse(loaded["inline_ran"])
        self.host.page("ready")

    def test_7_second_start_forwards_arguments_and_ends(self):
        started = time.monotonic()
        second = subprocess.run([ARGS.host, "--autostart", "a b"], env=self.env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        elapsed = time.monotonic() - started
        self.assertEqual(second.returncode, 0)
        forwarded = self.host.wait_for(lambda l: l.get("event") == "second-instance",
                                       what="second-instance")
        self.assertEqual(forwarded["args"][1:], ["--autostart", "a b"])
        self.wait_log("okno pokazane: ponowne uruchomienie aplikacji")
        print(f"\nsecond start: {elapsed * 1000:.0f} ms", file=sys.stderr)
        with open(os.path.join(self.out, "second-start-ms.txt"), "w") as f:
            f.write(f"{elapsed * 1000:.0f}\n")

    def test_8_crashed_renderer_is_reloaded_three_times(self):
        exhausted = "WebView2: wyczerpany limit 3 przeładowań – potrzebny restart aplikacji"
        crash_line = "WebView2: awaria procesu kind=render_process_exited reason=crashed"
        for n in range(1, 5):
            pid = None
            deadline = time.monotonic() + 60
            while pid is None and time.monotonic() < deadline:
                pid = web_process(self.host.proc.pid)
                time.sleep(0.1)
            self.assertIsNotNone(pid, "no web process found")
            os.kill(pid, signal.SIGKILL)
            self.wait_log(crash_line, count=n)
            if n <= 3:
                self.wait_log("WebView2: przeładowuję stronę po awarii renderera", count=n)
                self.host.page("ready")
        self.wait_log(exhausted)
        self.assertEqual(self.log_text().count("przeładowuję stronę"), 3)

    def test_8a_tray_icon_and_menu_reach_the_program(self):
        bus = dbus.SessionBus()
        prefix = f"org.kde.StatusNotifierItem-{self.host.proc.pid}-"
        names = [n for n in bus.list_names() if str(n).startswith(prefix)]
        self.assertEqual(len(names), 1, bus.list_names())
        item = bus.get_object(names[0], "/StatusNotifierItem")
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        self.assertEqual(str(props.Get("org.kde.StatusNotifierItem", "ToolTip")[2]), "Kronvik")
        pixmaps = props.Get("org.kde.StatusNotifierItem", "IconPixmap")
        self.assertEqual([(int(w), int(h)) for w, h, _ in pixmaps], [(32, 32)])

        self.host.control("close")
        self.host.state_until(lambda s: not s["visible"])
        dbus.Interface(item, "org.kde.StatusNotifierItem").Activate(0, 0)
        self.assertTrue(self.host.wait_for(lambda l: l.get("event") == "tray-icon")["left_click_release"])
        self.assertTrue(self.host.state_until(lambda s: s["visible"])["visible"])
        self.wait_log("okno pokazane: kliknięcie ikony w zasobniku")

        # An update from a worker thread is carried out on the main loop.
        self.host.control("tray Kronvik – w pracy od 08:00 (1 h 5 min)")
        self.assertEqual(str(props.Get("org.kde.StatusNotifierItem", "ToolTip")[2]),
                         "Kronvik – w pracy od 08:00 (1 h 5 min)")
        menu = dbus.Interface(bus.get_object(names[0], "/MenuBar"), "com.canonical.dbusmenu")
        _, (_, _, children) = menu.GetLayout(0, -1, [])
        labels = {str(c[1].get("label", "")): int(c[0]) for c in children}
        self.assertIn("Przerwa", labels)
        menu.Event(labels["Otwórz Kronvik"], "clicked", dbus.Int32(0, variant_level=1), 0)
        self.assertEqual(self.host.wait_for(lambda l: l.get("event") == "tray-menu")["id"], "open")
        self.wait_log("okno pokazane: menu „Otwórz Kronvik”")

    def test_9_quit_runs_the_exit_event(self):
        self.host.control("quit")
        self.host.wait_for(lambda l: l.get("event") == "exit", what="exit")
        self.assertEqual(self.host.proc.wait(timeout=10), 0)
        # A whole run, crashes of the web process included, leaves standard error empty.
        self.assertEqual(self.stderr_text(), "")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
