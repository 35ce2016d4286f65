#!/usr/bin/python3
"""The real program through one working day, end to end.

Run inside `dbus-run-session -- xvfb-run -a ...` (ctest does). The program, built with the
real page, runs against the local attendance server; a scripted browser is the default https
handler, the test is the desktop's tray host. It signs in with a click on the page, then
clocks in, starts and ends a break and clocks out from the tray menu, and checks after every
step the server's record, the requests it received and the tray's menu, tooltip and dot.
Screenshots of the window go to --out.
"""
import argparse
import os
import re
import sys
import unittest

ARGS = None


def pairs(entry, key):
    return {k: v for k, v in entry[key]}


def header(entry, name):
    return next((v for k, v in entry["headers"] if k.lower() == name.lower()), None)


def only(journal, method, path):
    found = [e for e in journal if e["method"] == method and e["path"] == path]
    assert len(found) == 1, f"{method} {path}: {len(found)} requests in {journal}"
    return found[0]


class WorkingDayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, ARGS.tools)
        global journey_lib
        import journey as journey_lib

        program = journey_lib.program_in_own_folder(ARGS.program, os.path.join(ARGS.out, "program"))
        cls.journey = journey_lib.Journey(program, ARGS.dev_server,
                                          os.path.join(ARGS.out, "shots"),
                                          log=lambda text: print(text, file=sys.stderr))
        try:
            cls.journey.start()
            cls.journey.wait_signed_out_page()
        except Exception:
            cls.journey.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.journey.close()

    # Named in order: they share one program and one server.

    def test_1_signed_out_at_start(self):
        self.assertEqual(self.journey.check(journey_lib.SIGNED_OUT), [])
        self.journey.screenshot("signed-out")

    def test_2_sign_in_then_clock_actions_from_the_tray(self):
        # What every clock action must have sent, beyond the step's own checks.
        forms = {"clock_in": {"trigger": "manual"}, "break_start": {}, "break_stop": {},
                 "clock_out": {}}
        for step in journey_lib.STEPS:
            problems, journal = self.journey.run_step(step)
            self.assertEqual(problems, [], f"step {step.name}")
            if step.name == "sign_in":
                exchange = only(journal, "POST", "/ext-oauth/token")
                form = pairs(exchange, "form")
                self.assertEqual(form["grant_type"], "authorization_code")
                self.assertRegex(form["redirect_uri"], r"^http://127\.0\.0\.1:\d+/callback$")
                self.assertTrue(form["code_verifier"].startswith("***"))
                self.assertEqual(only(journal, "GET", "/api/ext/clockin/status")["status"], 200)
                self.check_the_browser_went_through_the_sign_in()
                continue
            request = only(journal, *step.request)
            self.assertEqual(pairs(request, "form"), forms[step.name], step.name)
            self.assertEqual(pairs(request, "query"), {"tenant_id": "firma-demo"})
            self.assertRegex(header(request, "Authorization") or "", r"^Bearer \*\*\*")
            self.assertRegex(header(request, "X-Request-ID") or "", r"^[0-9a-f]{8}$")
            self.assertEqual(header(request, "Accept"), "application/json")
            # The tray only asks; the page runs the action, so the log has both.
            log = self.journey.log_text()
            self.assertIn(f"menu w zasobniku: {step.tray_action}", log)
            self.assertIn(f"UI: {step.tray_action}", log)
        checkin = self.journey.server.employee_status(*journey_lib.EMPLOYEE)["checkin"]
        self.assertIsNotNone(checkin["end_date"])

    def check_the_browser_went_through_the_sign_in(self):
        """The browser is handed the authorize address itself, so a browser confined by its
        package (here bubblewrap, hiding /tmp, /run/user, the runtime folder and home) can
        open it; it went from there through the approval to the program's listener."""
        if not self.journey.browser_confined:
            print("note: the browser ran unconfined: bubblewrap cannot make a sandbox here",
                  file=sys.stderr)
        with open(self.journey.browser_log) as f:
            visits = f.read()
        self.assertRegex(visits, r"(?m)^visit https://\S+/ext-oauth/authorize rc=0 status=200 1 "
                                 r"title=Zalogowano do Kronvik – Kronvik$")

    def test_3_quit_from_the_tray(self):
        self.assertEqual(self.journey.quit(), 0)
        self.assertIn("zamknięcie aplikacji", self.journey.log_text())
        data = os.path.join(self.journey.env["XDG_DATA_HOME"], "com.lumetra.kronvik.windows")
        self.assertFalse(os.path.exists(os.path.join(data, "logs", "running.marker")))
        self.assertTrue(os.path.exists(os.path.join(data, "session.bin")))

    def test_4_a_new_start_is_still_signed_in(self):
        self.journey.server.clear_journal()
        self.journey.launch()
        after_day = journey_lib.Step("restart", None, "clocked_out", journey_lib.OFF_WORK,
                                     "Kronvik – poza pracą", None,
                                     ("POST", "/ext-oauth/token"))
        self.assertEqual(self.journey.check(after_day), [])
        refresh = only(self.journey.server.journal(), "POST", "/ext-oauth/token")
        self.assertEqual(pairs(refresh, "form")["grant_type"], "refresh_token")
        self.journey.screenshot("restarted")
        self.assertEqual(self.journey.quit(), 0)

    def test_5_no_issued_secret_in_log_or_output(self):
        secrets = self.journey.server.secrets()
        kinds = {s["kind"] for s in secrets}
        self.assertTrue(len(kinds) >= 3, f"too few secrets issued to judge: {kinds}")
        self.assertEqual(self.journey.leaked_secrets(), [])
        # session.bin is encrypted: the refresh token is not in it in the clear.
        data = os.path.join(self.journey.env["XDG_DATA_HOME"], "com.lumetra.kronvik.windows")
        with open(os.path.join(data, "session.bin"), "rb") as f:
            stored = f.read()
        for s in secrets:
            self.assertNotIn(s["value"].encode(), stored, s["label"])
        self.assertIsNone(re.search(r"(?i)bearer [A-Za-z0-9]", self.journey.log_text()))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--dev-server", required=True)
    parser.add_argument("--tools", required=True, help="folder of the demo tools")
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
