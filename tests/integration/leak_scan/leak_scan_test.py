#!/usr/bin/python3
"""The leak scan on a small folder: it finds a secret whole and by either end, passes what the
log masking leaves, and never prints the secret it found."""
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

    def test_a_folder_without_records_passes(self):
        code, out, _, _ = self.scan({}, secrets=())
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
