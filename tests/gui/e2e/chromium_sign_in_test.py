#!/usr/bin/python3
"""A sign-in through the real Chromium, the browser a user meets.

Run inside `dbus-run-session -- xvfb-run -a ...` (ctest does). The program, built with the real
page, runs against the local attendance server with headless Chromium as the desktop's
default handler of https links, confined by bubblewrap as a browser of a snap or a sandbox
is: the host's /tmp, /run/user, the runtime folder and home are empty to it. A click on the
page starts the sign-in; Chromium loads the authorize page, follows the approval to the
program's loopback listener, and the program is signed in.
"""
import argparse
import base64
import hashlib
import os
import ssl
import sys
import unittest
import urllib.parse

ARGS = None


def _der_length(data, at):
    """The length of the DER element at `at` and where its content starts."""
    length, start = data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, start = int.from_bytes(data[start:start + count], "big"), start + count
    return length, start


def _der_children(data):
    """Each element of a DER sequence's content, as bytes."""
    children, at = [], 0
    while at < len(data):
        length, start = _der_length(data, at)
        children.append(data[at:start + length])
        at = start + length
    return children


def _der_content(element):
    length, start = _der_length(element, 0)
    return element[start:start + length]


def spki_pin(host, port):
    """base64 of the SHA-256 of the server certificate's SubjectPublicKeyInfo, as Chromium's
    --ignore-certificate-errors-spki-list takes it."""
    der = ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate((host, port)))
    tbs = _der_children(_der_content(_der_children(_der_content(der))[0]))
    # version [0] (optional), serial, signature, issuer, validity, subject, SPKI
    spki = tbs[6] if tbs[0][0] == 0xA0 else tbs[5]
    return base64.b64encode(hashlib.sha256(spki).digest()).decode()


class ChromiumSignInTest(unittest.TestCase):
    def test_sign_in_through_confined_chromium(self):
        sys.path.insert(0, ARGS.tools)
        import journey as journey_lib

        if not journey_lib.sandbox_works():
            self.skipTest("bubblewrap cannot make a sandbox here")

        def chromium(journey):
            url = urllib.parse.urlsplit(journey.server.base_url)
            profile = os.path.join(journey.tmp, "chromium-profile")
            os.makedirs(profile, mode=0o700)
            return journey_lib.Browser(
                "Chromium", [ARGS.chromium_wrapper, "--profile", profile,
                             "--spki-pin", spki_pin(url.hostname, url.port),
                             "--log", journey.browser_log],
                [os.path.dirname(ARGS.chromium_wrapper), profile, journey.browser_log])

        program = journey_lib.program_in_own_folder(ARGS.program, os.path.join(ARGS.out, "program"))
        journey = journey_lib.Journey(program, ARGS.dev_server, os.path.join(ARGS.out, "shots"),
                                      log=lambda text: print(text, file=sys.stderr),
                                      browser=chromium, confine=True)
        try:
            journey.start()
            journey.wait_signed_out_page()
            sign_in = journey_lib.STEPS[0]
            problems, journal = journey.run_step(sign_in)
            with open(journey.browser_log) as f:
                visits = f.read()
            self.assertEqual(problems, [], visits)
            # Chromium ended on the listener's page, and the program exchanged the code.
            self.assertIn("chromium rc=0 title=Zalogowano do Kronvik – Kronvik", visits)
            authorize = [e for e in journal if e["path"] == "/ext-oauth/authorize"]
            self.assertEqual([e["status"] for e in authorize], [302])
            exchange = [e for e in journal if e["path"] == "/ext-oauth/token"]
            self.assertEqual([e["status"] for e in exchange], [200])
            self.assertIn("logowanie: wymiana kodu zakończona tenant=firma-demo",
                          journey.log_text())
            self.assertEqual(journey.leaked_secrets(), [])
            self.assertEqual(journey.quit(), 0)
        finally:
            journey.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--dev-server", required=True)
    parser.add_argument("--tools", required=True, help="folder of the demo tools")
    parser.add_argument("--chromium-wrapper", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
