"""Something other than a file where the launcher keeps its files. In a
shared temporary directory someone else put something at the name the
update archive once had: the launcher's archive has no name there, so
whatever lies at it is never followed, truncated or removed and the install
goes through; and whatever goes wrong, nothing of ours is left. FIFOs at the
launcher's own files: the launcher neither waits for them nor writes through
them, says why on the screen, and the player can go on."""

import os
import stat
import unittest

from faults import (NEW_VERSION, OLD_VERSION, PASSWORD, USER, Zeros, files, install_old_build, names_in,
                    new_build, noise, read_bytes, shown_error, spoil_checksum, write_build)
from harness import wait_until
from player import DevService, Player, PlayerHome

OTHER_USER = 65534  # nobody


class HostileTemporaryDirectory(unittest.TestCase):
    def setUp(self):
        self.home = PlayerHome(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.home.cleanup)
        install_old_build(self.home)
        os.makedirs(self.home.tmp_dir, exist_ok=True)
        os.chmod(self.home.tmp_dir, 0o1777)  # like /tmp: anyone may put files there

    def test_whatever_lies_at_the_old_name_is_left_alone_and_the_install_succeeds(self):
        archive = new_build(os.path.join(self.home.path, "served.zip"))
        victim = os.path.join(self.home.path, "victim.txt")
        with open(victim, "wb") as f:
            f.write(b"not to be overwritten\n")
        missing = os.path.join(self.home.path, "not-there")
        placed = self.home.old_update_archive()

        def someone_elses_file():
            if os.geteuid() != 0:
                raise unittest.SkipTest("only root can give a file to another user")
            with open(placed, "wb") as f:
                f.write(b"theirs\n")
            os.chown(placed, OTHER_USER, OTHER_USER)

        def stale_archive():
            with open(placed, "wb") as f:
                f.write(read_bytes(archive)[:5000])

        cases = [
            ("a link to another file", lambda: os.symlink(victim, placed)),
            ("a link to nothing", lambda: os.symlink(missing, placed)),
            ("a FIFO", lambda: os.mkfifo(placed)),
            ("another user's file", someone_elses_file),
            ("a stale archive", stale_archive),
        ]
        service = DevService("hostile-tmp", "--archive", archive, version=NEW_VERSION)
        with service, Player(self.home, "hostile-tmp") as p:
            for name, place in cases:
                with self.subTest(name):
                    place()
                    try:
                        before = files(self.home)["tmp/korrin-update.zip"]
                        p.sign_in(USER, PASSWORD, remember=False)
                        p.wait_for_panel("ready", timeout=60)
                        self.assertEqual(self.home.installed_version(), NEW_VERSION)
                        self.assertEqual(files(self.home)["tmp/korrin-update.zip"], before)
                        self.assertEqual(names_in(self.home.tmp_dir), ["korrin-update.zip"])
                        # Back to the old build's marker, so that the next case downloads again.
                        p.click_button("Sign out")
                        p.wait_for_panel("login")
                    finally:
                        os.remove(placed)
                        install_old_build(self.home)
        self.assertEqual(read_bytes(victim), b"not to be overwritten\n")
        self.assertFalse(os.path.lexists(missing))

    def test_a_broken_download_or_a_failed_unpacking_leaves_nothing(self):
        build = new_build(os.path.join(self.home.path, "served.zip"))
        garbage = os.path.join(self.home.path, "garbage.zip")
        with open(garbage, "wb") as f:
            f.write(b"not a zip archive at all\n" * 1000)
        cases = [
            ("broken download", build, ["--break-after", "20000"], "error decoding response body"),
            ("failed unpacking", garbage, [], "invalid Zip archive: Could not find EOCD"),
        ]
        for name, served, options, text in cases:
            with self.subTest(name):
                with DevService(name, "--archive", served, *options, version=NEW_VERSION), \
                        Player(self.home, name.replace(" ", "-")) as p:
                    mark = p.sign_in(USER, PASSWORD, remember=False)
                    self.assertEqual(shown_error(p, mark), text)
                    # Still running, and nothing of the download is left.
                    self.assertEqual(names_in(self.home.tmp_dir), [])
                self.assertEqual(self.home.installed_version(), OLD_VERSION)


NO_READER = "No such device or address (os error 6)"
NOT_A_FILE = "Invalid argument (os error 22)"


class HostileBuilds(unittest.TestCase):
    """What a build archive, or what lies in the game directory, can do to
    an install: it fails with a text at the entry that cannot be written,
    leaves the old build's marker, and the next sign-in tries again."""

    def test_a_failed_install_is_tried_again_at_the_next_sign_in(self):
        def stray_marker(home):
            # A build carrying a developer's marker, then a large file, then
            # a damaged entry; the service publishes the marker's version.
            path = write_build(os.path.join(home.path, "served.zip"), {
                "installed_version.json": b'{"version":"7.0"}',
                "data/pack.bin": Zeros(8 << 20),
                "data/last.bin": noise(20000, "last"),
            })
            return spoil_checksum(path, "data/last.bin")

        def fifo_at_an_entry(home):
            os.remove(home.game_file("readme.txt"))
            os.mkfifo(home.game_file("readme.txt"))
            return new_build(os.path.join(home.path, "served.zip"))

        cases = [
            ("a stray marker, then a damaged entry", "7.0", stray_marker, "Invalid checksum"),
            ("a FIFO where an entry goes", NEW_VERSION, fifo_at_an_entry, NO_READER),
        ]
        for name, version, prepare, text in cases:
            with self.subTest(name):
                short = "marker" if "marker" in name else "fifo"
                home = PlayerHome("hostile-build-" + short)
                self.addCleanup(home.cleanup)
                install_old_build(home)
                archive = prepare(home)
                with DevService("hostile-build", "--archive", archive, version=version), \
                        Player(home, "hostile-build") as p:
                    for attempt in ("first", "again"):
                        mark = p.sign_in(USER, PASSWORD, remember=False)
                        self.assertEqual(shown_error(p, mark, timeout=30), text, attempt)
                        self.assertIn("updating", [st["panel"] for st in p.seen()[mark:]], attempt)
                        self.assertEqual(home.installed_version(), OLD_VERSION, attempt)
                    p.shot(f"{short}-error")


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
