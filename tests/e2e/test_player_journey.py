"""One player's days with the launcher, in order: the first run, a restart
with the remembered session, an update to a newly published version, a
service that is down, and signing out. Each step starts the launcher afresh
in the same home and builds on what the step before left on disk.

packaging/screenshots/ready.png is this test's first-run-ready.png."""

import json
import os
import re
import unittest

from harness import wait_until
from player import (SERVICE_URL, DevService, Player, PlayerHome, archive_files, demo_archive,
                    format_megabytes, token_digest, tree_differences)

# Slow enough that the bar is seen moving for a couple of seconds.
THROTTLE = 10_000_000
MEASURED = re.compile(r"^(\d+\.\d MB) / (\d+\.\d MB) \((\d+)%\)$")


class Journey(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.archive = demo_archive()
        cls.home = PlayerHome("journey")
        cls.service = DevService("journey", "--throttle", str(THROTTLE), version="1.0.0").start()
        cls.failed = None

    @classmethod
    def tearDownClass(cls):
        cls.service.close()
        cls.home.cleanup()

    def setUp(self):
        if Journey.failed:
            self.skipTest(f"needs {Journey.failed}, which failed")

    def run(self, result=None):
        # A later step builds on the disk an earlier one left: stop at the first failure.
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures and not Journey.failed:
            Journey.failed = self._testMethodName
        return outcome

    def player(self, name, env=None):
        p = Player(self.home, name, env=env).start()
        self.addCleanup(p.stop)
        return p

    def player_held_at_checking(self, name, shot=None, env=None):
        """Starts the launcher while the service holds its answers, so the
        whole way from the checking panel on is seen (and can be shown)."""
        self.service.pause()
        try:
            p = self.player(name, env)
            p.wait_for_panel("checking")
            if shot:
                p.shot(shot)
        finally:
            self.service.resume()
        return p

    def count(self, method, path):
        return len([r for r in self.service.requests() if r[:2] == (method, path)])

    def assert_ready(self, p, version):
        screen = p.wait_for_panel("ready", timeout=60)
        self.assertEqual(screen["title"], "Corvane")
        self.assertEqual(screen["subtitle"], "Orrindel \u00b7 Up to date \u00b7 " + version)
        self.assertIsNone(screen["error"])
        self.assertEqual(screen["buttons"], [{"text": "Play", "disabled": False},
                                             {"text": "Sign out", "disabled": False}])

    def assert_fresh_form(self, p, error):
        screen = p.wait_for_panel("login")
        self.assertEqual(screen["panel"], "login")
        self.assertEqual(screen["subtitle"], "Sign in to play")
        self.assertEqual(screen["error"], error)
        self.assertEqual([(i["type"], i["value"], i["checked"]) for i in screen["inputs"]],
                         [("text", "", False), ("password", "", False), ("checkbox", "on", True)])
        # The focus moves in once the form is on screen.
        wait_until(lambda: p.screen()["inputs"][0]["focused"], 5, "the user name field to have the focus")
        return screen

    def assert_play_starts_the_game(self, p, signals_ignored=("SIGINT", "SIGQUIT")):
        """Play: the game runs in the game directory, by its full path, with
        the held session handed over in session.json, and with the signals
        ignored that the launcher was started ignoring (by default, as the
        harness's background job: SIGINT and SIGQUIT), none blocked."""
        tokens = self.home.remembered()
        report = p.play()
        game = os.path.realpath(self.home.game_dir)
        self.assertEqual(report, {"cwd": game, "argv": [os.path.join(game, "Korrin")], "session": "ok",
                                  "token_digest": token_digest(tokens["access"]),
                                  "signals_ignored": list(signals_ignored), "signals_blocked": []})
        with open(self.home.game_file("session.json"), "rb") as f:
            self.assertEqual(f.read(), json.dumps(tokens, separators=(",", ":")).encode())
        self.assertEqual(self.home.mode(self.home.game_file("session.json")), 0o600)
        self.assertEqual(self.home.mode(self.home.game_file("Korrin")), 0o755)
        screen = p.screen()
        self.assertEqual((screen["panel"], screen["error"]), ("ready", None))

    def progress_states(self, p):
        return [st for st in p.seen() if st["panel"] == "updating"]

    def wait_for_percent(self, p, at_least):
        def reached():
            label = p.screen()["progress_label"] or ""
            m = MEASURED.match(label)
            return m and int(m.group(3)) >= at_least
        wait_until(reached, 30, f"the progress bar to reach {at_least}%")

    def assert_bar_moved(self, p):
        states = self.progress_states(p)
        self.assertEqual((states[0]["progress_label"], states[0]["fill_class"]),
                         ("Please wait...", "progress-fill indeterminate"))
        total = format_megabytes(os.path.getsize(self.archive))
        measured = []
        for st in states[1:]:
            m = MEASURED.match(st["progress_label"])
            self.assertTrue(m, st["progress_label"])
            self.assertEqual(m.group(2), total)
            self.assertEqual((st["fill_class"], st["fill_width"]), ("progress-fill", m.group(3) + "%"))
            # The fill grows towards each new width; it never shrinks from the sliding fill's.
            self.assertLessEqual(st["fill_shown"], int(m.group(3)) + 1, st)
            measured.append((int(m.group(3)), st["at"]))
        percents = [pc for pc, _ in measured]
        self.assertEqual(percents, sorted(percents), "the bar went back")
        self.assertGreater(len(set(percents)), 10, percents)
        self.assertEqual(states[-1]["progress_label"], f"{total} / {total} (100%)")
        self.assertGreater(measured[-1][1] - measured[0][1], 1000, "the bar should move for a while")

    # --- the steps, in order ------------------------------------------------

    def test_1_first_run(self):
        p = self.player("first-run")
        screen = self.assert_fresh_form(p, None)
        self.assertEqual(screen["buttons"], [{"text": "Sign In", "disabled": False}])
        p.shot("login")

        p.sign_in("demo", "demo", remember=True)
        p.wait_for_panel("updating")
        self.wait_for_percent(p, 25)
        p.shot("updating-25", settle=False)
        self.wait_for_percent(p, 70)
        p.shot("updating-70", settle=False)
        self.assert_ready(p, "1.0.0")
        p.shot("ready")

        self.assertEqual(p.panels_seen()[-4:], ["login", "checking", "updating", "ready"])
        self.assertIn([{"text": "Signing in...", "disabled": True}], [st["buttons"] for st in p.seen()])
        self.assert_bar_moved(p)

        remembered = self.home.remembered()
        self.assertEqual(sorted(remembered), ["access", "refresh"])
        self.assertEqual(self.home.mode(self.home.remembered_path), 0o600)
        self.assertEqual(self.home.installed_version(), "1.0.0")
        self.assertFalse(os.path.exists(self.home.old_update_archive()))
        self.assertEqual(tree_differences(self.home.game_dir, self.archive), [])
        self.assertEqual((self.count("POST", "/auth/login"), self.count("GET", "/client/download")), (1, 1))

        self.assert_play_starts_the_game(p)

    def test_2_restart_goes_straight_to_ready(self):
        # An executable that lost its execute bits is made runnable again by Play.
        os.chmod(self.home.game_file("Korrin"), 0o644)
        checks = self.count("GET", "/client/latest")
        # Started under nohup, from a shell that ignores SIGPIPE too: a hangup
        # of the terminal must not end the game; SIGPIPE is the game's own.
        p = self.player_held_at_checking("restart", shot="checking", env={"LAUNCHER_E2E_IGNORE": "HUP PIPE"})
        self.assert_ready(p, "1.0.0")
        self.assertEqual(p.panels_seen(), ["checking", "ready"])
        self.assertEqual(self.count("GET", "/client/latest"), checks + 1)
        self.assertEqual((self.count("POST", "/auth/login"), self.count("GET", "/client/download")), (1, 1))
        self.assert_play_starts_the_game(p, signals_ignored=("SIGHUP", "SIGINT", "SIGQUIT"))

    def test_3_new_version_installs_over_the_old_files(self):
        old_only = self.home.game_file("levels", "from-an-older-build.dat")
        with open(old_only, "wb") as f:
            f.write(b"kept by the update")
        changed = next(name for name in archive_files(self.archive) if name != "Korrin")
        with open(self.home.game_file(changed), "wb") as f:
            f.write(b"damaged")
        self.service.publish("1.1.0")

        p = self.player_held_at_checking("update")
        p.wait_for_panel("updating")
        self.wait_for_percent(p, 40)
        p.shot("updating", settle=False)
        self.assert_ready(p, "1.1.0")
        p.shot("ready")
        self.assertEqual(p.panels_seen(), ["checking", "updating", "ready"])
        self.assert_bar_moved(p)

        self.assertEqual(self.home.installed_version(), "1.1.0")
        self.assertEqual(tree_differences(self.home.game_dir, self.archive), [])
        with open(old_only, "rb") as f:
            self.assertEqual(f.read(), b"kept by the update")
        self.assertFalse(os.path.exists(self.home.old_update_archive()))
        self.assertEqual(self.count("GET", "/client/download"), 2)

    def test_4_service_down(self):
        self.service.stop()
        remembered = self.home.remembered()
        p = self.player("service-down")
        self.assert_fresh_form(p, f"error sending request for url ({SERVICE_URL}/client/latest)")
        # (Refused at once, the check may be over before the recorder is in place.)
        self.assertIn(p.panels_seen(), (["checking", "login"], ["login"]))
        p.shot("login-latest-unreachable")
        # The check failing does not forget the session.
        self.assertEqual(self.home.remembered(), remembered)

        screen = p.finish_sign_in(p.sign_in("demo", "demo"))
        self.assertEqual((screen["panel"], screen["error"]),
                         ("login", f"error sending request for url ({SERVICE_URL}/auth/login)"))
        p.shot("login-unreachable")

        # Back up (with fresh tokens: the old ones belonged to the last run),
        # signing in by e-mail address finds the game up to date.
        self.service.start()
        screen = p.finish_sign_in(p.sign_in("demo@example.com", "demo", remember=True))
        self.assertNotEqual(screen["panel"], "login", screen["error"])
        self.assert_ready(p, "1.1.0")
        self.assertEqual(p.panels_seen()[-3:], ["login", "checking", "ready"])
        self.assertNotEqual(self.home.remembered(), remembered)

    def test_5_sign_out_forgets_the_session(self):
        self.assertIsNotNone(self.home.remembered())
        p = self.player("sign-out")
        self.assert_ready(p, "1.1.0")
        checks = self.count("GET", "/client/latest")
        p.click_button("Sign out")
        self.assert_fresh_form(p, None)
        p.shot("signed-out")
        self.assertFalse(os.path.exists(self.home.remembered_path))
        p.stop()

        p = self.player("after-sign-out")
        self.assert_fresh_form(p, None)
        self.assertNotIn("ready", p.panels_seen())
        self.assertEqual(self.count("GET", "/client/latest"), checks)
        # The installed game stays where it was.
        self.assertEqual(self.home.installed_version(), "1.1.0")


if __name__ == "__main__":
    unittest.main()
