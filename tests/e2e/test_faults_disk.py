"""The disk getting in the way of an update: full while downloading or
unpacking, the launcher killed while unpacking, the power cut once the game
is ready, the game directory taken by a file. What the sign-in form says and
what is left on disk."""

import os
import signal
import unittest
import zipfile

from faults import (NEW_VERSION, OLD_VERSION, PASSWORD, USER, ext4_image, files, install_old_build, loop_mounted,
                    names_in, new_build, noise, power_cut, read_bytes, shown_error, tmpfs, Zeros)
from harness import wait_until
from player import APP_ID, DevService, Player, PlayerHome, tree_differences

NO_SPACE = "No space left on device (os error 28)"
BIG = 64 << 20  # zeros in bzip2: quick to serve, slow to unpack


class DiskFaults(unittest.TestCase):
    def setUp(self):
        self.home = PlayerHome(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.home.cleanup)
        os.makedirs(self.home.tmp_dir, exist_ok=True)
        self.archive_dir = os.path.join(self.home.path, "served")
        os.makedirs(self.archive_dir)

    def service(self, name, archive):
        return DevService(name, "--archive", archive, version=NEW_VERSION)

    def assert_marker_and_old_files(self):
        self.assertEqual(self.home.installed_version(), OLD_VERSION)
        self.assertTrue(os.path.isfile(self.home.game_file("old-only.txt")))

    def failed_update(self, name, archive):
        """Signs in against a healthy service; the text the form shows."""
        with self.service(name, archive), Player(self.home, name) as p:
            mark = p.sign_in(USER, PASSWORD, remember=False)
            return shown_error(p, mark)

    def test_a_full_temporary_directory_stops_the_download(self):
        archive = new_build(os.path.join(self.archive_dir, "build.zip"), {"data/big.bin": noise(1 << 20, "big")})
        with tmpfs(self.home.tmp_dir, "256k"):
            install_old_build(self.home)
            before = files(self.home)
            self.assertEqual(self.failed_update("full-tmp", archive), NO_SPACE)
            self.assertEqual(files(self.home), before)
            space = os.statvfs(self.home.tmp_dir)
            self.assertEqual(space.f_bfree, space.f_blocks, "the partial archive's space is given back")

    def test_a_full_data_home_stops_the_unpacking_and_keeps_the_marker(self):
        # Small to download, large once unpacked.
        archive = new_build(os.path.join(self.archive_dir, "build.zip"),
                            {"data/zeros.bin": Zeros(4 << 20), "zz-after.txt": b"never reached\n"})
        with tmpfs(self.home.data_home, "1m"):
            install_old_build(self.home)
            self.assertEqual(self.failed_update("full-data", archive), NO_SPACE)
            self.assertEqual(names_in(self.home.tmp_dir), [], "a failed unpacking leaves no archive")
            self.assert_marker_and_old_files()
            self.assertTrue(os.path.isfile(self.home.game_file("data", "zeros.bin")))
            self.assertFalse(os.path.exists(self.home.game_file("zz-after.txt")))

    def test_killed_while_unpacking_the_next_run_repairs(self):
        # One long entry between two short ones, so the kill lands mid-way.
        archive = new_build(os.path.join(self.archive_dir, "build.zip"),
                            {"data/zeros.bin": Zeros(BIG, zipfile.ZIP_BZIP2), "zz-after.txt": b"the last entry\n"})
        install_old_build(self.home)
        with self.service("killed", archive), Player(self.home, "killed") as p:
            p.sign_in(USER, PASSWORD, remember=False)
            big = self.home.game_file("data", "zeros.bin")
            wait_until(lambda: os.path.exists(big), 60, "the unpacking to begin", interval=0.01)
            os.kill(p.launcher_pid(), signal.SIGKILL)
            self.assertEqual(p.exit_status(timeout=10), 128 + signal.SIGKILL)
        self.assertEqual(names_in(self.home.tmp_dir), [], "a killed launcher leaves no archive")
        self.assertFalse(os.path.exists(self.home.game_file("zz-after.txt")), "the kill came after the unpacking")
        self.assertLess(os.path.getsize(big), BIG)
        self.assert_marker_and_old_files()

        with self.service("killed-repair", archive), Player(self.home, "killed-repair") as p:
            p.sign_in(USER, PASSWORD, remember=False)
            p.wait_for_panel("ready", timeout=120)
        self.assertEqual(self.home.installed_version(), NEW_VERSION)
        self.assertEqual(names_in(self.home.tmp_dir), [])
        self.assertEqual(tree_differences(self.home.game_dir, archive), [])

    def test_a_power_cut_once_the_game_is_ready_keeps_the_build_and_its_marker(self):
        # Large enough that the system would hold it back for a while.
        archive = new_build(os.path.join(self.archive_dir, "build.zip"), {"data/big.bin": noise(4 << 20, "big")})
        image = os.path.join(self.home.path, "disk.img")
        cut = os.path.join(self.home.path, "after-the-cut.img")
        with ext4_image(image, self.home.data_home):
            install_old_build(self.home)
            with self.service("power-cut", archive), Player(self.home, "power-cut") as p:
                p.sign_in(USER, PASSWORD, remember=False)
                p.wait_for_panel("ready", timeout=60)
                power_cut(image, cut)
        with loop_mounted(cut, os.path.join(self.home.path, "rebooted"), read_only=True) as rebooted:
            game = os.path.join(rebooted, APP_ID, "game")
            marker = os.path.join(game, "installed_version.json")
            self.assertTrue(os.path.exists(marker), "the marker had not reached the disk")
            self.assertEqual(read_bytes(marker), b'{"version":"%s"}' % NEW_VERSION.encode())
            self.assertEqual(tree_differences(game, archive), [])

    def test_a_file_where_the_game_directory_goes_is_left_alone(self):
        archive = new_build(os.path.join(self.archive_dir, "build.zip"))
        os.makedirs(self.home.app_dir)
        with open(self.home.game_dir, "wb") as f:
            f.write(b"not a directory\n")
        before = files(self.home)
        self.assertEqual(self.failed_update("game-is-a-file", archive), "File exists (os error 17)")
        self.assertEqual(files(self.home), before)


if __name__ == "__main__":
    unittest.main()
