#!/usr/bin/python3
"""The program's start without a display: a bad configuration, the clean-up of the data
folder after a version change, a start without a usable data-folder variable, and the start
lock."""
import argparse
import fcntl
import glob
import os
import shutil
import subprocess
import sys
import time
import unittest

from startup_support import Sandbox

ARGS = None


OLD_LOG = "2025-01-01T08:00:00.000+01:00 INFO  [kronvik_windows] ===== start Kronvik =====\n"


class StartupWithoutDisplay(unittest.TestCase):
    def sandbox(self):
        box = Sandbox(ARGS.program, ARGS.work)
        self.addCleanup(box.cleanup)
        return box

    def test_bad_configuration_is_shown_logged_and_ends_with_0(self):
        cases = [
            ("not JSON", "{", "Błąd konfiguracji: Nieprawidłowy "),
            ("byte-order mark", b"\xef\xbb\xbf{}", "Błąd konfiguracji: Nieprawidłowy "),
            ("plain http", '{"OAuth": {"BaseUrl": "http://kronvik.example.com"}}',
             "Błąd konfiguracji: BaseUrl musi być adresem https://."),
            ("empty client id", '{"OAuth": {"ClientId": "  "}}', "Błąd konfiguracji: Brak ClientId."),
            ("key given twice", '{"OAuth": {}, "OAuth": {}}', "Błąd konfiguracji: Nieprawidłowy "),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                box = self.sandbox()
                box.settings(text)
                done = box.run()
                self.assertEqual(done.returncode, 0, done.stderr)
                stderr = done.stderr.decode("utf-8")
                self.assertTrue(stderr.startswith("Kronvik: " + message), stderr)
                self.assertEqual(stderr.count("\n"), 1, "one line, nothing else: " + stderr)
                records = box.messages()
                self.assertEqual(len(records), 1, box.log_lines())
                self.assertEqual(records[0][:2], ("ERROR", "kronvik_windows"))
                self.assertTrue(records[0][2].startswith(message), records[0])
                # Nothing later started: no marker, no start line.
                self.assertFalse(os.path.exists(box.marker_path))

    def test_version_change_cleans_the_folder_even_when_the_configuration_is_bad(self):
        box = self.sandbox()
        outside = os.path.join(box.root, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "keep.txt"), "w") as f:
            f.write("not ours")
        box.write("version.txt", "0.9.0")
        box.write("session.bin", "sealed")
        box.write("logs/" + "kronvik-1_0_0.log", OLD_LOG)
        box.write("logs/running.marker", "run=0badf00d start=x pid=0")
        box.write("tray-hint-shown", "")
        box.write("Logs/other.log", "stale")
        box.write("EBWebView/Default/Cache/data", "stale")
        os.symlink(outside, os.path.join(box.data_dir, "link-out"))
        os.symlink(os.path.join(outside, "keep.txt"), os.path.join(box.data_dir, "file-link"))
        box.settings("{")

        done = box.run()

        self.assertEqual(done.returncode, 0)
        # The start lock stays too: a start waiting for it holds it open.
        self.assertEqual(sorted(os.listdir(box.data_dir)),
                         [".start.lock", "logs", "session.bin", "version.txt"])
        expected = {
            "version.txt": "1.0.0",
            "session.bin": "sealed",
            "logs/running.marker": "run=0badf00d start=x pid=0",
        }
        for relative, content in expected.items():
            self.assertEqual(box.read(os.path.join(box.data_dir, relative)), content, relative)
        self.assertTrue(box.read(box.log_path).startswith(OLD_LOG), "the log history stays")
        self.assertEqual(os.listdir(outside), ["keep.txt"], "links went, not their targets")

    def test_without_a_usable_data_folder_variable_nothing_is_written(self):
        for name, data_home, home in [("relative XDG_DATA_HOME, no HOME", "relative/share", None),
                                      ("empty XDG_DATA_HOME, relative HOME", "", "home")]:
            with self.subTest(name):
                box = self.sandbox()
                box.env["XDG_DATA_HOME"] = data_home
                if home is None:
                    box.env.pop("HOME")
                else:
                    box.env["HOME"] = home
                box.settings('{"OAuth": {"BaseUrl": "ftp://x"}}')
                cwd = os.path.join(box.root, "cwd")
                os.makedirs(cwd)
                done = subprocess.run([box.program], env=box.env, cwd=cwd, capture_output=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 0)
                self.assertIn("Kronvik: Błąd konfiguracji: BaseUrl musi być adresem https://.",
                              done.stderr.decode("utf-8"))
                written = [p for p in glob.glob(box.root + "/**", recursive=True)
                           if os.path.isfile(p) and not p.startswith(box.prefix)]
                self.assertEqual(written, [], "no log file, no version.txt anywhere")

    def test_a_start_waits_while_another_start_cleans_up(self):
        # Another start at the same moment holds the start lock while it cleans up and writes
        # version.txt through a temporary file: this start's removal of killed runs' leftovers
        # must wait, not take that fresh file away.
        box = self.sandbox()
        box.settings("{")
        fresh = box.write(".version.txt.tmp-Ab12Cd", "1.0.0")
        with open(os.path.join(box.data_dir, ".start.lock"), "a") as other_start:
            fcntl.flock(other_start, fcntl.LOCK_EX)
            proc = subprocess.Popen([box.program], env=box.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            self.addCleanup(proc.kill)
            # Well inside the bound of the wait; a start with a bad configuration that did not
            # wait ends in a fraction of that.
            time.sleep(2)
            self.assertIsNone(proc.poll(), "the start did not wait for the other start; "
                              f"its temporary file is {'kept' if os.path.exists(fresh) else 'gone'}")
            self.assertTrue(os.path.exists(fresh))
        # The other start is done: this one goes on (and, with no run marker, removes the file).
        _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertTrue(stderr.decode("utf-8").startswith("Kronvik: Błąd konfiguracji: "), stderr)
        self.assertFalse(os.path.exists(fresh))
        self.assertEqual([m[0] for m in box.messages()], ["ERROR"], "no Warn: it got the lock")

    def test_a_start_held_up_by_a_stuck_start_goes_on_after_the_bound(self):
        # A first start stopped (or hung) while it holds the start lock keeps it for good. A
        # click on the program must still do something: after a few seconds the start goes on
        # without the lock, says so once in the log, and here shows its configuration message.
        box = self.sandbox()
        box.settings("{")
        lock_path = os.path.join(box.data_dir, ".start.lock")
        os.makedirs(box.data_dir)
        with open(lock_path, "a") as stuck_start:
            fcntl.flock(stuck_start, fcntl.LOCK_EX)
            began = time.monotonic()
            try:
                done = box.run(timeout=60)
            except subprocess.TimeoutExpired:
                self.fail("the start still waits for the stuck start after 60 s")
            waited = time.monotonic() - began
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stderr.decode("utf-8").startswith("Kronvik: Błąd konfiguracji: "))
        self.assertGreaterEqual(waited, 5, "it did wait for the other start first")
        records = box.messages()
        self.assertEqual([r[0] for r in records], ["WARN", "ERROR"], box.log_lines())
        self.assertEqual(records[0][2], f"blokada startu {lock_path} jest zajęta od 5 s – "
                         "start idzie dalej bez niej")

    def test_the_launcher_loads_only_the_module_of_its_own_installation(self):
        # A bad configuration makes the program end at once with its message: proof that the
        # module ran. A copy of the launcher elsewhere must not fall back to the build's module.
        box = self.sandbox()
        box.settings("{")
        alone = os.path.join(box.root, "elsewhere", "bin", "kronvik")
        os.makedirs(os.path.dirname(alone))
        shutil.copy2(box.program, alone)
        shutil.copy2(os.path.join(box.program_dir, "appsettings.json"), os.path.dirname(alone))
        linked = os.path.join(box.root, "links", "kronvik")
        os.makedirs(os.path.dirname(linked))
        os.symlink(box.program, linked)
        missing = os.path.join(box.root, "elsewhere", "lib", "kronvik", "libkronvik-program.so")
        cases = [
            ("its own installation", box.program, 0, "Kronvik: Błąd konfiguracji: "),
            ("a symbolic link to the launcher", linked, 0, "Kronvik: Błąd konfiguracji: "),
            ("a copy without its module", alone, 1,
             f"kronvik: cannot find the program: {missing} is missing\n"),
        ]
        for name, program, code, stderr in cases:
            with self.subTest(name):
                done = subprocess.run([program], env=box.env, capture_output=True, timeout=60)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertTrue(done.stderr.decode("utf-8").startswith(stderr), done.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
