#!/usr/bin/python3
"""The program's start on a display (run inside `dbus-run-session -- xvfb-run -a`): the
kinds of start and the window, the setup step's log in order, an unclean end and a clean
exit from the tray menu, a second start, and the configuration message as a dialog."""
import argparse
import os
import re
import signal
import subprocess
import sys
import time
import unittest

from startup_support import APP_ID, LOG_NAME, STARTED, Sandbox, quit_from_tray, wait_until

ARGS = None


def window_state(title="Kronvik"):
    """'IsViewable', 'IsUnMapped', ... of the first top-level window with this title and the
    program's size, or None when there is none."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "' + re.escape(title) + r'": .* 420x420\+', line)
        if m:
            info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True,
                                  text=True).stdout
            state = re.search(r"Map State: (\w+)", info)
            return state.group(1) if state else None
    return None


class StartupOnDisplay(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(ARGS.program, ARGS.work, display=True)
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.box.cleanup()

    def start(self, args=(), cwd=None):
        proc = self.box.start(args, cwd=cwd)
        self.procs.append(proc)
        return proc

    def screenshot(self, name):
        os.makedirs(ARGS.out, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(ARGS.out, name + ".png")],
                       capture_output=True)

    def quit(self, proc):
        quit_from_tray(proc.pid)
        self.assertEqual(proc.wait(timeout=20), 0)

    def test_kinds_of_start_show_or_hide_the_window(self):
        shown = "okno pokazane: start aplikacji"
        cases = [
            ("by the employee", [], None, shown, None),
            ("with the session", ["--autostart"], ["--autostart"], shown,
             "uruchomienie z autostartu Windows, clock-in=false"),
            ("with the session, clock-in on", ["--autostart", "--clock-in"],
             ["--autostart", "--clock-in"], shown,
             "uruchomienie z autostartu Windows, clock-in=true"),
            ("unlock, clock-in on", ["--unlock"], ["--autostart", "--clock-in"],
             "okno pokazane: start po odblokowaniu z clock-inem",
             r"uruchomienie po odblokowaniu sesji \(Harmonogram zadań\), clock-in=true"),
            ("unlock, clock-in off", ["--unlock"], ["--autostart"], None,
             r"uruchomienie po odblokowaniu sesji \(Harmonogram zadań\), clock-in=false"),
        ]
        for name, args, entry, window_line, switch_line in cases:
            with self.subTest(name):
                self.box.autostart_entry(entry)
                since = len(self.box.log_lines())
                proc = self.start(args)
                self.box.wait_log(STARTED, since)
                messages = [m for _, _, m in self.box.messages(since)]
                shown_lines = [m for m in messages if m.startswith("okno pokazane")]
                self.assertEqual(shown_lines, [window_line] if window_line else [])
                switch = [m for m in messages if m.startswith("uruchomienie ")
                          and not m.startswith("uruchomienie: ")]
                if switch_line:
                    self.assertEqual(len(switch), 1, messages)
                    self.assertRegex(switch[0], "^" + switch_line + "$")
                else:
                    self.assertEqual(switch, [])
                if window_line:
                    self.assertTrue(wait_until(lambda: window_state() == "IsViewable"),
                                    window_state())
                else:
                    time.sleep(1.0)
                    self.assertNotEqual(window_state(), "IsViewable")
                self.screenshot("start-" + name.replace(" ", "-").replace(",", ""))
                self.quit(proc)

    def test_setup_step_logs_in_its_order(self):
        self.box.write("version.txt", "0.9.0")
        self.box.write("tray-hint-shown", "")
        self.box.write("logs/running.marker", "run=0badf00d start=2025-01-01T08:00:00.000+01:00 pid=0")
        self.box.settings('{"Logging": {"LogLevel": {"Default": "Debug"}}}')
        proc = self.start(["--autostart"])
        self.box.wait_log(STARTED)
        self.quit(proc)
        main_thread = [
            ("INFO", "kronvik_windows", r"===== start Kronvik =====$"),
            ("INFO", "kronvik_windows", r"aplikacja: Kronvik-Windows 1\.0\.0 \((debug|release), \w+\)$"),
            ("INFO", "kronvik_windows", r"system: .+ \(kernel .+\)$"),
            ("INFO", "kronvik_windows", r"webview: \d+\.\d+\.\d+$"),
            ("INFO", "kronvik_windows", r"uruchomienie: run=(?P<run>[0-9a-f]{8}) pid=%d$" % proc.pid),
            ("INFO", "kronvik_windows", r"serwer: base_url=https://kronvik\.example\.com client_id=windows-app scopes=chrome-ext redirect_port=0 redirect_path=/callback$"),
            ("INFO", "kronvik_windows", r"ustawienia: appsettings\.json obecny$"),
            ("INFO", "kronvik_windows", r"poziom logu: DEBUG$"),
            ("INFO", "kronvik_windows", r"poprzednia wersja nie zakończyła się sama \(run=0badf00d start=2025-01-01T08:00:00\.000\+01:00 pid=0\) – zwykle zamyka ją instalator aktualizacji$"),
            ("INFO", "upgrade", r"pierwsze uruchomienie wersji 1\.0\.0 \(poprzednia: 0\.9\.0\) – usunięto dane poprzedniej wersji \(logi i sesja zostają\)$"),
            ("INFO", "kronvik_windows", r"autostart przy starcie: włączony=false clock-in=false$"),
            ("INFO", "session", r"brak zapisanej sesji$"),
            ("INFO", "kronvik_windows", r"uruchomienie z autostartu Windows, clock-in=false$"),
            (None, None, r"okno pokazane: start aplikacji$"),
            ("INFO", "kronvik_windows", r"zamknięcie aplikacji$"),
        ]
        records = self.box.messages()
        position = 0
        for level, target, pattern in main_thread:
            while position < len(records) and not re.match(pattern, records[position][2]):
                position += 1
            self.assertLess(position, len(records), f"/{pattern}/ not found in order:\n" +
                            "\n".join(" ".join(r) for r in records))
            if level:
                self.assertEqual(records[position][:2], (level, target), records[position][2])
            position += 1
        self.assertFalse(os.path.exists(self.box.data_dir + "/tray-hint-shown"))
        self.assertFalse(os.path.exists(self.box.marker_path), "deleted at the exit")

    def test_unclean_end_is_reported_and_a_clean_exit_is_not(self):
        first = self.start()
        self.box.wait_log(STARTED)
        marker = self.box.read(self.box.marker_path)
        self.assertRegex(marker, r"^run=[0-9a-f]{8} start=\S+ pid=%d$" % first.pid)
        first.send_signal(signal.SIGKILL)
        first.wait()

        since = len(self.box.log_lines())
        second = self.start()
        self.box.wait_log(STARTED, since)
        self.assertIn(("WARN", "kronvik_windows",
                       f"poprzednie uruchomienie nie zakończyło się poprawnie ({marker}) – awaria, "
                       "zabicie procesu, utrata zasilania albo wyłączenie Windows przy otwartej "
                       "aplikacji; szczegóły w liniach tego uruchomienia"),
                      self.box.messages(since))
        self.assertIn(f"pid={second.pid}", self.box.read(self.box.marker_path))
        self.quit(second)
        self.assertFalse(os.path.exists(self.box.marker_path))

        since = len(self.box.log_lines())
        third = self.start()
        self.box.wait_log(STARTED, since)
        self.assertEqual([m for m in self.box.messages(since) if "poprzedni" in m[2]], [])
        self.quit(third)

    def test_relative_data_home_puts_every_file_in_one_folder(self):
        # A relative XDG_DATA_HOME counts as unset for the log, version.txt and the marker and
        # for the shell's session.bin alike: all of them go under HOME, none under the
        # working folder, where the variable would point. A left-over temporary file of a
        # killed run's session write goes at the start.
        self.box.env["XDG_DATA_HOME"] = "relative/share"
        self.box.data_home = os.path.join(self.box.home, ".local", "share")
        cwd = os.path.join(self.box.root, "cwd")
        decoy = os.path.join(cwd, "relative", "share", APP_ID, "session.bin")
        os.makedirs(os.path.dirname(decoy))
        with open(decoy, "w") as f:
            f.write("not this one")
        session = self.box.write("session.bin", "not a sealed session")
        leftover = self.box.write(".session.bin.tmp-Ab12Cd", "half written by a killed run")

        proc = self.start(cwd=cwd)
        self.box.wait_log(STARTED)
        self.assertRegex(self.box.read(self.box.marker_path), r" pid=%d$" % proc.pid)
        store = [m for _, target, m in self.box.messages() if target == "store"]
        self.assertEqual(len(store), 1, self.box.messages())
        self.assertRegex(store[0], r"^session\.bin .* – usuwam$")
        self.assertFalse(os.path.exists(session), "the shell read the folder of the log")
        self.assertFalse(os.path.exists(leftover))
        self.quit(proc)

        ours = {LOG_NAME, "version.txt", "running.marker", "session.bin"}
        found = sorted(os.path.relpath(os.path.join(d, n), self.box.root)
                       for d, _, names in os.walk(self.box.root) for n in names if n in ours)
        folder = os.path.relpath(self.box.data_dir, self.box.root)
        self.assertEqual(found, sorted([os.path.join(folder, "version.txt"),
                                        os.path.join(folder, "logs", LOG_NAME),
                                        os.path.relpath(decoy, self.box.root)]))
        self.assertEqual(self.box.read(decoy), "not this one")
        # Nor do the libraries (WebKitGTK keeps its own data under GLib's data folder).
        under_cwd = [os.path.relpath(os.path.join(d, n), cwd)
                     for d, _, names in os.walk(cwd) for n in names]
        self.assertEqual(under_cwd, [os.path.relpath(decoy, cwd)])

    def test_second_start_hands_over_and_ends(self):
        running = self.start()
        self.box.wait_log(STARTED)
        since = len(self.box.log_lines())
        unlock = self.box.run(["--unlock"], timeout=30)
        self.assertEqual(unlock.returncode, 0)
        # The loader names every library it opens: the hand-over needs GIO, not the program.
        by_hand = self.box.run([], timeout=30, env={"LD_DEBUG": "files"})
        self.assertEqual(by_hand.returncode, 0)
        opened = by_hand.stderr.decode(errors="replace")
        self.assertIn("libgio-2.0.so", opened)
        self.assertNotIn("libkronvik-program.so", opened)
        self.assertNotIn("libwebkit2gtk", opened)
        self.box.wait_log(r"^okno pokazane: ponowne uruchomienie aplikacji", since)
        shown = [m for _, _, m in self.box.messages(since) if m.startswith("okno pokazane")]
        self.assertEqual(len(shown), 1, "the unlock start only logs at Debug")
        # The page's own lines may still arrive from the first start; the program's come first.
        own = [m for _, _, m in self.box.messages(since) if not m.startswith("UI: ")]
        self.assertEqual(own[0][:13], "okno pokazane")
        self.quit(running)

    def test_two_starts_at_the_same_moment_give_one_program(self):
        # The session's start entry and a click after a version change: the second start waits
        # for the first one's clean-up and run marker, then hands over.
        self.box.write("version.txt", "0.9.0")
        self.box.write("tray-hint-shown", "")
        starts = [self.start(["--autostart"]), self.start()]
        self.box.wait_log(STARTED)
        self.assertTrue(wait_until(lambda: any(p.poll() is not None for p in starts), 60),
                        "both still run")
        ended = [p for p in starts if p.poll() is not None]
        running = [p for p in starts if p.poll() is None]
        self.assertEqual((len(ended), len(running)), (1, 1))
        self.assertEqual(ended[0].returncode, 0)
        self.box.wait_log(r"^okno pokazane: ponowne uruchomienie aplikacji")
        messages = self.box.messages()
        self.assertEqual([m for m in messages if m[1] == "upgrade"], [
            ("INFO", "upgrade", "pierwsze uruchomienie wersji 1.0.0 (poprzednia: 0.9.0) – "
             "usunięto dane poprzedniej wersji (logi i sesja zostają)")])
        self.assertEqual(len([m for m in messages if m[2] == "===== start Kronvik ====="]), 1)
        self.assertEqual(self.box.read(os.path.join(self.box.data_dir, "version.txt")), "1.0.0")
        self.assertRegex(self.box.read(self.box.marker_path), r" pid=%d$" % running[0].pid)
        self.quit(running[0])

    def test_second_start_hands_over_whatever_its_startup_id(self):
        # A start-up notification id that is not UTF-8 is dropped, as GTK drops it; before,
        # it reached GLib's string check, whose critical ends the start under fatal-criticals.
        running = self.start()
        self.box.wait_log(STARTED)
        for name, startup_id in [("valid", "kronvik-test-1_TIME0"),
                                 ("not UTF-8", os.fsdecode(b"kronvik-\xff\xfe_TIME0"))]:
            with self.subTest(name):
                since = len(self.box.log_lines())
                second = self.box.run([], timeout=30, env={"DESKTOP_STARTUP_ID": startup_id,
                                                           "G_DEBUG": "fatal-criticals"})
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertNotIn(b"CRITICAL", second.stderr)
                self.box.wait_log(r"^okno pokazane: ponowne uruchomienie aplikacji", since)
                self.assertIsNone(running.poll())
        self.quit(running)

    def test_bad_configuration_is_a_dialog_and_nothing_starts(self):
        self.box.write("version.txt", "0.9.0")
        self.box.write("stale", "x")
        self.box.settings('{"OAuth": {"RedirectPath": "callback"}}')
        proc = self.start()
        dialog = lambda: "Kronvik" in subprocess.run(
            ["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        self.assertTrue(wait_until(dialog), "no dialog window")
        time.sleep(0.5)
        self.screenshot("configuration-error")
        self.assertIsNone(proc.poll(), "waits for the employee")
        self.assertEqual(window_state(), None, "no main window")
        self.assertEqual(sorted(os.listdir(self.box.data_dir)),
                         [".start.lock", "logs", "version.txt"])
        message = ("ERROR", "kronvik_windows",
                   "Błąd konfiguracji: RedirectPath musi zaczynać się od '/'.")
        self.assertEqual(self.box.messages(), [message])
        self.assertFalse(os.path.exists(self.box.marker_path))
        # A start while the message is open shows its own: the start lock is not held there.
        again = self.start()
        self.assertTrue(wait_until(lambda: self.box.messages() == [message] * 2, timeout=30),
                        self.box.messages())
        self.assertIsNone(again.poll(), "waits for the employee")
        for waiting in (proc, again):
            waiting.kill()
            waiting.wait()

        # Repaired: the clean-up is not reported again.
        self.box.settings(None)
        started = self.start()
        self.box.wait_log(STARTED)
        self.assertEqual([m for m in self.box.messages() if m[1] == "upgrade"], [])
        self.quit(started)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
