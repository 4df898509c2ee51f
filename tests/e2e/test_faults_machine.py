"""What the player's own machine holds, met where the player meets it: the
game started by Play sees only the standard streams, whatever the launcher
holds open; a build that ships a file named like the marker in another case
keeps it on a disk that keeps case apart, while on one that folds case the
marker stays the launcher's; and the links a player made in the game
directory, to /dev/null to switch a file off or to a directory on another
disk, are written through and stay."""

import os
import unittest

from faults import (NEW_VERSION, OLD_VERSION, PASSWORD, USER, folding_disk, files, install_old_build, new_build,
                    noise, read_bytes, shown_error, spoil_checksum, tmpfs, write_build)
from player import DevService, Player, PlayerHome, demo_archive, tree_differences

FORGED_MARKER = b'{"version":"7.0"}'


class GameDescriptors(unittest.TestCase):
    def test_the_game_sees_only_the_standard_streams(self):
        home = PlayerHome("descriptors")
        self.addCleanup(home.cleanup)
        cases = [
            ("as the launcher is started", {}),
            ("with more descriptors open at its start", {"LAUNCHER_E2E_EXTRA_FDS": "1"}),
        ]
        with DevService("descriptors", "--archive", demo_archive()):
            for name, env in cases:
                with self.subTest(name), \
                        Player(home, "descriptors", env={"KORRIN_DEMO_REPORT_DESCRIPTORS": "1", **env}) as p:
                    p.sign_in(USER, PASSWORD, remember=False)
                    p.wait_for_panel("ready", timeout=60)
                    held = set(os.listdir(f"/proc/{p.launcher_pid()}/fd"))
                    if env:
                        self.assertLessEqual({"5", "7", "9"}, held, "the launcher was started with them")
                    self.assertGreater(len(held), 3)
                    report = p.play()
                    self.assertEqual(sorted(report["descriptors"]), ["0", "1", "2"], report["descriptors"])
                    self.assertEqual(report["session"], "ok")
                    self.assertEqual(p.screen()["error"], None)


class CaseOfTheMarker(unittest.TestCase):
    def setUp(self):
        self.home = PlayerHome(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.home.cleanup)
        os.makedirs(self.home.tmp_dir, exist_ok=True)

    def test_on_a_disk_that_keeps_case_apart_the_build_keeps_its_files(self):
        install_old_build(self.home)
        archive = new_build(os.path.join(self.home.path, "served.zip"), {
            "INSTALLED_VERSION.JSON": FORGED_MARKER,
            "Installed_Version.json/readme.txt": b"a folder of the build's own\n",
        })
        with DevService("case-kept", "--archive", archive, version=NEW_VERSION), \
                Player(self.home, "case-kept") as p:
            p.sign_in(USER, PASSWORD, remember=False)
            p.wait_for_panel("ready", timeout=60)
        self.assertEqual(tree_differences(self.home.game_dir, archive), [])
        self.assertEqual(self.home.installed_version(), NEW_VERSION)

    def test_on_a_disk_that_folds_case_the_marker_stays_the_launchers(self):
        # The service names the forged marker's version: were it written in
        # the marker's place, the broken build would pass for installed.
        forged = write_build(os.path.join(self.home.path, "served.zip"), {
            "INSTALLED_VERSION.JSON": FORGED_MARKER,
            "Installed_Version.json/readme.txt": b"the marker as a folder\n",
            "data/pack.bin": noise(300000, "pack"),
            "data/last.bin": noise(20000, "last"),
        })
        spoil_checksum(forged, "data/last.bin")
        with folding_disk(os.path.join(self.home.path, "disk.img"), self.home.game_dir):
            install_old_build(self.home)
            with DevService("case-folded", "--archive", forged, version="7.0"), \
                    Player(self.home, "case-folded") as p:
                for attempt in ("first", "again"):
                    mark = p.sign_in(USER, PASSWORD, remember=False)
                    self.assertEqual(shown_error(p, mark), "Invalid checksum", attempt)
                    self.assertEqual(self.home.installed_version(), OLD_VERSION, attempt)
                self.assertEqual(sorted(os.listdir(self.home.game_dir)),
                                 ["data", "installed_version.json", "old-only.txt", "readme.txt"])


class LinksThePlayerMade(unittest.TestCase):
    def test_links_in_the_game_directory_are_written_through_and_stay(self):
        home = PlayerHome("player-links")
        self.addCleanup(home.cleanup)
        os.makedirs(home.tmp_dir, exist_ok=True)
        archive = new_build(os.path.join(home.path, "served.zip"),
                            {"data/crash-reporter.bin": noise(20000, "reporter")})
        other_disk = os.path.join(home.path, "other-disk")
        with tmpfs(other_disk, "16m"):
            install_old_build(home)
            # A file switched off, and the game's data on a larger disk.
            os.makedirs(os.path.join(other_disk, "data"))
            os.symlink(os.path.join(other_disk, "data"), home.game_file("data"))
            os.symlink("/dev/null", os.path.join(other_disk, "data", "crash-reporter.bin"))
            service = DevService("player-links", "--archive", archive, version=NEW_VERSION)
            with service, Player(home, "player-links") as p:
                p.sign_in(USER, PASSWORD, remember=False)
                p.wait_for_panel("ready", timeout=60)
                self.assertEqual(home.installed_version(), NEW_VERSION)
                before = files(home)
                self.assertEqual(before["data/com.plenthar.korrinlauncher/game/data"],
                                 ("link", os.path.join(other_disk, "data")))
                self.assertEqual(os.readlink(os.path.join(other_disk, "data", "crash-reporter.bin")),
                                 "/dev/null")
                self.assertEqual(read_bytes(os.path.join(other_disk, "data", "levels", "one.bin")),
                                 noise(40000, "level one"))
                # Installed for good: the next sign-in finds it up to date.
                p.click_button("Sign out")
                p.sign_in(USER, PASSWORD, remember=False)
                p.wait_for_panel("ready", timeout=60)
                self.assertEqual(len([r for r in service.requests() if r[1] == "/client/download"]), 1)
                self.assertEqual(files(home), before)


if __name__ == "__main__":
    unittest.main()
