#!/usr/bin/python3
"""The installed program (run inside `dbus-run-session -- xvfb-run -a`): `cmake --install`
puts the launcher, its module, the icons and the application menu's entry under the prefix;
the program started from that entry runs from there, a second start hands over, and the
start entry it writes when the employee turns on the start with the session names the
installed launcher and starts it."""
import argparse
import os
import struct
import subprocess
import sys
import time
import unittest

from gi.repository import GLib

from startup_support import APP_ID, MODULE, STARTED, Sandbox, quit_from_tray, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "demo"))
import xinput  # noqa: E402

ARGS = None
# A blank and a character that an entry's Exec must quote. (A "%" is doubled in Exec, as the
# entry's rules say, but GLib looks for the program under the doubled name and launches
# nothing: only the layout case has one.)
PREFIX_NAME = "Kronvik $HOME"
ICONS = {"32x32": 32, "128x128": 128, "256x256": 256}
# Points in the 420 x 420 window, signed out: the footer's "Ustawienia", then the settings
# view's "Uruchamiaj razem z Windows".
SETTINGS_LINK = (366, 398)
AUTOSTART_BOX = (28, 117)
# What a desktop does with an entry: GLib's own launch of it.
LAUNCH = ("import sys\nfrom gi.repository import Gio\n"
          "sys.exit(0 if Gio.DesktopAppInfo.new_from_filename(sys.argv[1]).launch([], None)"
          " else 1)\n")


def exec_args(entry):
    """The argument list of an entry's Exec, read as a desktop reads it."""
    keys = GLib.KeyFile()
    keys.load_from_file(entry, GLib.KeyFileFlags.NONE)
    ok, args = GLib.shell_parse_argv(keys.get_string("Desktop Entry", "Exec").replace("%%", "%"))
    assert ok
    return args


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Installed(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(None, ARGS.work, display=True)
        self.pids = []

    def tearDown(self):
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, 9)
        self.box.cleanup()

    def test_installs_launcher_module_icons_and_menu_entry_under_the_prefix(self):
        # Installed in place, and staged for a package (DESTDIR), which Exec must not name.
        staged = os.path.join(self.box.root, "stage")
        for name, prefix_name, destdir in [("in place", PREFIX_NAME, None),
                                           ("staged", "opt kronvik 100%", staged)]:
            with self.subTest(name):
                prefix = self.box.install(ARGS.cmake, ARGS.build, prefix_name, destdir)
                files = (destdir or "") + prefix
                launcher = os.path.join(files, "bin", "kronvik")
                self.assertTrue(os.access(launcher, os.X_OK), launcher)
                self.assertTrue(os.path.isfile(os.path.join(files, MODULE)))
                for folder, size in ICONS.items():
                    icon = os.path.join(files, "share", "icons", "hicolor", folder, "apps",
                                        APP_ID + ".png")
                    self.assertEqual(png_size(icon), (size, size), icon)
                entry = os.path.join(files, "share", "applications", APP_ID + ".desktop")
                keys = GLib.KeyFile()
                keys.load_from_file(entry, GLib.KeyFileFlags.NONE)
                self.assertEqual(keys.get_string("Desktop Entry", "Type"), "Application")
                self.assertEqual(keys.get_string("Desktop Entry", "Name"), "Kronvik")
                self.assertEqual(keys.get_string("Desktop Entry", "Icon"), APP_ID)
                self.assertEqual(exec_args(entry), [os.path.join(prefix, "bin", "kronvik")])

    def launch(self, entry):
        """Starts the program through a desktop entry; its process id, from the run marker."""
        since = len(self.box.log_lines())
        subprocess.run(["/usr/bin/python3", "-c", LAUNCH, entry], env=self.box.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.box.wait_log(STARTED, since)
        pid = int(self.box.read(self.box.marker_path).rsplit("pid=", 1)[1])
        self.pids.append(pid)
        # The installed launcher, with the installed module.
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), self.box.program)
        with open(f"/proc/{pid}/maps") as maps:
            self.assertIn(os.path.join(self.box.prefix, MODULE), maps.read())
        return pid, since

    def quit(self, pid):
        since = len(self.box.log_lines())
        quit_from_tray(pid)
        self.box.wait_log(r"^zamknięcie aplikacji$", since)
        self.assertTrue(wait_until(lambda: not alive(pid), 20), "still runs after the exit")

    def turn_on_start_with_session(self):
        """Ticks "Uruchamiaj razem z Windows" in the window's settings, as the employee does."""
        since = len(self.box.log_lines())
        with xinput.Display() as display:
            x, y, _, _ = display.wait_window("Kronvik", timeout=20)
            self.box.wait_log(r"^UI: start, zalogowany=false")
            display.click(x + SETTINGS_LINK[0], y + SETTINGS_LINK[1])
            # The box stays disabled until the settings are read; a click before does nothing.
            for _ in range(3):
                time.sleep(1.0)
                display.click(x + AUTOSTART_BOX[0], y + AUTOSTART_BOX[1])
                try:
                    return self.box.wait_log(r"^autostart: włączony=", since, timeout=10)
                except AssertionError:
                    continue
        raise AssertionError("the start with the session was not turned on")

    def test_installed_program_runs_hands_over_and_writes_its_start_entry(self):
        prefix = self.box.install(ARGS.cmake, ARGS.build, PREFIX_NAME)
        # The administrator's configuration sits beside the installed launcher.
        self.box.settings('{"Logging": {"LogLevel": {"Default": "Debug"}}}')
        menu_entry = os.path.join(prefix, "share", "applications", APP_ID + ".desktop")

        first, since = self.launch(menu_entry)
        messages = [m for _, _, m in self.box.messages(since)]
        self.assertIn("ustawienia: appsettings.json obecny", messages)
        self.assertIn("poziom logu: DEBUG", messages)
        self.assertIn("okno pokazane: start aplikacji", messages)

        # A second start hands over at once; the first keeps running.
        since = len(self.box.log_lines())
        second = self.box.run([], timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.box.wait_log(r"^okno pokazane: ponowne uruchomienie aplikacji", since)
        self.assertTrue(alive(first))

        record = self.turn_on_start_with_session()
        self.assertEqual(record[2], "autostart: włączony=true clock-in=false")
        start_entry = os.path.join(self.box.config_home, "autostart", APP_ID + ".desktop")
        self.assertEqual(exec_args(start_entry), [self.box.program, "--autostart"])
        self.quit(first)

        # The desktop's next session starts the installed program through that entry.
        by_session, since = self.launch(start_entry)
        self.assertIn(("INFO", "kronvik_windows",
                       "uruchomienie z autostartu Windows, clock-in=false"),
                      self.box.messages(since))
        self.quit(by_session)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True, help="the build folder to install from")
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
