#!/usr/bin/python3
"""The leak scan on a small folder: it finds a secret whole and by either end, passes what the
log masking leaves, never prints the secret it found, and fails with nothing to scan once a test
that leaves records ran."""
import base64
import contextlib
import hashlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import leak_scan  # noqa: E402

TOKEN = "rT4xQ9_kLm2vB7nZ-pW3sY8cD1fH6jK0aE5gU2iO4q"  # 42 characters, like a refresh token
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.Zx81Lw3Gm0Qv7TbN5cR2yE9kA4pH6sJ1uD"


def fp(text):
    return base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()


def record(kind, label, value):
    return {"kind": kind, "label": label, "length": len(value), "whole": fp(value),
            "first": fp(value[:16]), "last": fp(value[-16:])}


class LeakScan(unittest.TestCase):
    def scan(self, logs, secrets=(("refresh_token", "refresh_token#1", TOKEN),)):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "secrets"))
            os.makedirs(os.path.join(folder, "logs"))
            with open(os.path.join(folder, "secrets", "server.json"), "w") as f:
                json.dump({"secrets": [record(*s) for s in secrets]}, f)
            for name, text in logs.items():
                with open(os.path.join(folder, "logs", name), "w") as f:
                    f.write(text)
            out = io.StringIO()
            sys.argv = ["leak_scan", "--leak-dir", folder]
            with contextlib.redirect_stdout(out):
                code = leak_scan.main()
            left = sorted(os.listdir(folder))
            kept = sorted(os.listdir(os.path.join(folder, "failed"))) if "failed" in left else []
            return code, out.getvalue(), left, kept

    def test_finds_the_secret_whole_and_by_either_end(self):
        cases = [
            ("whole", f"INFO [session] token={TOKEN}&x\n", "whole"),
            ("first", f"WARN [api] body starts {TOKEN[:16]}...\n", "its first 16 characters"),
            ("last", f"INFO [oauth] ...{TOKEN[-16:]}\n", "its last 16 characters"),
            ("jwt", f"DEBUG [api] Authorization: Bearer {JWT}\n", "whole"),
        ]
        for name, text, what in cases:
            with self.subTest(name):
                code, out, left, kept = self.scan(
                    {"a.log": "INFO [app] start\n" + text},
                    secrets=[("refresh_token", "refresh_token#1", TOKEN),
                             ("access_token", "access_token#1", JWT)])
                self.assertEqual(code, 1)
                self.assertEqual(out.count("LEAK "), 1, out)
                self.assertIn("a.log:2: ", out)
                self.assertIn(what, out)
                for secret in (TOKEN, JWT):
                    self.assertNotIn(secret[:16], out)
                    self.assertNotIn(secret[-16:], out)
                self.assertEqual(kept, ["logs_a.log"])
                self.assertEqual(left, ["failed"])

    def test_masked_logs_near_misses_and_short_stand_ins_pass(self):
        code, out, left, _ = self.scan({
            "a.log": "INFO [session] refresh_token=*** tokeny zapisane state-77\n",
            "b.log": f"WARN [api] {TOKEN[:15]} {TOKEN[1:17].upper()} {TOKEN[-15:]}\n",
            "c.log": "",
        }, secrets=[("refresh_token", "refresh_token#1", TOKEN), ("state", "state#1", "state-77")])
        self.assertEqual(code, 0, out)
        self.assertIn("1 secrets (refresh_token) searched in 3 files", out)
        self.assertIn("1 shorter than 16 characters left out", out)
        self.assertEqual(left, [])

    def test_nothing_to_scan_fails_only_when_a_test_that_leaves_records_ran(self):
        producer = "/build/tests/integration/faults/integration_faults"
        ran_producer = f'Command: "{producer}" "--gtest_filter=Faults/FaultMatrix.x"\n'
        ran_other = 'Command: "/build/tests/unit/core/core_test" "--gtest_filter=Ids.x"\n'
        log = {"a.log": "INFO [app] start\n"}
        cases = [
            # name, records folder, logs kept, secrets, ctest log, exit code
            ("no folder, nothing ran", False, {}, (), None, 0),
            ("no folder, other tests ran", False, {}, (), ran_other, 0),
            ("no folder, a producer ran", False, {}, (), ran_producer, 1),
            ("empty folder, a producer ran", True, {}, (), ran_producer, 1),
            ("fingerprints without a kept log", True, {}, None, ran_producer, 1),
            ("a kept log without fingerprints", True, log, (), ran_producer, 1),
            ("both, a producer ran", True, log, None, ran_producer, 0),
        ]
        for name, folder_made, logs, secrets, ctest_log, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                folder = os.path.join(top, "leak-scan")
                if folder_made:
                    os.makedirs(os.path.join(folder, "secrets"))
                    os.makedirs(os.path.join(folder, "logs"))
                    if secrets is None:
                        with open(os.path.join(folder, "secrets", "s.json"), "w") as f:
                            json.dump({"secrets": [record("refresh_token", "r#1", TOKEN)]}, f)
                    for file, text in logs.items():
                        with open(os.path.join(folder, "logs", file), "w") as f:
                            f.write(text)
                sys.argv = ["leak_scan", "--leak-dir", folder, "--producer", producer]
                if ctest_log is not None:
                    path = os.path.join(top, "LastTest.log.tmp")
                    with open(path, "w") as f:
                        f.write("Start testing: Mar 03 08:00 UTC\n1/2 Test: x\n" + ctest_log)
                    sys.argv += ["--ctest-log", path]
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    code = leak_scan.main()
                self.assertEqual(code, expected, out.getvalue())
                if expected:
                    self.assertIn("nothing to scan", out.getvalue())
                    self.assertIn(producer, out.getvalue())


if __name__ == "__main__":
    unittest.main()
