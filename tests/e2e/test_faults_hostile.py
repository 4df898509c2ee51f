"""A shared temporary directory where someone else put something at the
update archive's fixed name: the launcher refuses to write through it, says
why on the sign-in form, and the player can try again."""

import os
import unittest

from faults import (NEW_VERSION, PASSWORD, USER, files, install_old_build, new_build, read_bytes,
                    shown_error)
from player import DevService, Player, PlayerHome

OTHER_USER = 65534  # nobody


class HostileTemporaryDirectory(unittest.TestCase):
    def test_links_fifos_and_other_users_files_are_refused(self):
        home = PlayerHome("hostile-tmp")
        self.addCleanup(home.cleanup)
        install_old_build(home)
        os.makedirs(home.tmp_dir, exist_ok=True)
        os.chmod(home.tmp_dir, 0o1777)  # like /tmp: anyone may put files there
        archive = new_build(os.path.join(home.path, "served.zip"))
        victim = os.path.join(home.path, "victim.txt")
        with open(victim, "wb") as f:
            f.write(b"not to be overwritten\n")
        missing = os.path.join(home.path, "not-there")
        placed = home.update_archive()

        def link_to_victim():
            os.symlink(victim, placed)

        def dangling_link():
            os.symlink(missing, placed)

        def fifo():
            os.mkfifo(placed)

        def someone_elses_file():
            with open(placed, "wb") as f:
                f.write(b"theirs\n")
            try:
                os.chown(placed, OTHER_USER, OTHER_USER)
            except PermissionError as e:
                os.remove(placed)
                self.skipTest(f"cannot give a file to another user here: {e}")

        cases = [
            ("a link to another file", link_to_victim, "Too many levels of symbolic links (os error 40)"),
            ("a link to nothing", dangling_link, "Too many levels of symbolic links (os error 40)"),
            ("a FIFO", fifo, "No such device or address (os error 6)"),
            ("another user's file", someone_elses_file, "Permission denied (os error 13)"),
        ]
        with DevService("hostile-tmp", "--archive", archive, version=NEW_VERSION), Player(home, "hostile-tmp") as p:
            for name, place, text in cases:
                with self.subTest(name):
                    place()
                    before = files(home)
                    mark = p.sign_in(USER, PASSWORD, remember=False)
                    self.assertEqual(shown_error(p, mark), text)
                    self.assertEqual(files(home), before)
                    os.remove(placed)
            self.assertEqual(read_bytes(victim), b"not to be overwritten\n")
            self.assertFalse(os.path.lexists(missing))

            # With the name free again, the same window installs the build.
            p.sign_in(USER, PASSWORD, remember=False)
            p.wait_for_panel("ready", timeout=60)
        self.assertEqual(home.installed_version(), NEW_VERSION)
        self.assertFalse(os.path.lexists(placed))


if __name__ == "__main__":
    unittest.main()
