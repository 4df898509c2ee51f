"""The packaged launcher given --automation, as WebKitWebDriver starts a
browser: it runs as any player's launcher does and no driver can take it.
LAUNCHER_BINARY names the program unpacked from the package."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402


class PackagedLauncherIgnoresAutomation(unittest.TestCase):
    def test_no_driver_gets_a_session(self):
        session = harness.LauncherSession("packaged")
        # The harness raises its own error instead when the launcher exits
        # while the session starts: that is a crash, not a refusal.
        try:
            session.start()
        except WebDriverException:
            return
        session.stop()
        self.fail("WebKitWebDriver drove the packaged launcher")

    def test_runs_and_closes_as_usual_with_the_argument(self):
        run_dir = tempfile.TemporaryDirectory(prefix="launcher-packaged-")
        self.addCleanup(run_dir.cleanup)
        home = os.path.join(run_dir.name, "home")
        os.makedirs(home)
        xvfb = harness.Xvfb(os.path.join(run_dir.name, "xvfb.log"))
        env = harness.headless_env(home)
        env["DISPLAY"] = xvfb.start()
        self.addCleanup(xvfb.stop)
        with open(os.path.join(run_dir.name, "launcher.log"), "wb") as log:
            process = subprocess.Popen([harness.launcher_binary(), "--automation"], env=env,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.addCleanup(harness.stop_process, process)

        def visible_window():
            if process.poll() is not None:
                raise AssertionError(f"the launcher exited with status {process.returncode}")
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid)], env=env,
                                   capture_output=True, text=True, timeout=10).stdout.split()
            return found[0] if found else None

        window = harness.wait_until(visible_window, 20, "the launcher's window")
        title = subprocess.run(["xdotool", "getwindowname", window], env=env, capture_output=True, text=True,
                               timeout=10, check=True).stdout.strip()
        self.assertEqual(title, harness.APP_NAME)
        harness.send_wm_delete(env["DISPLAY"], int(window))
        self.assertEqual(process.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
