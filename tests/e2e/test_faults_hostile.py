"""Something other than a file where the launcher keeps its files: a shared
temporary directory where someone else put something at the update
archive's fixed name, and FIFOs at the launcher's own files. The launcher
neither waits for them nor writes through them, says why on the screen, and
the player can go on."""

import os
import stat
import unittest

from faults import (NEW_VERSION, PASSWORD, USER, files, install_old_build, new_build, read_bytes,
                    shown_error)
from harness import wait_until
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


NO_READER = "No such device or address (os error 6)"
NOT_A_FILE = "Invalid argument (os error 22)"


class FifosAtTheLaunchersFiles(unittest.TestCase):
    def test_a_fifo_is_neither_waited_for_nor_written_to(self):
        home = PlayerHome("fifo-files")
        self.addCleanup(home.cleanup)
        install_old_build(home)
        archive = new_build(os.path.join(home.path, "served.zip"))
        marker = home.game_file("installed_version.json")
        game_session = home.game_file("session.json")
        fifos = [home.remembered_path, marker, game_session]
        os.remove(marker)
        for path in fifos:
            os.mkfifo(path)

        def shown_on_ready(mark):
            return wait_until(lambda: next((st["error"] for st in p.seen()[mark:] if st["panel"] == "ready"
                                            and st["error"]), None), 20, "the ready panel to show an error")

        with DevService("fifo-files", "--archive", archive, version=NEW_VERSION), Player(home, "fifo-files") as p:
            with self.subTest("the remembered session"):
                # Read at start: no session, so the form.
                p.wait_for_panel("login", timeout=20)
                mark = p.sign_in(USER, PASSWORD, remember=True)
                self.assertEqual(p.finish_sign_in(mark)["error"], NO_READER)
            with self.subTest("the version marker"):
                # No marker, so the update runs; recording it fails.
                mark = p.sign_in(USER, PASSWORD, remember=False)
                self.assertEqual(shown_error(p, mark), NO_READER)
                self.assertIn("updating", [st["panel"] for st in p.seen()[mark:]])
            os.remove(marker)
            p.sign_in(USER, PASSWORD, remember=False)
            p.wait_for_panel("ready", timeout=60)
            self.assertEqual(home.installed_version(), NEW_VERSION)
            with self.subTest("the game's session, nobody reading"):
                mark = len(p.seen())
                p.click_button("Play")
                self.assertEqual(shown_on_ready(mark), NO_READER)
            with self.subTest("the game's session, someone reading"):
                reader = os.open(game_session, os.O_RDONLY | os.O_NONBLOCK)
                self.addCleanup(os.close, reader)
                mark = len(p.seen())
                p.click_button("Play")
                self.assertEqual(shown_on_ready(mark), NOT_A_FILE)
                self.assertEqual(os.read(reader, 4096), b"", "the tokens went down the FIFO")
            self.assertIsNone(home.game_report(), "the game was started")
            p.close_like_user()
            self.assertEqual(p.exit_status(timeout=10), 0)
        self.assertEqual([stat.S_ISFIFO(os.lstat(path).st_mode) for path in fifos], [True, False, True])


if __name__ == "__main__":
    unittest.main()
