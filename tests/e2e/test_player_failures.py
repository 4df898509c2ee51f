"""What a player sees when signing in or updating fails: each ends on the
sign-in form with the failure's exact text, and nothing half done counts as
installed."""

import os
import unittest

from player import SERVICE_URL, DevService, Player, PlayerHome, assert_port_free


class Failures(unittest.TestCase):
    def setUp(self):
        self.home = PlayerHome(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.home.cleanup)

    def service(self, name, *options):
        service = DevService(name, *options).start()
        self.addCleanup(service.close)
        return service

    def player(self, name):
        p = Player(self.home, name).start()
        self.addCleanup(p.stop)
        return p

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


if __name__ == "__main__":
    unittest.main()
