"""A game running from the game directory, however the player started it:
through a script that hands over to the build's program, by an interpreter
reading the build's script, or by a program that maps the build's library.
The install is refused with the text a running Korrin gives, before the
download and again when the game was started while the download ran; the old
build and its marker stay whole, nothing of the download is left, and once
the game has ended the next sign-in installs. A shell that only works in the
game directory is no game."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import unittest

from faults import (NEW_VERSION, OLD_VERSION, PASSWORD, USER, PausingDownload, ScriptedService, files,
                    install_old_build, names_in, new_build, noise, read_bytes, shown_error)
from harness import wait_until
from player import DevService, Player, PlayerHome, tree_differences

BUSY = "Text file busy (os error 26)"

# Korrin as many games ship it: a script that starts the real program.
LAUNCH_SCRIPT = b'#!/bin/sh\ncd "$(dirname "$0")" && exec ./data/game.bin 300\n'
MAPS_LIBRARY = """
import mmap, sys, time
with open(sys.argv[1], "rb") as f:
    library = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
print("mapped", flush=True)
time.sleep(300)
"""


def old_build_with_a_game(home):
    """The old build, installed, with the pieces a game runs from: the
    launch script, its program (a copy of sleep), a script for an
    interpreter and a library."""
    install_old_build(home)
    os.makedirs(home.game_file("data"), exist_ok=True)
    with open(home.game_file("Korrin"), "wb") as f:
        f.write(LAUNCH_SCRIPT)
    shutil.copyfile("/bin/sleep", home.game_file("data", "game.bin"))
    for name in ("Korrin", "data/game.bin"):
        os.chmod(home.game_file(name), 0o755)
    with open(home.game_file("data", "start.sh"), "wb") as f:
        f.write(b"sleep 300\n")
    with open(home.game_file("data", "lib.so"), "wb") as f:
        f.write(noise(16384, "old library"))


def served_build(home):
    """The new build: it replaces every piece the game runs from."""
    return new_build(os.path.join(home.path, "served.zip"), {
        "data/game.bin": noise(30000, "new program"),
        "data/start.sh": b"echo new\n",
        "data/lib.so": noise(400000, "new library"),
    })


def start_game(command, **options):
    """A game of its own process group, so that what it starts ends with it."""
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True, **options)


def end_game(game):
    if game.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(game.pid, signal.SIGKILL)
        game.wait(10)
    if game.stdout:
        game.stdout.close()


def holds_open(pid, path):
    fd_dir = f"/proc/{pid}/fd"
    try:
        return any(os.readlink(os.path.join(fd_dir, fd)) == path for fd in os.listdir(fd_dir))
    except OSError:
        return False


def run_script(home):
    game = start_game([home.game_file("Korrin")])
    program = os.path.realpath(home.game_file("data", "game.bin"))
    wait_until(lambda: os.path.realpath(f"/proc/{game.pid}/exe") == program, 10, "the script to hand over")
    return game


def run_interpreter(home):
    game = start_game(["/bin/sh", "data/start.sh"], cwd=home.game_dir)
    script = os.path.realpath(home.game_file("data", "start.sh"))
    wait_until(lambda: holds_open(game.pid, script), 10, "the shell to read the script")
    return game


def run_mapping(home):
    game = start_game([sys.executable, "-c", MAPS_LIBRARY, home.game_file("data", "lib.so")],
                      stdout=subprocess.PIPE)
    if game.stdout.readline() != b"mapped\n":
        raise AssertionError("the library was not mapped")
    return game


def work_in_the_directory(home):
    return start_game(["sleep", "300"], cwd=home.game_dir)


class RunningGame(unittest.TestCase):
    def setUp(self):
        self.home = PlayerHome(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.home.cleanup)
        os.makedirs(self.home.tmp_dir, exist_ok=True)

    def start(self, how):
        game = how(self.home)
        self.addCleanup(end_game, game)
        return game

    def back_to_sign_in(self, p):
        if p.screen()["panel"] == "ready":
            p.click_button("Sign out")

    def assert_installs(self, p, archive):
        p.sign_in(USER, PASSWORD, remember=False)
        p.wait_for_panel("ready", timeout=60)
        self.assertEqual(self.home.installed_version(), NEW_VERSION)
        self.assertEqual(tree_differences(self.home.game_dir, archive), [])
        self.assertEqual(names_in(self.home.tmp_dir), [])

    def test_a_game_however_started_holds_the_install_back(self):
        archive = served_build(self.home)
        cases = [
            ("a script that hands over to the build's program", run_script),
            ("an interpreter reading the build's script", run_interpreter),
            ("a program mapping the build's library", run_mapping),
        ]
        service = DevService("running-game", "--archive", archive, version=NEW_VERSION)
        with service, Player(self.home, "running-game") as p:
            for name, how in cases:
                with self.subTest(name):
                    self.back_to_sign_in(p)
                    old_build_with_a_game(self.home)
                    game = self.start(how)
                    try:
                        before = files(self.home)
                        downloads = len([r for r in service.requests() if r[1] == "/client/download"])
                        mark = p.sign_in(USER, PASSWORD, remember=False)
                        self.assertEqual(shown_error(p, mark), BUSY)
                        self.assertIn("updating", [st["panel"] for st in p.seen()[mark:]])
                        self.assertEqual(files(self.home), before, "the old build changed")
                        self.assertEqual(len([r for r in service.requests() if r[1] == "/client/download"]),
                                         downloads, "no download for a build that cannot be installed")
                        self.assertIsNone(game.poll(), "the game runs on")
                        if name.startswith("a script"):
                            p.shot("login-error")
                    finally:
                        # The player quits the game; the next sign-in installs.
                        end_game(game)
                    self.assert_installs(p, archive)
            with self.subTest("a shell working in the game directory"):
                self.back_to_sign_in(p)
                old_build_with_a_game(self.home)
                shell = self.start(work_in_the_directory)
                self.assert_installs(p, archive)
                self.assertIsNone(shell.poll())

    def test_a_game_started_while_the_download_ran_holds_the_install_back(self):
        old_build_with_a_game(self.home)
        archive = served_build(self.home)
        body = read_bytes(archive)
        download = PausingDownload(body, pause_at=len(body) // 2)
        with ScriptedService(download), Player(self.home, "started-during-download") as p:
            before = files(self.home)
            mark = p.sign_in(USER, PASSWORD, remember=False)
            self.assertTrue(download.paused.wait(30), "the download never reached its pause")
            game = self.start(run_script)
            download.release()
            self.assertEqual(shown_error(p, mark), BUSY)
            self.assertEqual(files(self.home), before, "the old build changed")
            self.assertEqual(self.home.installed_version(), OLD_VERSION)
            self.assertIsNone(game.poll(), "the game runs on")
            end_game(game)
            self.assert_installs(p, archive)


if __name__ == "__main__":
    unittest.main()
