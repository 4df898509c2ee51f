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
        # (signal, sent to the whole process group as a terminal does): the
        # page's web process gets a group's signal too.
        cases = [(signal.SIGINT, True), (signal.SIGTERM, False), (signal.SIGHUP, True)]
        env = self.display_env()
        for number, to_group in cases:
            with self.subTest(signal=signal.Signals(number).name, to_group=to_group):
                launcher = self.start(env)
                self.wait_for_page(env, launcher)
                if to_group:
                    os.killpg(launcher.pid, number)
                else:
                    os.kill(launcher.pid, number)
                self.assertEqual(self.ending(launcher), (0, ""))

    def test_a_quit_signal_ignored_from_the_start_ends_it_only_with_its_page(self):
        # As under nohup (SIGHUP) or in a job a script started (SIGINT): sent
        # to the launcher alone it ends nothing. Sent to the whole group as a
        # terminal does, it ends the page's web process too (the engine starts
        # its processes with the three at their defaults), and the launcher
        # then ends as closing the window does.
        env = self.display_env()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(ignored=signal.Signals(number).name):
                launcher = self.start(env, ignoring=(number,))
                self.wait_for_page(env, launcher)
                os.kill(launcher.pid, number)
                time.sleep(1)
                self.assertIsNone(launcher.poll(), "the launcher ended")
                self.assertTrue(self.has_web_process(launcher.pid), "the page's process ended")
                os.killpg(launcher.pid, number)
                self.assertEqual(self.ending(launcher), (0, ""))

    def test_a_quit_signal_in_the_first_moments_ends_it_as_closing_the_window_does(self):
        # Sent from inside calls the launcher makes on its way up (its first
        # thread, its first call into GLib, the start of GTK, the main loop's
        # first watch), and
        # from outside as soon as main has set its handler and a little later.
        # Before main, while the libraries load, no program can take them.
        shim = os.environ.get("LAUNCHER_E2E_SIGNAL_SHIM")
        if not shim:
            self.skipTest("LAUNCHER_E2E_SIGNAL_SHIM names the preloaded library that sends the signal")
        env = self.display_env()
        moments = ["pthread_create", "g_set_prgname", "gtk_init_check", "g_unix_fd_add", 0.0, 0.2]
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for moment in moments:
                with self.subTest(signal=signal.Signals(number).name, at=moment):
                    if isinstance(moment, str):
                        launcher = self.start(dict(env, LD_PRELOAD=shim, LAUNCHER_E2E_SIGNAL_AT=moment,
                                                   LAUNCHER_E2E_SIGNAL=str(int(number))))
                    else:
                        launcher = self.start(env)
                        wait_until(lambda: self.catches(launcher.pid, number), 10, "the launcher's handler",
                                   interval=0.0005)
                        time.sleep(moment)
                        os.kill(launcher.pid, number)
                    self.assertEqual(self.ending(launcher), (0, ""))

    def display_env(self):
        home = self.enterContext_home()
        xvfb = Xvfb(os.path.join(home, "xvfb.log"))
        self.addCleanup(xvfb.stop)
        env = headless_env(home)
        env["DISPLAY"] = xvfb.start()
        return env

    def start(self, env, ignoring=()):
        def ignore():
            for number in ignoring:
                signal.signal(number, signal.SIG_IGN)

        launcher = subprocess.Popen([launcher_binary()], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True, preexec_fn=ignore)
        self.addCleanup(stop_process, launcher)
        return launcher

    def wait_for_page(self, env, launcher):
        wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(launcher.pid)],
                                          env=env, capture_output=True).stdout.strip(),
                   20, "the launcher's window")
        wait_until(lambda: self.has_web_process(launcher.pid), 20, "the page's web process")
        time.sleep(1)  # the page loading in it

    @staticmethod
    def ending(launcher):
        """How it ended: the status and what it wrote on standard error."""
        _, err = launcher.communicate(timeout=20)
        return launcher.returncode, err.decode(errors="replace")

    @staticmethod
    def catches(pid, number):
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) >> (number - 1) & 1
        return False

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
