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


# The setup step's last line (the unlock-task sync thread): the start is complete.
STARTED = r"^zadanie uruchamiania po odblokowaniu"


# The default bound only tells "works" from "hangs": a first GTK start on a busy 2-core machine
# can take many seconds.
def wait_until(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def quit_from_tray(pid):
    """Picks "Zakończ" in the tray menu of the process, as the desktop would."""
    import dbus
    bus = dbus.SessionBus()
    prefix = f"org.kde.StatusNotifierItem-{pid}-"
    deadline = time.monotonic() + 10
    names = []
    while not names and time.monotonic() < deadline:
        names = [n for n in bus.list_names() if str(n).startswith(prefix)]
        time.sleep(0.1)
    if not names:
        raise AssertionError("no tray icon of the program on the session bus")
    menu = dbus.Interface(bus.get_object(names[0], "/MenuBar"), "com.canonical.dbusmenu")
    _, (_, _, children) = menu.GetLayout(0, -1, [])
    ids = {str(c[1].get("label", "")): int(c[0]) for c in children}
    menu.Event(ids["Zakończ"], "clicked", dbus.Int32(0, variant_level=1), 0)


# Variables that would let the program reach this machine's desktop or folders.
_DROPPED = ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
            "KRONVIK_", "SSL_CERT_FILE", "CURL_CA_BUNDLE")


class Sandbox:
    """One throw-away user: home, data and config folders, and a program folder. Without a
    program, install() puts one there."""

    def __init__(self, program, work_dir, display=False):
        work_dir = os.path.abspath(work_dir)
        os.makedirs(work_dir, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="startup-", dir=work_dir)
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.root, "data")
        self.config_home = os.path.join(self.root, "config")
        os.makedirs(self.home)
        # prefix/bin/kronvik and prefix/lib/kronvik/libkronvik-program.so, as installed.
        self.prefix = os.path.join(self.root, "program")
        self.program_dir = os.path.join(self.prefix, "bin")
        self.program = os.path.join(self.program_dir, "kronvik")
        if program:
            program = os.path.abspath(program)
            for d in (self.program_dir, os.path.dirname(os.path.join(self.prefix, MODULE))):
                os.makedirs(d)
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

    def install(self, cmake, build_dir, prefix_name, destdir=None):
        """`cmake --install` of the build into root/prefix_name (staged under destdir when
        given); the program is then the installed one. Returns the prefix."""
        prefix = os.path.join(self.root, prefix_name)
        env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        if destdir:
            env["DESTDIR"] = destdir
        done = subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], env=env,
                              capture_output=True, timeout=300)
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout.decode(errors="replace")
                                 + done.stderr.decode(errors="replace"))
        if not destdir:
            self.prefix = prefix
            self.program_dir = os.path.join(prefix, "bin")
            self.program = os.path.join(self.program_dir, "kronvik")
        return prefix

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
                # Record heads only: a backtrace's lines would push its record out of view.
                heads = [line for line in self.log_lines()[since:] if not line.startswith(" ")]
                tail = "\n".join(heads[-15:])
                raise AssertionError(f"no log line /{pattern}/ within {timeout} s:\n{tail}")
            time.sleep(0.1)
