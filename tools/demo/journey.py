#!/usr/bin/python3
"""One working day with the real program, without a person: sign in through a scripted
browser, then clock in, take a break, resume and clock out from the tray menu.

Run it on an X display with a private session bus (scripts/demo runs it under
`dbus-run-session -- xvfb-run -a`). It starts the local attendance server, puts an
appsettings.json beside the program that points at it (and puts back what was there),
installs the scripted browser as the default https handler in throw-away XDG folders (under
bubblewrap when it works here, seeing the machine as a browser confined by its package does), acts
as the desktop's tray host, and after every step compares the server's state, the requests
the server received, and the tray's menu, tooltip and status dot with what the step should
give. A screenshot of the window is saved after every step.

The module is also the library of the end-to-end test.
"""
import argparse
import dataclasses
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tray_driver  # noqa: E402
import xinput  # noqa: E402

WINDOW_TITLE = "Kronvik"
LOG_NAME = os.path.join("com.lumetra.kronvik.windows", "logs", "kronvik-1_0_0.log")
EMPLOYEE = ("firma-demo", 101)  # the employee the server approves at once
SIGN_IN_BUTTON = (0.5, 136)     # centre of "Zaloguj się do Kronvik": half the width, 136 px down

NO_ACTIONS = ["open", "-", "quit"]
OFF_WORK = ["open", "-", "clock_in", "-", "quit"]
AT_WORK = ["open", "-", "break_start", "clock_out", "-", "quit"]
ON_BREAK = ["open", "-", "break_stop", "clock_out", "-", "quit"]


@dataclasses.dataclass(frozen=True)
class Step:
    name: str
    tray_action: str | None      # menu id clicked in the tray; None: the sign-in button
    status: str                  # the employee's status on the server afterwards
    menu: list                   # the tray menu's ids afterwards (- for a separator)
    tooltip: str                 # how the tray's tooltip begins
    dot: str | None              # colour of the tray icon's status dot
    request: tuple               # (method, path) the server must have answered with 200


SIGNED_OUT = Step("start", None, "clocked_out", NO_ACTIONS, "Kronvik – niezalogowany", "grey",
                  ("", ""))

STEPS = [
    Step("sign_in", None, "clocked_out", OFF_WORK, "Kronvik – poza pracą", None,
         ("POST", "/ext-oauth/token")),
    Step("clock_in", "clock_in", "clocked_in", AT_WORK, "Kronvik – w pracy od ", "green",
         ("POST", "/api/ext/clockin/start")),
    Step("break_start", "break_start", "on_break", ON_BREAK, "Kronvik – przerwa od ", "amber",
         ("POST", "/api/ext/clockin/break-start")),
    Step("break_stop", "break_stop", "clocked_in", AT_WORK, "Kronvik – w pracy od ", "green",
         ("POST", "/api/ext/clockin/break-stop")),
    Step("clock_out", "clock_out", "clocked_out", OFF_WORK, "Kronvik – poza pracą", None,
         ("POST", "/api/ext/clockin/stop")),
]


class JourneyError(Exception):
    pass


def wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


MODULE = os.path.join("lib", "kronvik", "libkronvik-program.so")


def program_in_own_folder(program, folder):
    """A link (or copy) of the program in a fresh folder: appsettings.json goes beside the
    program, and the build's program folder stays untouched. The launcher loads its module
    only from lib/kronvik beside its bin folder, so the folder gets that layout, with a link to
    the build's module."""
    shutil.rmtree(folder, ignore_errors=True)
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    placed = os.path.join(bin_dir, os.path.basename(program))
    try:
        os.link(program, placed)
    except OSError:
        shutil.copy2(program, placed)
    module = os.path.join(folder, MODULE)
    os.makedirs(os.path.dirname(module))
    os.symlink(os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(program))), MODULE),
               module)
    return placed


class DevServer:
    """The local attendance server as a child process, and its control endpoint."""

    def __init__(self, binary, folder, auto_approve=True, extra_args=()):
        self.ca_file = os.path.join(folder, "ca.pem")
        self.output = os.path.join(folder, "dev-server.out")
        args = [binary, "--ca-file", self.ca_file, "--port", "0", *extra_args]
        if auto_approve:
            args.append("--auto-approve")
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        line = wait_until(self._first_line, 20)
        if not line:
            self.stop()
            raise JourneyError(f"the dev server did not start: {self._text()[-500:]}")
        self.base_url = line.split(" ", 1)[1]
        context = ssl.create_default_context(cafile=self.ca_file)
        # No proxy: the server is on the loopback address.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                  urllib.request.HTTPSHandler(context=context))

    def _text(self):
        try:
            with open(self.output, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _first_line(self):
        text = self._text()
        if "\n" in text and text.startswith("listening https://"):
            return text.split("\n", 1)[0]
        if self.proc.poll() is not None:
            raise JourneyError(f"the dev server ended: {text[-500:]}")
        return None

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"{self.base_url}/_dev/{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        with self.opener.open(request, timeout=10) as response:
            return json.loads(response.read() or b"null")

    def employee_status(self, tenant, employee_id):
        for e in self.control("GET", "employees"):
            if e["tenant_id"] == tenant and e["employee_id"] == employee_id:
                return e["state"]
        raise JourneyError(f"the server has no employee {tenant}/{employee_id}")

    def journal(self):
        return self.control("GET", "journal")

    def clear_journal(self):
        self.control("DELETE", "journal")

    def secrets(self):
        return self.control("GET", "secrets")

    def stop(self):
        stop_process(self.proc)


def stop_process(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return proc.returncode if proc else None
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def desktop_exec_quote(arg):
    """One argument of a desktop entry's Exec key, quoted when it needs to be."""
    if re.fullmatch(r"[A-Za-z0-9_./:=+,@%-]+", arg):
        return arg
    quoted = '"' + re.sub(r'(["`$\\])', r"\\\1", arg) + '"'
    return quoted.replace("\\", "\\\\")  # the key's own string escapes come on top


@dataclasses.dataclass
class Browser:
    """A web browser for the desktop: its command (the address is added at the end) and the
    files of its own that it must still reach when confined."""
    name: str
    command: list
    own_files: list


def scripted_browser(journey):
    """tools/demo/fake-browser: curl through the approval to the program's listener."""
    return Browser("Scripted browser",
                   [os.path.join(HERE, "fake-browser"), "--cacert", journey.server.ca_file,
                    "--log", journey.browser_log],
                   [HERE, journey.server.ca_file, journey.browser_log])


BWRAP = shutil.which("bwrap")


def sandbox_works():
    """Whether bubblewrap can make a sandbox here (as root, or with user namespaces)."""
    if not BWRAP:
        return False
    return subprocess.run([BWRAP, "--dev-bind", "/", "/", "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def confined(command, home, own_files):
    """The command under bubblewrap, seeing the machine as a browser confined by its package
    does: the host's /tmp, /run/user, the runtime folder and the home folder are empty, and
    only its own files are bound back in."""
    args = [BWRAP, "--dev-bind", "/", "/", "--tmpfs", "/tmp"]
    if os.path.isdir("/run/user"):
        args += ["--tmpfs", "/run/user"]
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.isdir(runtime):
        args += ["--tmpfs", runtime]
    args += ["--tmpfs", home]
    for path in own_files:
        args += ["--bind", path, path]
    return args + ["--", *command]


def install_browser(data_home, config_home, name, command):
    """Makes the command the default handler of http and https links."""
    applications = os.path.join(data_home, "applications")
    os.makedirs(applications, exist_ok=True)
    os.makedirs(config_home, exist_ok=True)
    command = " ".join(desktop_exec_quote(a) for a in command)
    with open(os.path.join(applications, "kronvik-fake-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName={name}\nNoDisplay=true\n"
                f"Exec={command} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n"
                "x-scheme-handler/https=kronvik-fake-browser.desktop\n"
                "x-scheme-handler/http=kronvik-fake-browser.desktop\n")


class Journey:
    """The program, the server, the scripted browser and the tray host of one run."""

    def __init__(self, program, dev_server, out, log=print, server_args=(),
                 browser=scripted_browser, confine=None):
        """browser: makes the Browser from the started journey. confine: run the browser
        under bubblewrap (None: when bubblewrap works here)."""
        self.program = os.path.abspath(program)
        self.dev_server_binary = dev_server
        self.server_args = list(server_args)
        self.out = os.path.abspath(out)
        self.say = log
        self.tmp = tempfile.mkdtemp(prefix="kronvik-journey-")
        self.server = None
        self.watcher = None
        self.proc = None
        self.settings_path = os.path.join(os.path.dirname(self.program), "appsettings.json")
        self.settings_backup = None
        self.log_path = self.stdout_path = self.browser_log = None
        self.shots = []
        self.make_browser = browser
        self.confine = confine
        self.browser_confined = False
        os.makedirs(self.out, exist_ok=True)

    # --- set-up and tear-down -----------------------------------------------------------

    def start(self):
        self.server = DevServer(self.dev_server_binary, self.tmp, auto_approve=True,
                                extra_args=self.server_args)
        self.say(f"dev server: {self.server.base_url}")
        self._write_settings()
        self.env = self._environment()
        self._install_browser()
        self.watcher = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "tray_driver.py"), "watch"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if self.watcher.stdout.readline().strip() != "ready":
            raise JourneyError("the tray host did not start")
        self.tray = tray_driver.Tray()
        # Services the bus starts on demand (a keyring, the accessibility bus) get the
        # throw-away folders too, not the real home.
        bus = self.tray.bus
        daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        daemon.UpdateActivationEnvironment(
            {k: self.env[k] for k in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                      "XDG_CACHE_HOME", "XDG_STATE_HOME")},
            dbus_interface="org.freedesktop.DBus")
        self.launch()

    def launch(self):
        """Starts the program (again) in the run's folders; its output goes to a file."""
        self.stdout_path = os.path.join(self.tmp, "program.out")
        with open(self.stdout_path, "ab") as out:
            self.proc = subprocess.Popen([self.program], env=self.env, stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.say(f"program: pid {self.proc.pid}")

    def _install_browser(self):
        open(self.browser_log, "a").close()  # bound into the sandbox, so it must exist
        browser = self.make_browser(self)
        self.browser_confined = sandbox_works() if self.confine is None else self.confine
        command = browser.command
        if self.browser_confined:
            command = confined(command, self.env["HOME"], browser.own_files)
            self.say(f"browser: {browser.name}, confined by bubblewrap")
        else:
            self.say(f"browser: {browser.name}, not confined"
                     + ("" if self.confine is False else " (bubblewrap cannot run here)"))
        install_browser(self.env["XDG_DATA_HOME"], self.env["XDG_CONFIG_HOME"], browser.name,
                        command)

    def _environment(self):
        folders = {name: os.path.join(self.tmp, sub) for name, sub in [
            ("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
            ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")]}
        for path in folders.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        self.browser_log = os.path.join(self.tmp, "browser.log")
        self.log_path = os.path.join(folders["XDG_DATA_HOME"], LOG_NAME)
        env = dict(os.environ, **folders)
        env.update(SSL_CERT_FILE=self.server.ca_file, NO_PROXY="127.0.0.1,localhost",
                   no_proxy="127.0.0.1,localhost", NO_AT_BRIDGE="1", LANG="C.UTF-8")
        env.pop("CURL_CA_BUNDLE", None)
        return env

    def _write_settings(self):
        if os.path.exists(self.settings_path):
            self.settings_backup = self.settings_path + ".before-journey"
            shutil.copy2(self.settings_path, self.settings_backup)
        with open(self.settings_path, "w") as f:
            json.dump({"OAuth": {"BaseUrl": self.server.base_url},
                       "Logging": {"LogLevel": {"Default": "Debug"}}}, f, indent=2)
            f.write("\n")

    def _restore_settings(self):
        if self.settings_backup:
            os.replace(self.settings_backup, self.settings_path)
        elif os.path.exists(self.settings_path):
            os.remove(self.settings_path)

    def close(self):
        """Stops everything this run started and keeps the program's log beside the shots."""
        stop_process(self.proc)
        stop_process(self.watcher)
        if self.server:
            self.server.stop()
        self._restore_settings()
        # Under ctest the logs also go to the leak scan (tests/integration/leak_scan).
        leak_logs = os.environ.get("KRONVIK_LEAK_DIR") and os.path.join(
            os.environ["KRONVIK_LEAK_DIR"], "logs")
        for path, name in [(self.log_path, "kronvik.log"), (self.stdout_path, "kronvik.out"),
                           (self.browser_log, "browser.log")]:
            if path and os.path.exists(path):
                shutil.copy2(path, os.path.join(self.out, name))
                if leak_logs:
                    os.makedirs(leak_logs, exist_ok=True)
                    shutil.copy2(path, os.path.join(leak_logs, f"journey-{os.getpid()}-{name}"))
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- observations -------------------------------------------------------------------

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def output_text(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout=90.0):
        wait_until(lambda: text in self.log_text() or self.proc.poll() is not None, timeout)
        if text not in self.log_text():
            raise JourneyError(f"the log has no {text!r} after {timeout:.0f} s"
                               + self._ended_note())

    def _ended_note(self):
        if self.proc.poll() is None:
            return ""
        return f"; the program ended with {self.proc.returncode}: {self.output_text()[-800:]}"

    def screenshot(self, name, settle=1.0):
        time.sleep(settle)  # the window paints a moment after the page has changed
        path = os.path.join(self.out, f"{len(self.shots) + 1:02d}-{name}.png")
        command = ["import", "-window", "root"]
        with xinput.Display() as display:
            geometry = display.find_window(WINDOW_TITLE)
        if geometry:
            x, y, w, h = geometry
            command += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        subprocess.run(command + [path], check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.shots.append(path)
        return path

    def check(self, step, journal=None):
        """What differs from the step's expectations (empty when everything matches)."""
        problems = []
        tray = self.tray.wait_for(lambda s: tray_matches(step, s), timeout=90)
        if not tray:
            problems.append("no tray item is registered")
        elif not tray_matches(step, tray):
            problems.append(f"tray: menu {tray['menu']}, tooltip {tray['tooltip']!r}, "
                            f"dot {tray['dot']}; expected menu {step.menu}, tooltip "
                            f"{step.tooltip!r}…, dot {step.dot}")
        status = self.server.employee_status(*EMPLOYEE)["status"]
        if status != step.status:
            problems.append(f"server status {status}, expected {step.status}")
        if step.request[0]:
            journal = self.server.journal() if journal is None else journal
            method, path = step.request
            answered = [e for e in journal if e["method"] == method and e["path"] == path]
            if [e["status"] for e in answered] != [200]:
                problems.append(f"server answered {method} {path} with "
                                f"{[e['status'] for e in answered]}, expected one 200")
        return problems

    # --- actions ------------------------------------------------------------------------

    def wait_signed_out_page(self):
        """The window is up and the page has read the session (signed out)."""
        self.wait_log("UI: start, zalogowany=false", timeout=120)
        with xinput.Display() as display:
            if not display.wait_window(WINDOW_TITLE, timeout=60):
                raise JourneyError("the main window is not shown")

    def sign_in(self):
        """Clicks "Zaloguj się do Kronvik"; the scripted browser approves; returns when the
        program has exchanged the code."""
        with xinput.Display() as display:
            for attempt in range(2):
                x, y, w, _ = display.wait_window(WINDOW_TITLE, timeout=30)
                display.click(x + int(w * SIGN_IN_BUTTON[0]), y + SIGN_IN_BUTTON[1])
                # Clicking again is safe only while the button is surely still there: once
                # the sign-in runs, other buttons take its place.
                if wait_until(lambda: "logowanie: otwieram przeglądarkę" in self.log_text(),
                              30):
                    break
                self.say("sign-in: the click did not start the sign-in; clicking again")
        self.wait_log("logowanie: wymiana kodu zakończona", timeout=120)

    def tray_action(self, entry_id):
        self.tray.click(entry_id, timeout=30)

    def quit(self):
        """"Zakończ" from the tray; returns the program's exit code."""
        self.tray.click("quit", timeout=30)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            return None

    def leaked_secrets(self):
        """Labels of the secrets the server issued that appear in the log or the output."""
        texts = self.log_text() + self.output_text()
        return [s["label"] for s in self.server.secrets() if s["value"] and s["value"] in texts]

    def run_step(self, step):
        """Carries out one step and checks it; returns (problems, journal of the step)."""
        self.server.clear_journal()
        if step.tray_action:
            self.tray_action(step.tray_action)
        else:
            self.sign_in()
        problems = self.check(step)
        journal = self.server.journal()
        self.screenshot(step.name)  # after the settle time: a busy button lasts 800 ms
        return problems, journal


def tray_matches(step, state):
    return (state["menu"] == step.menu and state["tooltip"].startswith(step.tooltip)
            and state["dot"] == step.dot)


def main():
    parser = argparse.ArgumentParser(description="A working day with the program, headless.")
    parser.add_argument("--program", required=True)
    parser.add_argument("--dev-server", required=True)
    parser.add_argument("--out", required=True, help="folder for screenshots and the log")
    args = parser.parse_args()
    # A stop from outside still stops the children and puts appsettings.json back.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    results = []
    journey = Journey(args.program, args.dev_server, args.out,
                      log=lambda text: print(f"demo: {text}", flush=True))
    try:
        journey.start()
        journey.wait_signed_out_page()
        problems = journey.check(SIGNED_OUT)
        journey.screenshot("signed-out")
        results.append((SIGNED_OUT.name, problems))
        print(f"demo: {SIGNED_OUT.name}: {'ok' if not problems else '; '.join(problems)}",
              flush=True)
        for step in STEPS:
            try:
                problems, _ = journey.run_step(step)
            except (JourneyError, tray_driver.TrayError) as e:
                problems = [str(e)]
            results.append((step.name, problems))
            print(f"demo: {step.name}: {'ok' if not problems else '; '.join(problems)}",
                  flush=True)
            if problems and step.name == "sign_in":
                break
        leaked = journey.leaked_secrets()
        results.append(("no secrets in the log",
                        [f"leaked: {', '.join(leaked)}"] if leaked else []))
        code = journey.quit()
        results.append(("quit from the tray", [] if code == 0 else [f"exit code {code}"]))
    except (JourneyError, tray_driver.TrayError, OSError) as e:
        results.append(("run", [str(e)]))
    finally:
        journey.close()

    print("\nsummary")
    for name, problems in results:
        print(f"  {'ok  ' if not problems else 'FAIL'} {name}"
              + ("" if not problems else ": " + "; ".join(problems)))
    print(f"screenshots and log: {journey.out}")
    return 0 if results and all(not p for _, p in results) else 1


if __name__ == "__main__":
    sys.exit(main())
