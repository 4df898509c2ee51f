"""The launcher's window and the page it serves itself."""

import os
import re
import time
import unittest

from harness import APP_NAME, APP_ORIGIN, SCREEN, LauncherSession, artifacts_dir, wait_until


class WindowAndPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = LauncherSession("window").start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_window_is_fixed_centred_and_titled(self):
        wid = self.s.window_id()
        info = self.s.x("xwininfo", "-id", str(wid))
        geometry = {k: int(v) for k, v in re.findall(r"^\s*(Width|Height|Absolute upper-left X|Absolute upper-left Y):\s+(-?\d+)", info, re.M)}
        self.assertEqual((geometry["Width"], geometry["Height"]), (420, 620))
        self.assertEqual((geometry["Absolute upper-left X"], geometry["Absolute upper-left Y"]),
                         ((SCREEN[0] - 420) // 2, (SCREEN[1] - 620) // 2))
        hints = self.s.x("xprop", "-id", str(wid), "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 420 by 620", hints)
        self.assertIn("maximum size: 420 by 620", hints)
        self.assertEqual(self.s.x("xprop", "-id", str(wid), "_NET_WM_NAME").strip(),
                         f'_NET_WM_NAME(UTF8_STRING) = "{APP_NAME}"')
        self.assertIn("Icon (32 x 32)", self.s.x("xprop", "-id", str(wid), "_NET_WM_ICON"))
        # Decorated by the desktop (no hint asking it not to), and focused.
        self.assertNotIn("_MOTIF_WM_HINTS", self.s.x("xprop", "-id", str(wid)))
        self.assertIn("accepts input or input focus: True", self.s.x("xprop", "-id", str(wid), "WM_HINTS"))
        self.assertEqual(int(self.s.x("xdotool", "getwindowfocus")), wid)
        self.assertEqual(self.s.driver.title, APP_NAME)
        self.s.screenshot("shell-window.png")

    def test_no_context_menu(self):
        # Right button or the menu key: the page hears of it, and no menu comes up.
        wid = str(self.s.window_id())
        self.s.driver.execute_script(
            "window.__e2eMenus = 0; addEventListener('contextmenu', () => window.__e2eMenus++);")
        self.s.x("xdotool", "windowfocus", "--sync", wid)
        shown = self.shown_windows()
        asks = [("right button", ["mousemove", "--window", wid, "210", "330", "click", "3"]),
                ("menu key", ["key", "--window", wid, "Menu"])]
        for asked, (name, how) in enumerate(asks, start=1):
            with self.subTest(name):
                self.s.x("xdotool", *how)
                wait_until(lambda: self.s.driver.execute_script("return window.__e2eMenus") >= asked, 10,
                           "the page to see the request")
                time.sleep(1)  # a menu would be up by now
                self.assertEqual(self.shown_windows(), shown)
        self.s.x("import", "-window", "root", os.path.join(artifacts_dir(), "shell-no-context-menu.png"))

    def shown_windows(self):
        """The top-level windows on the screen (a menu is one of them)."""
        tree = self.s.x("xwininfo", "-root", "-children")
        ids = re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M)
        return {i for i in ids if "Map State: IsViewable" in self.s.x("xwininfo", "-id", i)}

    def test_page_paths(self):
        document = self.s.fetch("/index.html")
        self.assertEqual(document["status"], 200)
        self.assertTrue(document["type"].startswith("text/html"), document["type"])
        self.assertIn("<title>Corvane Launcher</title>", document["text"])
        for path in ["/", "/settings/profile", "/assets/index-missing.js", "/%69ndex.html", "/index"]:
            with self.subTest(path=path):
                self.assertEqual(self.s.fetch(path), document)

        script = self.s.driver.execute_script("return document.querySelector('script[type=module]').src")
        self.assertTrue(script.startswith(APP_ORIGIN + "/assets/index-"), script)
        path = script[len(APP_ORIGIN):]
        served = self.s.fetch(path)
        self.assertEqual(served["status"], 200)
        self.assertTrue(served["type"].startswith("text/javascript"), served["type"])
        encoded = self.s.fetch(path.replace("/assets/", "/%61ssets/"))
        self.assertEqual(encoded, served)

    def test_no_security_policy_header(self):
        headers = self.s.run_async("const r = await fetch('/'); return [...r.headers.keys()];")["value"]
        self.assertNotIn("content-security-policy", headers)

    def test_reload_on_unknown_path_shows_the_page(self):
        try:
            self.s.driver.get(APP_ORIGIN + "/a/path/the/page/never/uses")
            self.s.wait_for_bridge()
            self.assertEqual(self.s.driver.title, APP_NAME)
            self.assertTrue(self.s.driver.execute_script("return !!document.getElementById('root')"))
        finally:
            self.s.driver.get(APP_ORIGIN + "/index.html")
            self.s.wait_for_bridge()


if __name__ == "__main__":
    unittest.main()
