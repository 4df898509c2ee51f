"""What the fault tests need beyond the player helpers: build archives made
here, a scripted service (a download that resets before its head or pauses
part way, an endless error body), the update archive the launcher holds
open, a small tmpfs, and the state of the player's files to compare before
and after.

    home = PlayerHome("faults-x")
    installed = install_old_build(home)     # marker 1.0.0 and an old file
    before = files(home)
    ... a failed update ...
    self.assertEqual(files(home), before)   # nothing changed
"""

import contextlib
import hashlib
import os
import shutil
import socket
import stat
import struct
import subprocess
import threading
import time
import unittest
import zipfile

from harness import HarnessError, wait_until
from player import SERVICE_PORT, assert_port_free

OLD_VERSION = "1.0.0"
NEW_VERSION = "2.0.0"
USER = "demo"
PASSWORD = "demo"
DOWNLOAD_URL = f"http://127.0.0.1:{SERVICE_PORT}/client/download?platform=linux"


class Zeros:
    """An entry of `size` zero bytes, written piece by piece."""

    def __init__(self, size, method=zipfile.ZIP_DEFLATED):
        self.size = size
        self.method = method


def write_build(path, entries):
    """A build archive with `entries` ({name: bytes or Zeros}), in order."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            if isinstance(data, Zeros):
                info = zipfile.ZipInfo(name)
                info.compress_type = data.method
                with z.open(info, "w", force_zip64=data.size >= 1 << 31) as entry:
                    for start in range(0, data.size, 1 << 20):
                        entry.write(bytes(min(1 << 20, data.size - start)))
            else:
                z.writestr(name, data)
    return path


def spoil_checksum(path, name):
    """Gives the entry `name` of the archive at `path` a wrong CRC-32, in its
    local header and in the central directory alike."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        wrong = struct.pack("<I", info.CRC ^ 1)
        data[info.header_offset + 14:info.header_offset + 18] = wrong
        encoded = name.encode()
        at = data.find(b"PK\x01\x02")
        while at >= 0:
            length = struct.unpack_from("<H", data, at + 28)[0]
            if data[at + 46:at + 46 + length] == encoded:
                data[at + 16:at + 20] = wrong
            at = data.find(b"PK\x01\x02", at + 46)
        f.seek(0)
        f.write(data)
    return path


def noise(size, seed):
    """Bytes no compressor can shrink, the same for the same seed."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{seed}:{counter}".encode()).digest()
        counter += 1
    return bytes(out[:size])


def new_build(path, extra=None):
    """The build the service publishes as NEW_VERSION: the executable, a
    file that replaces one of the old build and a level in a directory the
    archive does not list."""
    entries = {
        "Korrin": b"#!/bin/sh\necho new build\n",
        "readme.txt": b"the new build\n",
        "data/levels/one.bin": noise(40000, "level one"),
    }
    entries.update(extra or {})
    return write_build(path, entries)


def install_old_build(home):
    """The state after an earlier complete install of OLD_VERSION."""
    os.makedirs(home.game_dir, exist_ok=True)
    with open(home.game_file("readme.txt"), "wb") as f:
        f.write(b"the old build\n")
    with open(home.game_file("old-only.txt"), "wb") as f:
        f.write(b"a file the new build does not have\n")
    with open(home.game_file("installed_version.json"), "w") as f:
        f.write('{"version":"%s"}' % OLD_VERSION)


def files(home):
    """What lies in the player's game directory and temporary directory:
    {path relative to the home: (kind, detail)}, links not followed."""
    found = {}
    for top in (home.game_dir, home.tmp_dir):
        if not os.path.lexists(top):
            continue
        found[os.path.relpath(top, home.path)] = describe(top)
        if not os.path.isdir(top) or os.path.islink(top):
            continue
        for root, dirs, names in os.walk(top):
            for name in dirs + names:
                path = os.path.join(root, name)
                found[os.path.relpath(path, home.path)] = describe(path)
    return found


def describe(path):
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return ("dir", None)
    if stat.S_ISFIFO(st.st_mode):
        return ("fifo", None)
    with open(path, "rb") as f:
        return ("file", hashlib.sha256(f.read()).hexdigest(), st.st_uid)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def shown_error(player, mark, timeout=60):
    """After a sign-in submitted at `mark` was accepted: waits until the
    update has failed and the form is back; the text it shows."""

    def back_with_text():
        states = player.seen()[mark:]
        left = any(st["panel"] not in ("login", None) for st in states)
        now = player.screen()
        if left and now["panel"] == "login" and now["error"]:
            return now["error"]
        if now["panel"] == "ready":
            raise HarnessError("the update succeeded where it was meant to fail")
        return None

    return wait_until(back_with_text, timeout, "the sign-in form with the update's error")


def open_archive(player):
    """The update archive the launcher is writing: it has no name in the
    temporary directory, so it is reached through the launcher's open
    descriptors (/proc/PID/fd/N). None while it has none open."""
    pid = player.launcher_pid()
    fd_dir = f"/proc/{pid}/fd"
    tmp = os.path.realpath(player.player_home.tmp_dir) + "/"
    with contextlib.suppress(FileNotFoundError):
        for fd in os.listdir(fd_dir):
            with contextlib.suppress(FileNotFoundError):
                target = os.readlink(os.path.join(fd_dir, fd))
                if target.startswith(tmp) and target.endswith(" (deleted)"):
                    return os.path.join(fd_dir, fd)
    return None


def wait_for_download(player, at_least=1, timeout=60):
    """Waits until the progress panel is up and the update archive holds at
    least `at_least` bytes; the archive's /proc path."""

    def growing():
        path = open_archive(player)
        try:
            size = os.path.getsize(path) if path else -1
        except FileNotFoundError:
            return None
        return path if size >= at_least and player.screen()["panel"] == "updating" else None

    return wait_until(growing, timeout, f"the update archive to hold {at_least} bytes", interval=0.02)


def names_in(path):
    return sorted(os.listdir(path))


@contextlib.contextmanager
def tmpfs(path, size):
    """A small tmpfs mounted at `path` for the duration; skips the test
    where mounting is not permitted."""
    os.makedirs(path, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path],
                            capture_output=True, text=True, timeout=20)
    if result.returncode != 0:
        raise unittest.SkipTest(f"cannot mount a tmpfs here: {result.stderr.strip() or result.returncode}")
    try:
        yield path
    finally:
        if subprocess.run(["umount", path], capture_output=True, timeout=20).returncode != 0:
            # Still busy (a launcher that did not exit): detach it all the same.
            subprocess.run(["umount", "-l", path], capture_output=True, timeout=20)


@contextlib.contextmanager
def folding_disk(image, path, size=32 << 20):
    """A disk that folds case, as players' exFAT drives do: a small exFAT
    file system in the file `image` on a loop device, mounted at `path`
    through FUSE (exfat-fuse) for the duration, so that the kernel needs
    neither exFAT nor casefolding. Skips the test where it cannot be had."""
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        raise unittest.SkipTest("needs root and /dev/fuse to mount an exFAT disk")
    missing = [tool for tool in ("mkfs.exfat", "mount.exfat-fuse", "fusermount", "losetup") if not shutil.which(tool)]
    if missing:
        raise unittest.SkipTest(f"needs {', '.join(missing)} (scripts/setup installs them)")
    with open(image, "wb") as f:
        f.truncate(size)
    made = _run(["mkfs.exfat", image])
    if made.returncode != 0:
        raise unittest.SkipTest(f"cannot make an exFAT image here: {made.stderr.strip() or made.returncode}")
    attached = _run(["losetup", "--find", "--show", image])
    if attached.returncode != 0:
        raise unittest.SkipTest(f"no loop device here: {attached.stderr.strip() or attached.returncode}")
    device = attached.stdout.strip()
    try:
        os.makedirs(path, exist_ok=True)
        mounted = _run(["mount.exfat-fuse", device, path])
        if mounted.returncode != 0:
            raise unittest.SkipTest(f"cannot mount an exFAT disk here: {mounted.stderr.strip() or mounted.returncode}")
        try:
            yield path
        finally:
            if _run(["fusermount", "-u", path]).returncode != 0:
                _run(["umount", "-l", path])  # still busy: detach it all the same
    finally:
        _run(["losetup", "-d", device])


class ScriptedService:
    """A stand-in for the service on the launcher's port that signs in and
    names NEW_VERSION like the real one, and answers every download request
    with `download(conn)`: whatever bytes, or none, the test wants on the wire.
    Any other path may be given a script of its own in `scripts` ({path:
    script}). Each connection is served on a thread of its own."""

    REPLIES = {
        ("POST", "/auth/login"): b'{"access":"access-token","refresh":"refresh-token"}',
        ("GET", "/client/latest"): b'{"version":"%s"}' % NEW_VERSION.encode(),
    }

    def __init__(self, download=None, scripts=None):
        self.scripts = dict(scripts or {})
        if download is not None:
            self.scripts["/client/download"] = download
        self.listener = None
        self.thread = None
        self.running = False
        self.answered = []  # the paths scripts answered, in order

    @property
    def downloads(self):
        return self.answered.count("/client/download")

    def __enter__(self):
        assert_port_free()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", SERVICE_PORT))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        for script in self.scripts.values():
            if hasattr(script, "release"):
                script.release()
        self.thread.join(10)
        self.listener.close()
        return False

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()

    def _connection(self, conn):
        with conn:
            conn.settimeout(10)
            with contextlib.suppress(OSError):
                self._answer(conn)

    def _answer(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                return
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        path = target.split("?", 1)[0]
        length = next((int(l.split(":", 1)[1]) for l in lines[1:] if l.lower().startswith("content-length:")), 0)
        while len(body) < length:
            piece = conn.recv(65536)
            if not piece:
                return
            body += piece
        if path in self.scripts:
            self.answered.append(path)
            self.scripts[path](conn)
            return
        reply = self.REPLIES.get((method, path))
        status = b"200 OK" if reply else b"404 Not Found"
        reply = reply or b'{"error":"not found"}'
        conn.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\nContent-Length: "
                     + str(len(reply)).encode() + b"\r\nConnection: close\r\n\r\n" + reply)


def reset_connection(conn):
    # No linger: close sends a reset instead of an orderly end.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class ResettingService(ScriptedService):
    """Resets the connection of every download request before any reply head."""

    def __init__(self):
        super().__init__(reset_connection)

    @property
    def resets(self):
        return self.downloads


def _run(command, timeout=60):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout)


@contextlib.contextmanager
def loop_mounted(image, path, read_only=False):
    """The ext4 file system in the file `image` on a loop device, mounted at
    `path` for the duration; skips the test where that is not possible."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to loop-mount an ext4 image")
    os.makedirs(path, exist_ok=True)
    attached = _run(["losetup", "--find", "--show", image])
    if attached.returncode != 0:
        raise unittest.SkipTest(f"no loop device here: {attached.stderr.strip() or attached.returncode}")
    device = attached.stdout.strip()
    try:
        mounted = _run(["mount", "-t", "ext4", "-o", "ro" if read_only else "rw", device, path])
        if mounted.returncode != 0:
            raise unittest.SkipTest(f"cannot mount {device} here: {mounted.stderr.strip() or mounted.returncode}")
        try:
            yield path
        finally:
            if _run(["umount", path]).returncode != 0:
                _run(["umount", "-l", path])  # still busy: detach it all the same
    finally:
        _run(["losetup", "-d", device])


@contextlib.contextmanager
def ext4_image(image, path, size=64 << 20):
    """A fresh ext4 file system of `size` bytes in the file `image`,
    mounted at `path` for the duration (see loop_mounted)."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to loop-mount an ext4 image")
    with open(image, "wb") as f:
        f.truncate(size)
    made = _run(["mkfs.ext4", "-q", "-F", image])
    if made.returncode != 0:
        raise unittest.SkipTest(f"cannot make an ext4 image here: {made.stderr.strip() or made.returncode}")
    with loop_mounted(image, path):
        yield path


def power_cut(image, copy):
    """What a power cut at this moment would leave of the loop device's
    file system: what the device has been given so far (the image file),
    as the next boot finds it once the journal is replayed."""
    shutil.copyfile(image, copy)
    checked = _run(["e2fsck", "-f", "-y", copy], timeout=120)
    # 1: errors found and corrected, which the journal's replay counts as.
    if checked.returncode not in (0, 1):
        raise HarnessError(f"e2fsck left the copy broken ({checked.returncode}):\n{checked.stdout}{checked.stderr}")
    return copy


class PausingDownload:
    """Sends `body` with its length, but stops after `pause_at` bytes until
    released (or for `hold` seconds at most); the last `last_piece` bytes
    before the pause go out in one send after the rest has drained, so that
    they arrive as one read."""

    def __init__(self, body, pause_at, last_piece=100_000, hold=120):
        self.body = body
        self.pause_at = pause_at
        self.last_piece = last_piece
        self.hold = hold
        self.paused = threading.Event()
        self._released = threading.Event()

    def release(self):
        self._released.set()

    def __call__(self, conn):
        conn.settimeout(self.hold + 10)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: "
                     + str(len(self.body)).encode() + b"\r\nConnection: close\r\n\r\n")
        before = self.pause_at - self.last_piece
        conn.sendall(self.body[:before])
        time.sleep(0.5)
        conn.sendall(self.body[before:self.pause_at])
        self.paused.set()
        if self._released.wait(self.hold):
            conn.sendall(self.body[self.pause_at:])


def endless_body(status):
    """A reply of `status` whose body never ends (for a minute at most)."""

    def script(conn):
        conn.sendall(b"HTTP/1.1 " + status.encode() + b"\r\nContent-Type: text/plain\r\n"
                     b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        piece = b"%x\r\n" % 65536 + b"endless " * 8192 + b"\r\n"
        stop = time.monotonic() + 60
        while time.monotonic() < stop:
            conn.sendall(piece)

    return script
