"""How the launcher ends: closed by the user, or unable to start."""

import os
import subprocess
import time
import unittest

from harness import LauncherSession, headless_env, launcher_binary


class Exit(unittest.TestCase):
    def test_closing_the_window_exits_0_with_a_task_running(self):
        with LauncherSession("exit") as s:
            started = s.run_async("""
                window.__SHELL__.invoke('test:hold', {seconds: 120});
                await new Promise((ok) => setTimeout(ok, 300));
                return true;
            """)
            self.assertTrue(started["ok"], started)
            s.screenshot("shell-before-close.png")
            began = time.monotonic()
            s.close_like_user()
            self.assertEqual(s.exit_status(timeout=10), 0)
            self.assertLess(time.monotonic() - began, 10)

    def test_no_display_exits_101_with_a_message(self):
        home = self.enterContext_home()
        env = headless_env(home)  # no DISPLAY, no WAYLAND_DISPLAY
        result = subprocess.run([launcher_binary()], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 101, result.stderr)
        self.assertEqual(result.stderr.strip().splitlines()[-1],
                         "error while running the application: no usable display: the window system could not be opened")

    def enterContext_home(self):
        import tempfile
        home = tempfile.TemporaryDirectory(prefix="launcher-e2e-nodisplay-")
        self.addCleanup(home.cleanup)
        return home.name


if __name__ == "__main__":
    unittest.main()
