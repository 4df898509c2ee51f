"""The download going wrong on the wire or being cut short by the player,
and services that pause, stall or never stop talking: what the window
does, what the sign-in form says and what is left on disk. (A body that
breaks off is the player tests' broken download.)"""

import os
import time
import unittest

from faults import (DOWNLOAD_URL, NEW_VERSION, OLD_VERSION, PASSWORD, USER, PausingDownload, ResettingService,
                    ScriptedService, endless_body, files, install_old_build, names_in, new_build, noise,
                    open_archive, read_bytes, shown_error, wait_for_download)
from harness import wait_until
from player import DevService, Player, PlayerHome, format_megabytes, tree_differences


class NetworkFaults(unittest.TestCase):
    def setUp(self):
        self.home = PlayerHome(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.home.cleanup)
        install_old_build(self.home)
        os.makedirs(self.home.tmp_dir, exist_ok=True)
        # Incompressible, so that it takes a while at a throttled rate.
        self.archive = new_build(os.path.join(self.home.path, "served.zip"),
                                 {"data/big.bin": noise(3 << 20, "big")})
        self.served = read_bytes(self.archive)

    def service(self, name, *faults):
        return DevService(name, "--archive", self.archive, *faults, version=NEW_VERSION)

    def assert_old_build_in_place(self):
        self.assertEqual(self.home.installed_version(), OLD_VERSION)
        self.assertEqual(read_bytes(self.home.game_file("readme.txt")), b"the old build\n")

    def repair(self, name):
        """The next run, against a healthy service: the update goes through."""
        with self.service(name), Player(self.home, name) as p:
            p.sign_in(USER, PASSWORD, remember=False)
            ready = p.wait_for_panel("ready", timeout=60)
        self.assertTrue(ready["subtitle"].endswith(NEW_VERSION), ready)
        self.assertEqual(self.home.installed_version(), NEW_VERSION)
        self.assertEqual(names_in(self.home.tmp_dir), [])
        self.assertEqual(tree_differences(self.home.game_dir, self.archive), [])
        self.assertTrue(os.path.isfile(self.home.game_file("old-only.txt")))

    def test_closing_the_window_mid_download_exits_0_and_the_next_run_repairs(self):
        with self.service("closed-mid-download", "--throttle", "400000"):
            with Player(self.home, "closed-mid-download") as p:
                p.sign_in(USER, PASSWORD, remember=False)
                partial = read_bytes(wait_for_download(p, at_least=50000))
                self.assertEqual(names_in(self.home.tmp_dir), [], "the archive has no name")
                began = time.monotonic()
                p.close_like_user()
                self.assertEqual(p.exit_status(timeout=10), 0)
                self.assertLess(time.monotonic() - began, 5)
        self.assertLess(len(partial), len(self.served))
        self.assertEqual(partial, self.served[:len(partial)])
        self.assertEqual(names_in(self.home.tmp_dir), [], "nothing is left behind")
        self.assert_old_build_in_place()
        self.repair("closed-mid-download-repair")

    def test_a_service_stalling_after_the_head_does_not_hold_the_window(self):
        with self.service("stalled", "--stall-after-head") as service:
            with Player(self.home, "stalled") as p:
                p.sign_in(USER, PASSWORD, remember=False)
                p.wait_for_panel("updating")
                service.wait_for_request("GET", "/client/download")
                # The head has come: the archive is opened, and then nothing.
                self.assertEqual(read_bytes(wait_for_download(p, at_least=0)), b"")
                time.sleep(0.5)
                self.assertEqual(p.screen()["panel"], "updating")
                began = time.monotonic()
                p.close_like_user()
                self.assertEqual(p.exit_status(timeout=10), 0)
                self.assertLess(time.monotonic() - began, 3)
        self.assertEqual(names_in(self.home.tmp_dir), [])
        self.assert_old_build_in_place()

    def test_a_reset_before_the_head_leaves_an_earlier_archive_untouched(self):
        earlier = self.served[:12345]
        with open(self.home.old_update_archive(), "wb") as f:
            f.write(earlier)
        before = files(self.home)
        with ResettingService() as service, Player(self.home, "reset") as p:
            mark = p.sign_in(USER, PASSWORD, remember=False)
            self.assertEqual(shown_error(p, mark), f"error sending request for url ({DOWNLOAD_URL})")
        self.assertGreaterEqual(service.resets, 1)
        self.assertEqual(files(self.home), before)


    def test_the_bar_shows_what_arrived_while_the_service_pauses(self):
        pause_at = 1_000_000
        download = PausingDownload(self.served, pause_at)
        with ScriptedService(download), Player(self.home, "paused") as p:
            p.sign_in(USER, PASSWORD, remember=False)
            self.assertTrue(download.paused.wait(30), "the download never reached the pause")
            total = len(self.served)
            percent = (pause_at * 200 + total) // (total * 2)  # to the nearest, halves up, as the page
            shown = f"{format_megabytes(pause_at)} / {format_megabytes(total)} ({percent}%)"
            wait_until(lambda: p.screen()["progress_label"] == shown, 10,
                       f"the label to show {shown!r} while the service waits")
            p.shot("paused", settle=False)
            self.assertEqual(read_bytes(open_archive(p)), self.served[:pause_at])
            self.assertEqual(names_in(self.home.tmp_dir), [], "the archive has no name")
            download.release()
            p.wait_for_panel("ready", timeout=60)
        self.assertEqual(self.home.installed_version(), NEW_VERSION)
        self.assertEqual(tree_differences(self.home.game_dir, self.archive), [])
        self.assertEqual(names_in(self.home.tmp_dir), [])

    def test_a_service_that_stops_mid_body_is_given_up_after_a_minute(self):
        download = PausingDownload(self.served, 1_000_000, hold=150)
        with ScriptedService(download), Player(self.home, "stopped") as p:
            mark = p.sign_in(USER, PASSWORD, remember=False)
            self.assertTrue(download.paused.wait(30), "the download never reached the pause")
            began = time.monotonic()
            self.assertEqual(shown_error(p, mark, timeout=120), "error decoding response body")
            waited = time.monotonic() - began
            p.shot("given-up")
        self.assertGreater(waited, 55)
        self.assertLess(waited, 90)
        self.assertEqual(names_in(self.home.tmp_dir), [])
        self.assert_old_build_in_place()

    def test_an_endless_error_body_shows_its_first_64_KiB(self):
        endless = ScriptedService(scripts={"/auth/login": endless_body("401 Unauthorized")})
        with endless, Player(self.home, "endless") as p:
            screen = p.finish_sign_in(p.sign_in(USER, PASSWORD, remember=False), timeout=30)
            p.shot("endless-error")
        shown = screen["error"]
        prefix = "server returned 401 Unauthorized: "
        self.assertEqual(shown, prefix + ("endless " * 8192))
        self.assertEqual(len(shown.encode()), len(prefix) + 65536)


if __name__ == "__main__":
    unittest.main()
