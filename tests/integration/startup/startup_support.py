"""Running the built program as a process: a private home and data folders, the program
(hard-linked, else copied) beside its own appsettings.json with its module where an
installation keeps it, and its log file."""
import os
import re
import shutil
import subprocess
import tempfile
import time

APP_ID = "com.lumetra.kronvik.windows"
LOG_NAME = "kronvik-1_0_0.log"

MODULE = os.path.join("lib", "kronvik", "libkronvik-program.so")


def module_of(program):
    """The program module that belongs to a built or installed launcher."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(program))), MODULE)


# Variables that would let the program reach this machine's desktop or folders.
_DROPPED = ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
            "KRONVIK_", "SSL_CERT_FILE", "CURL_CA_BUNDLE")


class Sandbox:
    """One throw-away user: home, data and config folders, and a program folder."""

    def __init__(self, program, work_dir, display=False):
        work_dir, program = os.path.abspath(work_dir), os.path.abspath(program)
        os.makedirs(work_dir, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="startup-", dir=work_dir)
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.root, "data")
        self.config_home = os.path.join(self.root, "config")
        # prefix/bin/kronvik and prefix/lib/kronvik/libkronvik-program.so, as installed.
        self.prefix = os.path.join(self.root, "program")
        self.program_dir = os.path.join(self.prefix, "bin")
        for d in (self.home, self.program_dir, os.path.dirname(os.path.join(self.prefix, MODULE))):
            os.makedirs(d)
        self.program = os.path.join(self.program_dir, "kronvik")
        try:
            os.link(program, self.program)
        except OSError:
            shutil.copy2(program, self.program)
        os.symlink(module_of(program), os.path.join(self.prefix, MODULE))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(_DROPPED)}
        self.env.update(HOME=self.home, XDG_DATA_HOME=self.data_home,
                        XDG_CONFIG_HOME=self.config_home, XDG_CACHE_HOME=os.path.join(
                            self.root, "cache"), NO_AT_BRIDGE="1")
        if not display:
            for k in ("DISPLAY", "WAYLAND_DISPLAY"):
                self.env.pop(k, None)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    # --- files
    @property
    def data_dir(self):
        return os.path.join(self.data_home, APP_ID)

    @property
    def log_path(self):
        return os.path.join(self.data_dir, "logs", LOG_NAME)

    @property
    def marker_path(self):
        return os.path.join(self.data_dir, "logs", "running.marker")

    def settings(self, text):
        path = os.path.join(self.program_dir, "appsettings.json")
        if text is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "wb") as f:
                f.write(text.encode("utf-8") if isinstance(text, str) else text)

    def autostart_entry(self, switches):
        """The start entry with these switches; None removes it."""
        folder = os.path.join(self.config_home, "autostart")
        path = os.path.join(folder, APP_ID + ".desktop")
        if switches is None:
            if os.path.exists(path):
                os.remove(path)
            return
        os.makedirs(folder, exist_ok=True)
        with open(path, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Kronvik\n"
                    f"Exec={self.program} {' '.join(switches)}\n")

    def write(self, relative, text):
        path = os.path.join(self.data_dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode("utf-8") if isinstance(text, str) else text)
        return path

    def read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return None

    def log_lines(self):
        text = self.read(self.log_path)
        return [] if text is None else text.splitlines()

    def messages(self, since=0):
        """(level, target, message) of each record line from index `since`."""
        out = []
        for line in self.log_lines()[since:]:
            m = re.match(r"^\S+ (ERROR|WARN |INFO |DEBUG|TRACE) \[([^\]]*)\] (.*)$", line)
            if m:
                out.append((m.group(1).strip(), m.group(2), m.group(3)))
        return out

    # --- the program
    def run(self, args=(), timeout=60, env=None):
        return subprocess.run([self.program, *args], env={**self.env, **(env or {})},
                              capture_output=True, timeout=timeout)

    def start(self, args=(), cwd=None):
        return subprocess.Popen([self.program, *args], env=self.env, cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_log(self, pattern, since=0, timeout=30.0):
        """The first message from record `since` on that matches; fails after the timeout."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for record in self.messages(since):
                if regex.search(record[2]):
                    return record
            if time.monotonic() > deadline:
                tail = "\n".join(self.log_lines()[-15:])
                raise AssertionError(f"no log line /{pattern}/ within {timeout} s:\n{tail}")
            time.sleep(0.1)
