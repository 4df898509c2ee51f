"""The launcher as installed, seen from the X server: what its window shows
from the moment it maps, and whether the desktop can tell which entry it
belongs to.

The build is installed into a temporary prefix and the installed program is
started without a driver, the way the desktop entry starts it. Frames are
read from the X server (XGetImage) as fast as it gives them, from the first
poll that finds the window mapped until the sign-in form has painted.
"""

import configparser
import ctypes
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import HarnessError, Xvfb, headless_env, stop_process

APP_ID = "com.plenthar.korrinlauncher"
MARGIN = 16  # columns on either side that the page's card never covers
SAMPLE_AFTER_PAINT = 1.0  # seconds of frames kept after the page first painted


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_IS_VIEWABLE = 2
_Z_PIXMAP = 2
_XA_CARDINAL = 6


class XScreen:
    """Just enough Xlib to find a program's window and read its pixels."""

    def __init__(self, display):
        x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        # Windows come and go while the tree is walked: an error is no failure.
        self._on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self._on_error)
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise HarnessError("cannot open display " + display)
        self.pid_atom = x.XInternAtom(self.dpy, b"_NET_WM_PID", 0)

    def close(self):
        self.x.XCloseDisplay(self.dpy)

    def _pid_of(self, window):
        kind, fmt, items, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.dpy, window, self.pid_atom, 0, 1, 0, _XA_CARDINAL, ctypes.byref(kind),
                                     ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(after),
                                     ctypes.byref(data)) != 0 or not data.value:
            return None
        try:
            return ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if items.value == 1 else None
        finally:
            self.x.XFree(data)

    def mapped_window(self, pid):
        """(window, width, height) of the process's viewable top-level window."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, self.x.XDefaultRootWindow(self.dpy), ctypes.byref(root),
                                 ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            return None
        try:
            for i in range(count.value):
                if self._pid_of(children[i]) != pid:
                    continue
                attributes = _XWindowAttributes()
                if (self.x.XGetWindowAttributes(self.dpy, children[i], ctypes.byref(attributes))
                        and attributes.map_state == _IS_VIEWABLE):
                    return children[i], attributes.width, attributes.height
            return None
        finally:
            if children:
                self.x.XFree(children)

    def frame(self, window, width, height):
        """The window's pixels as rows of (r, g, b) bytes, or None if it is gone."""
        image = self.x.XGetImage(self.dpy, window, 0, 0, width, height, 0xFFFFFFFF, _Z_PIXMAP)
        if not image:
            return None
        im = image.contents
        try:
            if im.bits_per_pixel != 32 or im.byte_order != 0:
                raise HarnessError(f"unexpected X image layout: {im.bits_per_pixel} bits, order {im.byte_order}")
            raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        finally:
            self.x.XFree(im.data)
            self.x.XFree(image)
        return Frame(raw, width, height, im.bytes_per_line)


class Frame:
    def __init__(self, raw, width, height, stride):
        self.raw, self.width, self.height, self.stride = raw, width, height, stride

    def pixel(self, x, y):
        at = y * self.stride + x * 4
        blue, green, red = self.raw[at:at + 3]
        return red, green, blue

    def uniform(self):
        rows = [self.raw[y * self.stride:y * self.stride + self.width * 4] for y in range(self.height)]
        first = rows[0][:4]
        line = first * self.width
        return all(row == line for row in rows)

    def brightest_in_margins(self):
        """The highest channel value in the columns beside the page's card."""
        strips = b"".join(
            part for y in range(self.height)
            for part in (self.raw[y * self.stride:y * self.stride + MARGIN * 4],
                         self.raw[y * self.stride + (self.width - MARGIN) * 4:y * self.stride + self.width * 4]))
        return max(max(strips[0::4]), max(strips[1::4]), max(strips[2::4]))


class Seen:
    """What one frame showed; whole frames are too big to keep by the hundred."""

    def __init__(self, frame):
        self.uniform = frame.uniform()
        self.corner = frame.pixel(0, 0)
        self.brightest_in_margins = frame.brightest_in_margins()


def install_build(prefix):
    build = os.environ.get("LAUNCHER_BUILD_DIR")
    cmake = os.environ.get("CMAKE_COMMAND", "cmake")
    if not build:
        raise HarnessError("LAUNCHER_BUILD_DIR must name the build tree to install")
    subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, capture_output=True, timeout=120)


def desktop_entry(path):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str  # keys are case-sensitive
    with open(path) as f:
        entry.read_file(f)
    return entry["Desktop Entry"]


class InstalledWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="launcher-e2e-first-frame-")
        cls.prefix = os.path.join(cls.dir, "prefix")
        cls.xvfb = Xvfb(os.path.join(cls.dir, "xvfb.log"))
        cls.program = None
        cls.screen = None
        try:
            install_build(cls.prefix)
            cls.entry = desktop_entry(os.path.join(cls.prefix, "share", "applications", APP_ID + ".desktop"))
            home = os.path.join(cls.dir, "home")
            os.makedirs(home)
            cls.env = headless_env(home)
            cls.env["DISPLAY"] = cls.xvfb.start()
            cls.screen = XScreen(cls.env["DISPLAY"])
            cls.seen, cls.painted, cls.window = cls.watch_start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def watch_start(cls):
        """Starts the installed program as its entry says and keeps every
        frame from the first poll that finds its window mapped until the
        page has painted and a little after."""
        command = cls.entry["Exec"].split()
        # The entry names the program, which the PATH finds in games/ (as
        # Debian's does /usr/games).
        binary = shutil.which(command[0], path=os.path.join(cls.prefix, "games"))
        if binary is None:
            raise HarnessError(f"Exec={cls.entry['Exec']}: no such program in the prefix's games/")
        cls.program = subprocess.Popen([binary, *command[1:]], env=cls.env, cwd=cls.env["HOME"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(cls.dir, "launcher.log"), "wb"))
        deadline = time.monotonic() + 30
        found = None
        while found is None:
            if cls.program.poll() is not None or time.monotonic() > deadline:
                raise HarnessError("the installed launcher showed no window")
            found = cls.screen.mapped_window(cls.program.pid)
        seen = []
        painted_at = None
        while True:
            now = time.monotonic()
            if now > deadline:
                raise HarnessError(f"the page did not paint within 30 s ({len(seen)} frames)")
            frame = cls.screen.frame(*found)
            if frame is None:
                raise HarnessError("the window went away while starting")
            seen.append(Seen(frame))
            if painted_at is None and not seen[-1].uniform:
                painted_at = now
            if painted_at is not None and now - painted_at > SAMPLE_AFTER_PAINT:
                return seen, frame, found[0]

    @classmethod
    def tearDownClass(cls):
        stop_process(cls.program)
        if cls.screen is not None:
            cls.screen.close()
        cls.xvfb.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_opens_in_the_pages_own_colour(self):
        painted = self.painted
        # The page's colour where its background gradient has settled,
        # beside and below the card.
        page_colour = painted.pixel(0, painted.height - 1)
        self.assertEqual(painted.pixel(painted.width - 1, painted.height - 1), page_colour)
        self.assertLess(max(page_colour), 0x40, "the page itself is dark")

        self.assertTrue(self.seen[0].uniform, "sampling began only after the page had painted")
        shown = len(self.seen)
        for n, frame in enumerate(self.seen):
            # Up to the page's first paint the whole window is the page's
            # colour...
            if frame.uniform:
                self.assertEqual(frame.corner, page_colour, f"frame {n} of {shown}, before the page painted")
            # ...and no frame, while the page paints either, lights up
            # beside the card.
            self.assertLess(frame.brightest_in_margins, 0x40, f"frame {n} of {shown}")

    def test_window_class_matches_the_installed_entry(self):
        out = subprocess.run(["xprop", "-id", str(self.window), "WM_CLASS"], env=self.env, capture_output=True,
                             text=True, check=True, timeout=10).stdout
        found = re.fullmatch(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"\n', out)
        self.assertIsNotNone(found, out)
        instance, window_class = found.groups()
        self.assertEqual(self.entry.get("StartupWMClass"), window_class)
        # Docks that guess the entry from the class without reading it find
        # the same file.
        self.assertEqual(window_class, APP_ID)
        self.assertEqual(instance, APP_ID)


if __name__ == "__main__":
    unittest.main()
