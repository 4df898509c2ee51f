"""Runs the real launcher under Xvfb and drives it through WebKitWebDriver.

A `LauncherSession` starts a private X server, the WebKit driver and a
WebDriver session whose browser is the launcher (built with automation and
started with --automation), in a temporary home. Every wait and every
cleanup step has its own time limit, so a hung program fails the test that
met it instead of the whole run.

    with LauncherSession() as s:
        s.invoke("core:app.name")        # -> {"ok": True, "value": "Corvane Launcher"}
        s.screenshot("window.png")

The session's launcher is started through a small wrapper that records its
process id and exit status, so tests can see how it ended. Links handed to
the desktop go to a recorder instead of a real browser (see opened_urls).
"""

import contextlib
import ctypes
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

SCREEN = (1280, 1024)
APP_NAME = "Corvane Launcher"
APP_ORIGIN = "corvane://localhost"
COMMAND_TIMEOUT = 30  # any one WebDriver command
SCRIPT_TIMEOUT = 20  # any one asynchronous page script


class HarnessError(AssertionError):
    pass


def launcher_binary():
    path = os.environ.get("LAUNCHER_BINARY")
    if not path or not os.access(path, os.X_OK):
        raise HarnessError("LAUNCHER_BINARY must name the launcher built with LAUNCHER_AUTOMATION=ON")
    return os.path.abspath(path)  # the driver starts it from another directory


def artifacts_dir():
    path = os.environ.get("LAUNCHER_E2E_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "launcher-e2e")
    os.makedirs(path, exist_ok=True)
    return path


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls until predicate() is truthy and returns it; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def stop_process(process, timeout=5):
    """Ends a process we started: politely, then by force, each step bounded."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def headless_env(home):
    """The environment a test program gets: its own home, no session bus,
    no accessibility daemons, X11 only."""
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP")}
    env.update(
        HOME=home,
        XDG_DATA_HOME=os.path.join(home, "data"),
        XDG_CONFIG_HOME=os.path.join(home, "config"),
        XDG_CACHE_HOME=os.path.join(home, "cache"),
        TMPDIR=os.path.join(home, "tmp"),
        NO_AT_BRIDGE="1",
        DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent",
        WEBKIT_DISABLE_DMABUF_RENDERER="1",
        GDK_BACKEND="x11",
    )
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"):
        os.makedirs(env[key], exist_ok=True)
    return env


class Xvfb:
    """A private X server on a display number of its own.

    A server left to pick its number (-displayfd) takes no lock file and only
    probes sockets, which are private to a network namespace: two tests in
    namespaces of their own both took :0 and one died when their keymap files
    (/var/lib/xkb/server-0.xkm) met. So the number is claimed here first, by
    making its lock file the way X servers do (shared by every namespace, and
    respected by any server that is later asked for that number)."""

    ATTEMPTS = 8

    def __init__(self, log_path):
        self.log_path = log_path
        self.process = None
        self.display = None
        self.lock_path = None

    def _claim_number(self, rng):
        while True:
            number = rng.randrange(100, 30000)
            path = f"/tmp/.X{number}-lock"
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            except FileExistsError:
                continue
            with os.fdopen(fd, "w") as lock:
                lock.write(f"{os.getpid():10d}\n")
            self.lock_path = path
            return number

    def _release_number(self):
        if self.lock_path:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.lock_path)
            self.lock_path = None

    def start(self, timeout=10):
        rng = random.Random()
        for _ in range(self.ATTEMPTS):
            number = self._claim_number(rng)
            if self._start_on(number, timeout):
                self.display = f":{number}"
                return self.display
            self._release_number()
        raise HarnessError(f"Xvfb exited before giving a display {self.ATTEMPTS} times; see " + self.log_path)

    def _start_on(self, number, timeout):
        read_end, write_end = os.pipe()
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                ["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0",
                 f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=[write_end], stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        os.close(write_end)
        # The server writes the number and the line end separately, and
        # dies if the pipe is gone before the second write: read the line.
        text = b""
        deadline = time.monotonic() + timeout
        try:
            while not text.endswith(b"\n"):
                left = deadline - time.monotonic()
                ready, _, _ = select.select([read_end], [], [], max(left, 0))
                if not ready:
                    stop_process(self.process)
                    self._release_number()
                    raise HarnessError(f"Xvfb gave no display within {timeout} s")
                chunk = os.read(read_end, 64)
                if not chunk:
                    self.process.wait()
                    return False
                text += chunk
        finally:
            os.close(read_end)
        return True

    def stop(self):
        stop_process(self.process)
        self._release_number()


class WebKitDriver:
    def __init__(self, env, log_path):
        self.env = env
        self.log_path = log_path
        self.process = None
        self.port = None

    def start(self, timeout=10):
        self.port = free_port()
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                ["WebKitWebDriver", f"--port={self.port}"], env=self.env, cwd=self.env["HOME"],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL)

        def answering():
            if self.process.poll() is not None:
                raise HarnessError("WebKitWebDriver exited; see " + self.log_path)
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=1):
                    return True
            except OSError:
                return False

        wait_until(answering, timeout, "WebKitWebDriver to answer")
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        stop_process(self.process)


# The wrapper the driver starts as the "browser": it runs the launcher with
# the driver's arguments and leaves its process id and exit status behind.
# The launcher is a background job of this script, so it starts with SIGINT
# and SIGQUIT ignored; LAUNCHER_E2E_IGNORE names more (HUP, as nohup does).
# With LAUNCHER_E2E_EXTRA_FDS set it also starts with descriptors 5, 7 and
# 9 open, as a program that starts it may leave them.
WRAPPER = """#!/bin/sh
[ -z "$LAUNCHER_E2E_IGNORE" ] || trap '' $LAUNCHER_E2E_IGNORE
[ -z "$LAUNCHER_E2E_EXTRA_FDS" ] || exec 5</dev/null 7</dev/urandom 9>>"$LAUNCHER_E2E_RUN/extra-fd"
"$LAUNCHER_E2E_BINARY" "$@" &
child=$!
echo "$child" > "$LAUNCHER_E2E_RUN/launcher.pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
echo "$status" > "$LAUNCHER_E2E_RUN/launcher.status"
exit "$status"
"""

# Stands in for the desktop's browser, mail, telephone and file manager.
RECORDER = """#!/bin/sh
printf '%s\\n' "$1" >> "$LAUNCHER_E2E_RUN/opened-urls"
"""


def install_url_recorder(env, run_dir):
    recorder = os.path.join(run_dir, "record-url")
    with open(recorder, "w") as f:
        f.write(RECORDER)
    os.chmod(recorder, 0o755)
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    types = [f"x-scheme-handler/{s}" for s in ("http", "https", "mailto", "tel")] + ["inode/directory"]
    with open(os.path.join(applications, "launcher-e2e-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=URL recorder\n"
                f"Exec={recorder} %u\nNoDisplay=true\n"
                "MimeType=" + "".join(f"{t};" for t in types) + "\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for t in types:
            f.write(f"{t}=launcher-e2e-recorder.desktop\n")


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def send_wm_delete(display, window_id):
    """What a window manager sends when the user closes a window."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise HarnessError("cannot open display " + display)
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window_id
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class LauncherSession:
    """The launcher's window driven through WebDriver, with everything it
    needs started and, on exit, stopped again."""

    def __init__(self, name="session"):
        self.name = name
        self.binary = launcher_binary()
        self.run_dir = tempfile.mkdtemp(prefix=f"launcher-e2e-{name}-")
        self.home = os.path.join(self.run_dir, "home")
        os.makedirs(self.home)
        self.xvfb = Xvfb(os.path.join(self.run_dir, "xvfb.log"))
        self.webkit_driver = None
        self.driver = None
        self.env = None

    # --- life cycle -------------------------------------------------------

    def start(self):
        try:
            display = self.xvfb.start()
            self.env = headless_env(self.home)
            self.env.update(DISPLAY=display, LAUNCHER_E2E_BINARY=self.binary, LAUNCHER_E2E_RUN=self.run_dir)
            install_url_recorder(self.env, self.run_dir)
            wrapper = os.path.join(self.run_dir, "launcher-wrapper")
            with open(wrapper, "w") as f:
                f.write(WRAPPER)
            os.chmod(wrapper, 0o755)
            self.webkit_driver = WebKitDriver(self.env, os.path.join(self.run_dir, "driver.log"))
            url = self.webkit_driver.start()
            options = Options()
            options.binary_location = wrapper
            options.add_argument("--automation")
            options.set_capability("browserName", APP_NAME)
            RemoteConnection.set_timeout(COMMAND_TIMEOUT)
            self.driver = webdriver.Remote(command_executor=url, options=options)
            self.driver.set_script_timeout(SCRIPT_TIMEOUT)
            self.driver.set_page_load_timeout(COMMAND_TIMEOUT)
            self.wait_for_bridge()
            return self
        except BaseException as e:
            status = self._read("launcher.status")
            log = self._read("driver.log") or ""
            self.stop()
            if status is not None and isinstance(e, Exception):
                raise HarnessError(f"the launcher exited with status {status} while the session started:\n"
                                   + "\n".join(log.splitlines()[-10:])) from e
            raise

    def stop(self):
        if self.driver is not None:
            with contextlib.suppress(Exception):
                self.driver.quit()
            self.driver = None
        if self.webkit_driver is not None:
            self.webkit_driver.stop()
        pid = self.launcher_pid(wait=0)
        if pid is not None and self.exit_status(timeout=5) is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        self.xvfb.stop()
        if os.environ.get("LAUNCHER_E2E_KEEP") != "1":
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # --- the launcher process -------------------------------------------

    def _read(self, name):
        try:
            with open(os.path.join(self.run_dir, name)) as f:
                text = f.read().strip()
                return text or None
        except FileNotFoundError:
            return None

    def launcher_pid(self, wait=10):
        text = self._read("launcher.pid") if wait == 0 else wait_until(
            lambda: self._read("launcher.pid"), wait, "the launcher to start")
        return int(text) if text else None

    def exit_status(self, timeout=10):
        """The launcher's exit status, or None if it is still running then."""
        try:
            return int(wait_until(lambda: self._read("launcher.status"), timeout, "the launcher to exit"))
        except HarnessError:
            return None

    def window_id(self, timeout=10):
        pid = self.launcher_pid()

        def find():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=self.env,
                                 capture_output=True, text=True, timeout=10).stdout.split()
            return out[0] if out else None

        return int(wait_until(find, timeout, "the launcher's window"))

    def x(self, *command, timeout=20):
        """Runs an X client against the session's display; its output."""
        return subprocess.run(list(command), env=self.env, capture_output=True, text=True, check=True,
                              timeout=timeout).stdout

    def screenshot(self, file_name):
        """Saves the window as seen on the X server (not through WebDriver,
        whose second screenshot in a session can hang)."""
        path = os.path.join(artifacts_dir(), file_name)
        self.x("import", "-window", str(self.window_id()), path)
        return path

    def close_like_user(self):
        send_wm_delete(self.env["DISPLAY"], self.window_id())

    def opened_urls(self):
        text = self._read("opened-urls")
        return text.splitlines() if text else []

    # --- the page -------------------------------------------------------

    def wait_for_bridge(self, timeout=15):
        wait_until(lambda: self.driver.execute_script(
            "return document.readyState === 'complete' && !!window.__SHELL__"), timeout, "the page and its bridge")

    def run_async(self, body, *args):
        """Runs `body` as an async function in the page; its result."""
        script = ("const done = arguments[arguments.length - 1];"
                  "(async (...args) => {" + body + "})(...Array.from(arguments).slice(0, -1))"
                  ".then((v) => done({ok: true, value: v === undefined ? null : v}),"
                  "      (e) => done({ok: false, type: typeof e, value: e instanceof Error ? 'Error: ' + e.message : e}));")
        return self.driver.execute_async_script(script, *args)

    def invoke(self, command, args=None):
        """window.__SHELL__.invoke: {"ok", "value"} and, on rejection, the
        type of the rejection value."""
        if args is None:
            return self.run_async("return await window.__SHELL__.invoke(args[0]);", command)
        return self.run_async("return await window.__SHELL__.invoke(args[0], args[1]);", command, args)

    def fetch(self, path):
        """The page fetching one of its own paths: status, type and text."""
        return self.run_async(
            "const r = await fetch(args[0]);"
            "return {status: r.status, type: r.headers.get('Content-Type'), text: await r.text()};", path)["value"]
