"""Failure texts that are not plain UTF-8 on their way to the page: a raw
byte in a redirect, a NUL in an error body, the system's descriptions in a
locale of another character set. Each reaches the sign-in form whole and
readable; none passes for a success."""

import os
import subprocess
import unittest

from faults import (NEW_VERSION, OLD_VERSION, PASSWORD, USER, ScriptedService, Zeros, install_old_build,
                    new_build, shown_error, tmpfs)
from player import DevService, Player, PlayerHome

LATIN1_LOCALE = "de_DE.ISO-8859-1"


def sends(raw):
    return lambda conn: conn.sendall(raw)


def reply(status, fields, body):
    head = f"HTTP/1.1 {status}\r\n".encode() + b"".join(f + b"\r\n" for f in fields)
    return head + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body


class FailureTexts(unittest.TestCase):
    def setUp(self):
        self.home = PlayerHome(self.id().rsplit(".", 1)[-1])
        self.addCleanup(self.home.cleanup)
        os.makedirs(self.home.tmp_dir, exist_ok=True)

    def test_download_failures_reach_the_form_whole(self):
        cases = [
            ("redirect-raw-byte", reply("302 Found", [b"Location: ftp://127.0.0.1/caf\xe9.zip"], b""),
             "error following redirect for url (ftp://127.0.0.1/caf\ufffd.zip)"),
            ("error-body-nul", reply("400 Bad Request", [b"Content-Type: text/plain"], b"a\0b"),
             "server returned 400 Bad Request: a\0b"),
        ]
        for name, raw, text in cases:
            with self.subTest(name):
                install_old_build(self.home)
                with ScriptedService(sends(raw)) as service, Player(self.home, name) as p:
                    mark = p.sign_in(USER, PASSWORD, remember=False)
                    self.assertEqual(shown_error(p, mark), text)
                    p.shot("login-error")
                self.assertGreaterEqual(service.downloads, 1)
                self.assertEqual(self.home.installed_version(), OLD_VERSION)

    def test_system_texts_of_a_latin1_locale_read_correctly(self):
        available = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        self.assertIn("de_DE.iso88591", available, "scripts/setup generates the locale")
        archive = new_build(os.path.join(self.home.path, "build.zip"), {"data/zeros.bin": Zeros(4 << 20)})
        with tmpfs(self.home.data_home, "1m"):
            install_old_build(self.home)
            with DevService("latin1-full-disk", "--archive", archive, version=NEW_VERSION), \
                    Player(self.home, "latin1-full-disk", env={"LC_ALL": LATIN1_LOCALE}) as p:
                mark = p.sign_in(USER, PASSWORD, remember=False)
                self.assertEqual(shown_error(p, mark),
                                 "Auf dem Ger\u00e4t ist kein Speicherplatz mehr verf\u00fcgbar (os error 28)")
                p.shot("login-error")
            self.assertEqual(self.home.installed_version(), OLD_VERSION)


if __name__ == "__main__":
    unittest.main()
