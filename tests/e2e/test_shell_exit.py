"""How the launcher ends: closed by the user, signalled, or unable to start."""

import os
import signal
import subprocess
import time
import unittest

from harness import LauncherSession, Xvfb, headless_env, launcher_binary, stop_process, wait_until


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

    def test_quit_signals_end_it_as_closing_the_window_does(self):
        # (signal, sent to the whole process group as a terminal does, SIGINT ignored from the start
        # as in a job a script started): the page's web process gets a group's signal too.
        cases = [
            (signal.SIGINT, True, False),
            (signal.SIGINT, True, True),
            (signal.SIGTERM, False, False),
            (signal.SIGHUP, True, False),
        ]
        home = self.enterContext_home()
        xvfb = Xvfb(os.path.join(home, "xvfb.log"))
        self.addCleanup(xvfb.stop)
        env = headless_env(home)
        env["DISPLAY"] = xvfb.start()
        for number, to_group, ignoring in cases:
            with self.subTest(signal=signal.Signals(number).name, to_group=to_group, sigint_ignored=ignoring):
                launcher = subprocess.Popen(
                    [launcher_binary()], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, start_new_session=True,
                    preexec_fn=(lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignoring else None)
                self.addCleanup(stop_process, launcher)
                wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(launcher.pid)],
                                                  env=env, capture_output=True).stdout.strip(),
                           20, "the launcher's window")
                wait_until(lambda: self.has_web_process(launcher.pid), 20, "the page's web process")
                time.sleep(1)  # the page loading in it
                if to_group:
                    os.killpg(launcher.pid, number)
                else:
                    os.kill(launcher.pid, number)
                _, err = launcher.communicate(timeout=10)
                self.assertEqual((launcher.returncode, err.decode(errors="replace")), (0, ""))

    @staticmethod
    def has_web_process(pid):
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        for child in children:
            with open(f"/proc/{child}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return True
        return False

    def enterContext_home(self):
        import tempfile
        home = tempfile.TemporaryDirectory(prefix="launcher-e2e-nodisplay-")
        self.addCleanup(home.cleanup)
        return home.name


if __name__ == "__main__":
    unittest.main()
