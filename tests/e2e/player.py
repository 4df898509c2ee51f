"""Player-flow helpers: the dev service on the launcher's fixed port, a
launcher whose data home outlives one start, and the page read and worked
the way a player does (typing, clicking, looking), never through the bridge.

    home = PlayerHome("first-run")
    with DevService("first-run", "--throttle", "10000000") as service:
        with Player(home, "first-run") as p:
            p.sign_in("demo", "demo")
            p.wait_for_panel("ready")
            p.shot("ready")          # first-run-ready.png in the test output
    home.cleanup()

The service logs to `<name>-service.log` beside the screenshots, in
LAUNCHER_E2E_ARTIFACTS.
"""

import contextlib
import hashlib
import json
import os
import select
import shutil
import signal
import stat
import socket
import subprocess
import tempfile
import zipfile

from selenium.webdriver.common.keys import Keys

from harness import HarnessError, LauncherSession, artifacts_dir, stop_process, wait_until

# The launcher's service address is compiled in; the dev service must be there.
SERVICE_PORT = 8080
SERVICE_URL = f"http://127.0.0.1:{SERVICE_PORT}"
APP_ID = "com.plenthar.korrinlauncher"

# Modes are checked against what the launcher asks for; keep the usual mask.
os.umask(0o022)


def demo_archive():
    path = os.environ.get("KORRIN_DEMO_ARCHIVE")
    if not path or not os.path.isfile(path):
        raise HarnessError("KORRIN_DEMO_ARCHIVE must name the demo build archive made by the build")
    return path


class DevService:
    """korrin-dev-service on 127.0.0.1:8080 with the given test options. It
    always reads its version from a file, so a test can publish another
    version while it runs."""

    def __init__(self, name, *options, version="1.0.0"):
        self.binary = os.environ.get("KORRIN_DEV_SERVICE")
        if not self.binary or not os.access(self.binary, os.X_OK):
            raise HarnessError("KORRIN_DEV_SERVICE must name the built korrin-dev-service")
        self.options = list(options)
        self.dir = tempfile.mkdtemp(prefix=f"korrin-dev-service-{name}-")
        self.version_file = os.path.join(self.dir, "version")
        self.log_path = os.path.join(artifacts_dir(), f"{name}-service.log")
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.log_path)
        self.process = None
        self.paused = False
        self.publish(version)

    def start(self, timeout=15):
        assert_port_free()
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [self.binary, "--port", str(SERVICE_PORT), "--version-file", self.version_file, *self.options],
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        # The first line on standard output is the bound port, written once it listens.
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        if line != str(SERVICE_PORT):
            stop_process(self.process)
            with open(self.log_path, errors="replace") as f:
                said = f.read().strip().splitlines()
            raise HarnessError(
                f"korrin-dev-service did not start listening on 127.0.0.1:{SERVICE_PORT}"
                f" within {timeout} s; the player tests need that port free (is another service or"
                f" test using it?). It said: {said[-1] if said else '(nothing)'}")
        return self

    def stop(self):
        if self.process is not None and self.paused:
            self.resume()
        if self.process is not None:
            stop_process(self.process)
            self.process.stdout.close()
            self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False

    def publish(self, version):
        """Publishes another version, replacing the file in one step so that
        no request reads it half written."""
        staged = self.version_file + ".new"
        with open(staged, "w") as f:
            f.write(version + "\n")
        os.replace(staged, self.version_file)

    def pause(self):
        """Freezes the service: connections are still accepted by the kernel
        but nothing is answered until resume()."""
        os.kill(self.process.pid, signal.SIGSTOP)
        self.paused = True

    def resume(self):
        os.kill(self.process.pid, signal.SIGCONT)
        self.paused = False

    def requests(self):
        """The request lines logged so far: (method, path, status, note)."""
        seen = []
        with open(self.log_path, errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 3)
                if len(parts) >= 3 and parts[0] in ("GET", "POST") and parts[2].isdigit():
                    note = parts[3].removeprefix("(").removesuffix(")") if len(parts) > 3 else ""
                    seen.append((parts[0], parts[1], int(parts[2]), note))
        return seen

    def wait_for_request(self, method, path, count=1, timeout=30):
        return wait_until(lambda: len([r for r in self.requests() if r[:2] == (method, path)]) >= count,
                          timeout, f"the service to log {count} x {method} {path}")


class PlayerHome:
    """The player's home directory, kept across launcher starts."""

    def __init__(self, name):
        self.path = tempfile.mkdtemp(prefix=f"launcher-e2e-{name}-home-")
        self.data_home = os.path.join(self.path, "data")
        self.app_dir = os.path.join(self.data_home, APP_ID)
        self.game_dir = os.path.join(self.app_dir, "game")
        self.tmp_dir = os.path.join(self.path, "tmp")
        self.remembered_path = os.path.join(self.app_dir, "launcher_session.json")
        self.report_path = os.path.join(self.path, "korrin-report.json")

    def cleanup(self):
        if os.environ.get("LAUNCHER_E2E_KEEP") != "1":
            shutil.rmtree(self.path, ignore_errors=True)

    def game_file(self, *parts):
        return os.path.join(self.game_dir, *parts)

    def read_json(self, path):
        with open(path, "rb") as f:
            return json.loads(f.read().decode())

    def remembered(self):
        """The remembered session, or None when there is none."""
        try:
            return self.read_json(self.remembered_path)
        except FileNotFoundError:
            return None

    def installed_version(self):
        try:
            return self.read_json(self.game_file("installed_version.json")).get("version")
        except FileNotFoundError:
            return None

    def old_update_archive(self):
        """Where the update archive once went; the launcher now keeps it in a
        file without a name, and never touches this one."""
        return os.path.join(self.tmp_dir, "korrin-update.zip")

    def mode(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    def game_report(self):
        try:
            return self.read_json(self.report_path)
        except (FileNotFoundError, ValueError):
            return None  # not there yet, or still being written


@contextlib.contextmanager
def _environment(extra):
    saved = {k: os.environ.get(k) for k in extra}
    os.environ.update(extra)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


# What a player can tell from the screen: which panel, and its texts.
_DESCRIBE = """
const describe = () => {
  const panel = document.querySelector('main.launcher > .panel');
  if (!panel) return {panel: null};
  const text = (sel) => { const e = panel.querySelector(sel); return e ? e.textContent : null; };
  const fill = panel.querySelector('.progress-fill');
  let name = 'unknown';
  if (panel.tagName === 'FORM') name = 'login';
  else if (panel.querySelector('.progress-track')) name = 'updating';
  else if (panel.querySelector('button.play')) name = 'ready';
  else if (text('.subtitle') === 'Checking for updates...') name = 'checking';
  return {
    panel: name,
    title: text('.title'),
    subtitle: text('.subtitle'),
    error: text('.error'),
    progress_label: text('.progress-label'),
    fill_class: fill ? fill.className : null,
    fill_width: fill ? fill.style.width : null,
    // How much of the track the fill covers on screen right now, in whole percent.
    fill_shown: fill ? Math.round(100 * fill.getBoundingClientRect().width /
                                  panel.querySelector('.progress-track').getBoundingClientRect().width) : null,
    buttons: [...panel.querySelectorAll('button')].map((b) => ({text: b.textContent, disabled: b.disabled})),
    inputs: [...panel.querySelectorAll('input')].map((i) => ({
      type: i.type, value: i.value, checked: i.checked, disabled: i.disabled, focused: document.activeElement === i})),
  };
};
"""

# Notes every change of what is on screen, so that short-lived panels and
# each step of the progress bar can be checked afterwards.
_RECORD = _DESCRIBE + """
if (!window.__playerSeen) {
  window.__playerSeen = [];
  const note = () => {
    const now = describe();
    const seen = window.__playerSeen;
    const last = seen[seen.length - 1];
    const key = (st) => JSON.stringify([st.panel, st.subtitle, st.error, st.progress_label, st.fill_width,
                                        st.buttons]);
    if (!last || key(last) !== key(now)) {
      now.at = performance.now();
      seen.push(now);
    }
  };
  new MutationObserver(note).observe(document.getElementById('root'),
      {subtree: true, childList: true, characterData: true, attributes: true});
  note();
}
return true;
"""


class Player(LauncherSession):
    """The launcher started for the player whose home is `home`."""

    def __init__(self, home, name, game_exits=True, env=None):
        super().__init__(name)
        self.player_home = home
        # The harness's session directory goes at the end; the player's home stays.
        shutil.rmtree(self.home, ignore_errors=True)
        self.home = home.path
        # `env`: more of the environment the launcher starts in (a locale, say).
        self.game_env = {"KORRIN_DEMO_REPORT": home.report_path, **(env or {})}
        if game_exits:
            self.game_env["KORRIN_DEMO_EXIT"] = "1"

    def start(self):
        # The launcher, and through it the game, inherit the driver's environment.
        with _environment(self.game_env):
            super().start()
        self.driver.execute_script(_RECORD)
        return self

    # --- looking at the screen ----------------------------------------------

    def screen(self):
        return self.driver.execute_script(_DESCRIBE + "return describe();")

    def seen(self):
        """Every state of the screen since the recorder was set up."""
        return self.driver.execute_script("return window.__playerSeen || [];")

    def panels_seen(self):
        names = []
        for state in self.seen():
            if not names or names[-1] != state["panel"]:
                names.append(state["panel"])
        return names

    def wait_for_panel(self, name, timeout=30):
        """Waits for the panel; fails at once when the player is sent back to
        the sign-in form with an error instead."""

        last = {}

        def shown():
            now = last["screen"] = self.screen()
            if now["panel"] == name:
                return now
            if name != "login" and now["panel"] == "login" and now["error"]:
                raise HarnessError(f"waiting for the {name} panel, the sign-in form showed: {now['error']}")
            return None

        try:
            return wait_until(shown, timeout, f"the {name} panel")
        except HarnessError as e:
            raise HarnessError(f"{e}; the screen showed {last.get('screen')}") from None

    def shot(self, label, settle=True):
        """Saves the window as `<session name>-<label>.png` in the test output,
        by default once the page's short transitions (a button fading back
        in, a border colour) have run out, or after two seconds at most."""
        if settle:
            with contextlib.suppress(HarnessError):
                wait_until(lambda: self.driver.execute_script(
                    "return document.getAnimations().every((a) => a.playState !== 'running' ||"
                    " a.effect.getTiming().iterations === Infinity);"), 2, "the page to settle")
        return self.screenshot(f"{self.name}-{label}.png")

    # --- acting -----------------------------------------------------------

    def _find(self, css):
        return self.driver.find_element("css selector", css)

    def sign_in(self, username, password, remember=True):
        """Fills in the form as a player does and submits it with a click.
        Returns a mark for finish_sign_in."""
        self.wait_for_panel("login")
        mark = len(self.seen())
        for css, text in (("input[type=text]", username), ("input[type=password]", password)):
            field = self._find("form.panel " + css)
            field.click()
            field.send_keys(Keys.CONTROL, "a")  # whatever an earlier attempt left there
            field.send_keys(Keys.BACKSPACE)
            field.send_keys(text)
        box = self._find("form.panel input[type=checkbox]")
        if box.is_selected() != remember:
            box.click()
        self._find("form.panel button[type=submit]").click()
        return mark

    def finish_sign_in(self, mark, timeout=30):
        """Waits until the attempt submitted after `mark` has run its course:
        the form showed "Signing in..." and then either gave way to another
        panel or offered "Sign In" again. The state of the screen then."""

        def settled():
            states = self.seen()[mark:]
            busy = next((i for i, st in enumerate(states)
                         if st["panel"] == "login" and st["buttons"][0]["text"] == "Signing in..."), None)
            if busy is None:
                return None
            for st in states[busy + 1:]:
                if st["panel"] != "login" or st["buttons"][0] == {"text": "Sign In", "disabled": False}:
                    return self.screen()
            return None

        return wait_until(settled, timeout, "the sign-in attempt to end")

    def click_button(self, text):
        for button in self.driver.find_elements("css selector", "main.launcher > .panel button"):
            if button.get_property("textContent") == text:
                button.click()
                return
        raise HarnessError(f"no button {text!r} on the {self.screen()['panel']} panel")

    def play(self, timeout=20):
        """Presses Play and waits for the game to report that it ran."""
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.player_home.report_path)
        self.click_button("Play")
        report = wait_until(self.player_home.game_report, timeout, "the game to start and write its report")
        wait_until(lambda: self.screen()["buttons"][0] == {"text": "Play", "disabled": False}, timeout,
                   "Play to be enabled again")
        return report


def token_digest(token):
    """The digest the demo game shows for a token."""
    return hashlib.sha256(token.encode()).hexdigest()[:8]


def format_megabytes(count):
    """The page's size text, for comparing against the progress label."""
    if count <= 0:
        return "0 MB"
    tenths = (count * 10 * 2 + 1048576) // (1048576 * 2)  # nearest tenth, ties up
    return f"{tenths // 10}.{tenths % 10} MB"


def tree_differences(game_dir, archive):
    """How the unpacked files differ from the archive's entries, read with
    Python's own zip reader: entries missing or with other bytes. Files
    that are not in the archive are none of its business."""
    problems = []
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            path = os.path.join(game_dir, info.filename)
            if info.is_dir():
                if not os.path.isdir(path):
                    problems.append(f"{info.filename}: no directory")
                continue
            try:
                with open(path, "rb") as f:
                    if f.read() != z.read(info):
                        problems.append(f"{info.filename}: other bytes")
            except FileNotFoundError:
                problems.append(f"{info.filename}: missing")
    return problems


def archive_files(archive):
    with zipfile.ZipFile(archive) as z:
        return [i.filename for i in z.infolist() if not i.is_dir()]


def port_in_use():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", SERVICE_PORT)) == 0


def assert_port_free(timeout=30):
    """Fails when something still answers on the service's port after a
    while: the player tests would talk to it instead of their own service."""
    try:
        wait_until(lambda: not port_in_use(), timeout, f"127.0.0.1:{SERVICE_PORT} to be free", interval=0.25)
    except HarnessError:
        raise HarnessError(f"something else listens on 127.0.0.1:{SERVICE_PORT}; the player tests need"
                           " that port to themselves (stop whatever holds it)") from None
