"""A remembered session across a restart of the service, as in the demo:
the service keeps its issued tokens in a file, so the launcher opens
signed in; started with --fresh it has forgotten them, and the player is
back at the sign-in form with the service's refusal."""

import os
import tempfile
import unittest

from harness import wait_until
from player import DevService, Player, PlayerHome


class ServiceRestart(unittest.TestCase):
    def test_remembered_session_outlives_the_service_until_it_starts_afresh(self):
        state = tempfile.TemporaryDirectory(prefix="korrin-dev-service-state-")
        self.addCleanup(state.cleanup)
        tokens = os.path.join(state.name, "issued-tokens.json")
        home = PlayerHome("restart")
        self.addCleanup(home.cleanup)

        with DevService("restart-first", "--tokens-file", tokens):
            with Player(home, "restart-first") as p:
                p.finish_sign_in(p.sign_in("demo", "demo", remember=True))
                p.wait_for_panel("ready")
        self.assertIsNotNone(home.remembered())

        with DevService("restart-again", "--tokens-file", tokens):
            with Player(home, "restart-again") as p:
                p.wait_for_panel("ready")
                self.assertNotIn("login", p.panels_seen())

        with DevService("restart-fresh", "--tokens-file", tokens, "--fresh"):
            with Player(home, "restart-fresh") as p:
                screen = wait_until(lambda: (s := p.screen())["panel"] == "login" and s["error"] and s, 30,
                                    "the sign-in form with an error")
                self.assertTrue(screen["error"].startswith("server returned 401 Unauthorized"), screen)


if __name__ == "__main__":
    unittest.main()
