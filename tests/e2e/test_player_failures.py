"""What a player sees when signing in or updating fails: each ends on the
sign-in form with the failure's exact text, and nothing half done counts as
installed."""

import os
import signal
import unittest

from faults import shown_error
from harness import wait_until
from player import SERVICE_URL, DevService, Player, PlayerHome, assert_port_free, demo_archive, tree_differences


class Failures(unittest.TestCase):
    def setUp(self):
        self.home = PlayerHome(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.home.cleanup)

    def service(self, name, *options):
        service = DevService(name, *options).start()
        self.addCleanup(service.close)
        return service

    def player(self, name, game_exits=True):
        p = Player(self.home, name, game_exits=game_exits).start()
        self.addCleanup(p.stop)
        return p

    def written_times(self):
        """When each file of the game directory was last written."""
        times = {}
        for top, _, names in os.walk(self.home.game_dir):
            for name in names:
                path = os.path.join(top, name)
                times[os.path.relpath(path, self.home.game_dir)] = os.stat(path).st_mtime_ns
        return times

    def processes_running(self, path):
        """The processes whose executable is the file at `path`."""
        target = os.path.realpath(path)
        found = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    if os.readlink(f"/proc/{name}/exe") == target:
                        found.append(int(name))
                except OSError:
                    pass
        return found

    def assert_sign_in_fails(self, p, username, password, error):
        screen = p.finish_sign_in(p.sign_in(username, password))
        self.assertEqual((screen["panel"], screen["error"]), ("login", error))
        self.assertEqual(screen["buttons"], [{"text": "Sign In", "disabled": False}])
        self.assertEqual([i["disabled"] for i in screen["inputs"]], [False, False, False])
        return screen

    def test_wrong_password_then_the_right_one_without_remember_me(self):
        service = self.service("wrong-password")
        p = self.player("wrong-password")
        self.assert_sign_in_fails(p, "demo", "not the password",
                                  'server returned 401 Unauthorized: {"error":"invalid credentials"}')
        p.shot("login-error")
        self.assertIsNone(self.home.remembered())

        # The player types it again, right this time, and leaves Remember me unticked.
        p.sign_in("demo@example.com", "demo", remember=False)
        screen = p.wait_for_panel("ready", timeout=60)
        self.assertEqual(screen["subtitle"], "Orrindel \u00b7 Up to date \u00b7 1.0.0")
        self.assertIsNone(self.home.remembered())
        self.assertEqual([r[:3] for r in service.requests() if r[1] == "/auth/login"],
                         [("POST", "/auth/login", 401), ("POST", "/auth/login", 200)])

    def test_service_down_at_sign_in(self):
        assert_port_free()
        p = self.player("sign-in-service-down")
        self.assert_sign_in_fails(p, "demo", "demo", f"error sending request for url ({SERVICE_URL}/auth/login)")
        p.shot("login-error")
        self.assertIsNone(self.home.remembered())

    def test_download_broken_mid_body(self):
        broken_at = 3_000_000
        service = self.service("broken-download", "--break-after", str(broken_at))
        p = self.player("broken-download")
        p.finish_sign_in(p.sign_in("demo", "demo"))
        screen = p.wait_for_panel("login", timeout=60)
        self.assertEqual(screen["error"], "error decoding response body")
        self.assertEqual(p.panels_seen()[-4:], ["login", "checking", "updating", "login"])
        p.shot("login-error")
        self.assertIn(("GET", "/client/download", 200, f"dropped after {broken_at} body bytes"), service.requests())

        # What arrived went with the broken download; nothing counts as installed.
        self.assertEqual(os.listdir(self.home.tmp_dir), [])
        self.assertIsNone(self.home.installed_version())
        self.assertFalse(os.path.exists(self.home.game_file("Korrin")))
        # The session was remembered before the update began, and still is.
        self.assertIsNotNone(self.home.remembered())

    def test_update_while_the_game_runs_waits_for_the_game_to_end(self):
        service = self.service("game-running")
        p = self.player("game-running", game_exits=False)
        p.sign_in("demo", "demo")
        p.wait_for_panel("ready", timeout=60)
        p.play()
        game = self.home.game_file("Korrin")
        [game_pid] = wait_until(lambda: self.processes_running(game), 10, "the game to run")
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in self.processes_running(game)])
        before = self.written_times()

        # A new version while the game runs: signing in again checks for it.
        service.publish("1.1.0")
        p.click_button("Sign out")
        self.assertEqual(shown_error(p, p.sign_in("demo", "demo")), "Text file busy (os error 26)")
        self.assertEqual(p.panels_seen()[-4:], ["login", "checking", "updating", "login"])
        p.shot("login-error")
        self.assertEqual([r[1] for r in service.requests() if r[1] == "/client/download"], ["/client/download"],
                         "no download for a build that cannot be installed")
        self.assertEqual(self.home.installed_version(), "1.0.0")
        self.assertEqual(tree_differences(self.home.game_dir, demo_archive()), [])
        self.assertEqual(self.written_times(), before, "nothing was rewritten")
        self.assertEqual(self.processes_running(game), [game_pid], "the game runs on")

        # The player closes the game; the next check installs.
        os.kill(game_pid, signal.SIGTERM)
        wait_until(lambda: not self.processes_running(game), 10, "the game to end")
        p.sign_in("demo", "demo")
        screen = p.wait_for_panel("ready", timeout=60)
        self.assertEqual(screen["subtitle"], "Orrindel \u00b7 Up to date \u00b7 1.1.0")
        self.assertEqual(self.home.installed_version(), "1.1.0")
        self.assertEqual(len([r for r in service.requests() if r[1] == "/client/download"]), 2)


if __name__ == "__main__":
    unittest.main()
