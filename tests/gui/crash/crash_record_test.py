#!/usr/bin/python3
"""A crash on a thread that never ran the program's code (a GLib, GIO or WebKit worker), in
the real launcher and module (run inside `dbus-run-session -- xvfb-run -a`). A library
preloaded into the program (foreign_crash.cpp) starts that thread; once the program has
started, the test makes it fail. Whatever the failure, the program must end with exit code 101
and leave the panic record, naming the signal, in its log and on standard error, also when the
heap's lock is held by the failing thread itself.

  crash_record_test.py --program P --preload L --support tests/integration/startup --work DIR
"""
import argparse
import os
import re
import subprocess
import sys
import unittest

ARGS = None
Sandbox = None
STARTED = r"^zadanie uruchamiania po odblokowaniu"  # the sync thread: the setup step is done
# From the trigger to the end: a few seconds at most; a frozen program never ends.
END_LIMIT = 60
PANIC_EXIT_CODE = 101
FRAME = re.compile(r"^    \S.*\[0x[0-9a-f]+\]$")

# mode of foreign_crash.cpp, extra environment, signal, its number, and where the failure
# itself shows that it happened as meant: glibc's own report on stderr, GLib's record in the
# log (through the program's GLib writer).
CASES = [
    ("corrupt-heap", {}, "SIGABRT", 6, ("stderr", "malloc(): corrupted top size")),
    ("g-error", {}, "SIGTRAP", 5, ("log", "ERROR [glib_trace] foreign thread: g_error on request")),
    ("g-critical", {"G_DEBUG": "fatal-criticals"}, "SIGTRAP", 5,
     ("log", "ERROR [glib_trace] foreign thread: g_critical on request")),
    ("segv", {}, "SIGSEGV", 11, None),
]


def tail(text, lines=20):
    return "\n".join((text or "").splitlines()[-lines:])


class CrashOnForeignThread(unittest.TestCase):
    def run_case(self, mode, extra_env):
        """Starts the program with the preloaded thread, triggers it once the program has
        started; (exit code or None when it had to be killed, stderr, log)."""
        box = Sandbox(ARGS.program, ARGS.work, display=True)
        self.addCleanup(box.cleanup)
        box.program = ARGS.program  # the build's own launcher, beside its module
        trigger = os.path.join(box.root, "trigger")
        err_path = os.path.join(box.root, "stderr.txt")
        env = {**box.env, **extra_env, "LD_PRELOAD": ARGS.preload, "KRONVIK_TEST_CRASH": mode,
               "KRONVIK_TEST_CRASH_TRIGGER": trigger,
               # glibc's own report goes to stderr rather than to a terminal.
               "LIBC_FATAL_STDERR_": "1"}
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([box.program], env=env, stdout=subprocess.DEVNULL,
                                    stderr=err)
        try:
            box.wait_log(STARTED, timeout=60)
            with open(trigger, "w"):
                pass
            try:
                code = proc.wait(timeout=END_LIMIT)
            except subprocess.TimeoutExpired:
                code = None
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return code, box.read(err_path), box.read(box.log_path) or ""

    def test_ends_with_101_and_the_record(self):
        for mode, extra_env, name, number, evidence in CASES:
            with self.subTest(mode):
                code, err, log = self.run_case(mode, extra_env)
                context = f"\n--- stderr:\n{tail(err)}\n--- log:\n{tail(log)}"
                self.assertIsNotNone(code, f"still running {END_LIMIT} s after the crash: "
                                           "killed" + context)
                if evidence:
                    where, text = evidence
                    self.assertIn(text, err if where == "stderr" else log,
                                  "the failure did not happen as meant" + context)
                self.assertEqual(code, PANIC_EXIT_CODE, context)

                # The foreign thread has no name of the program's: "?".
                head = f"PANIKA w wątku ?: sygnał {name} ({number})"
                self.assertIn(head + "\n", err, context)
                lines = log.splitlines()
                heads = [i for i, line in enumerate(lines)
                         if re.fullmatch(r"\S+ ERROR \[logging\] " + re.escape(head), line)]
                self.assertEqual(len(heads), 1, "one record" + context)
                frames = [line for line in lines[heads[0] + 1:] if FRAME.match(line)]
                self.assertTrue(frames, "frames after the head line" + context)


def main():
    global ARGS, Sandbox
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--preload", required=True)
    parser.add_argument("--support", required=True, help="the folder of startup_support.py")
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    ARGS.preload = os.path.abspath(ARGS.preload)
    sys.path.insert(0, ARGS.support)
    from startup_support import Sandbox as sandbox  # pylint: disable=import-outside-toplevel
    Sandbox = sandbox
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
