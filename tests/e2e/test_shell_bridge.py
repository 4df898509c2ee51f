"""The script bridge: invoke, listen, permissions and the opener."""

import os
import re
import subprocess
import unittest

from harness import APP_ORIGIN, LauncherSession, wait_until


def changelog_version():
    """The upstream version of debian/changelog's latest entry, read by dpkg's
    own parser: the one place the version is written."""
    changelog = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debian", "changelog")
    version = subprocess.run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"], capture_output=True,
                             text=True, check=True).stdout.strip()
    return re.sub(r"-[^-]*$", "", re.sub(r"^\d+:", "", version))


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = LauncherSession("bridge").start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def assertRejects(self, answer, text):
        self.assertEqual(answer, {"ok": False, "type": "string", "value": text})

    def test_unknown_commands_reject_with_a_string(self):
        for name in ["no_such_command", "Login", "LOAD_SAVED_SESSION", ""]:
            with self.subTest(name=name):
                self.assertRejects(self.s.invoke(name), f"command {name} not found")

    def test_missing_argument_names_the_key(self):
        self.assertRejects(self.s.invoke("check_update", {}), "command check_update missing required key accessToken")
        self.assertRejects(self.s.invoke("check_update", {"access_token": "t"}),
                           "command check_update missing required key accessToken")
        self.assertRejects(self.s.invoke("save_saved_session"), "command save_saved_session missing required key tokens")

    def test_wrong_argument_shapes_reject(self):
        self.assertRejects(self.s.invoke("login", [1, 2]), "command login expects its arguments as an object")
        answer = self.s.run_async("return await window.__SHELL__.invoke('login', {n: 1n});")
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["type"], "string")

    def test_an_error_text_with_a_nul_arrives_whole(self):
        self.assertRejects(self.s.invoke("opener:reveal_item_in_dir", {"path": "rel\0ative"}),
                           "the path to reveal is not absolute: rel\0ative")

    def test_a_key_repeated_in_the_arguments_is_refused(self):
        # The page's invoke cannot repeat a key; a message written by hand
        # can. The answer is read whichever way the shell gives it.
        message = '{"cmd":"save_saved_session","args":{"tokens":{"access":"a","access":"b","refresh":"r"}}}'
        answer = self.s.run_async(
            "return await window.webkit.messageHandlers.__shell.postMessage(args[0])"
            "  .then((reply) => JSON.parse(reply), (e) => ({error: e.message}));", message)
        self.assertEqual(answer["value"], {
            "error": "invalid args `tokens` for command `save_saved_session`: member `access` occurs twice"})
        remembered = os.path.join(self.s.env["XDG_DATA_HOME"], "com.plenthar.korrinlauncher", "launcher_session.json")
        self.assertFalse(os.path.exists(remembered))

    def test_a_call_dropped_unanswered_still_settles(self):
        self.assertRejects(self.s.invoke("test:drop"), "command test:drop ended without an answer")

    def test_shell_operations(self):
        self.assertEqual(self.s.invoke("core:app.name"), {"ok": True, "value": "Corvane Launcher"})
        self.assertEqual(self.s.invoke("core:app.version"), {"ok": True, "value": changelog_version()})
        self.assertRejects(self.s.invoke("core:window.create", {"label": "second"}),
                           "core:window.create not allowed on window main: no permission of this window grants it")

    def test_bridge_is_frozen(self):
        frozen = self.s.driver.execute_script(
            "window.__SHELL__ = null; return Object.isFrozen(window.__SHELL__) && typeof window.__SHELL__.invoke");
        self.assertEqual(frozen, "function")

    def test_events_from_a_worker_arrive_in_order(self):
        result = self.s.run_async("""
            const seen = [], twice = [], other = [];
            const stopSeen = await window.__SHELL__.listen('e2e-order', (e) => seen.push(e));
            const stopTwice = await window.__SHELL__.listen('e2e-order', (e) => twice.push(e.payload.seq));
            await window.__SHELL__.listen('e2e-other', (e) => other.push(e));
            if (typeof stopSeen !== 'function') throw 'listen did not resolve to a function';
            await window.__SHELL__.invoke('test:emit', {event: 'e2e-order', count: 5000});
            const until = (f) => new Promise((ok, fail) => {
              const started = Date.now();
              const poll = () => f() ? ok() : Date.now() - started > 10000 ? fail('timed out') : setTimeout(poll, 5);
              poll();
            });
            await until(() => seen.length >= 5000 && twice.length >= 5000);
            stopSeen();
            await window.__SHELL__.invoke('test:emit', {event: 'e2e-order', count: 10});
            await until(() => twice.length >= 5010);
            await new Promise((ok) => setTimeout(ok, 100));
            return {
              seen: seen.length,
              inOrder: seen.every((e, i) => e.event === 'e2e-order' && e.payload.seq === i),
              twice: twice.length,
              twiceInOrder: twice.every((s, i) => s === (i < 5000 ? i : i - 5000)),
              other: other.length,
            };
        """)
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["value"], {"seen": 5000, "inOrder": True, "twice": 5010, "twiceInOrder": True, "other": 0})

    def test_opener_hands_web_mail_and_phone_addresses_to_the_desktop(self):
        self.assertRejects(self.s.invoke("opener:open_url", {"url": "file:///etc/passwd"}),
                           "opener:open_url not allowed on window main: the address is outside the allowed scope")
        self.assertEqual(self.s.invoke("opener:open_url", {"url": "https://example.invalid/open"}),
                         {"ok": True, "value": None})
        # A link the page shows and a navigation the page starts both end at
        # the desktop; the view stays on the launcher's page.
        self.s.driver.execute_script("""
            const a = document.createElement('a');
            a.href = 'mailto:player@example.invalid';
            a.id = 'e2e-link';
            a.textContent = 'mail';
            document.body.appendChild(a);
            a.click();
            a.remove();
            location.href = 'https://example.invalid/navigated';
        """)
        wanted = {"https://example.invalid/open", "mailto:player@example.invalid", "https://example.invalid/navigated"}
        wait_until(lambda: wanted <= set(self.s.opened_urls()), 10, "the desktop to be handed the addresses")
        self.assertTrue(self.s.driver.current_url.startswith(APP_ORIGIN + "/"))
        self.assertTrue(self.s.driver.execute_script("return !!window.__SHELL__"))

    def test_reveal_item_in_dir_opens_its_folder(self):
        folder = os.path.join(self.s.home, "reveal-me")
        os.makedirs(folder, exist_ok=True)
        item = os.path.join(folder, "build.zip")
        open(item, "w").close()
        # No session bus here, so no file manager answers: the folder opens.
        self.assertEqual(self.s.invoke("opener:reveal_item_in_dir", {"path": item}), {"ok": True, "value": None})
        # GIO hands a local folder to the handler as a path or as a file URI.
        wait_until(lambda: {folder, "file://" + folder} & set(self.s.opened_urls()), 10, "the folder to be opened")
        self.assertRejects(self.s.invoke("opener:reveal_item_in_dir", {"path": item + ".missing"}),
                           "No such file or directory (os error 2)")
        self.assertRejects(self.s.invoke("opener:reveal_item_in_dir", {"path": "relative/path"}),
                           "the path to reveal is not absolute: relative/path")


class Reload(unittest.TestCase):
    """A reloaded page starts with no handlers in the shell."""

    def test_registrations_go_with_the_document(self):
        with LauncherSession("bridge-reload") as s:
            s.wait_for_bridge()
            # The page itself may listen at start; count from what it holds.
            before = s.invoke("test:listeners")["value"]
            answer = s.run_async("""
                await window.__SHELL__.listen('e2e-a', () => {});
                await window.__SHELL__.listen('e2e-a', () => {});
                const stop = await window.__SHELL__.listen('e2e-b', () => {});
                stop();
                await window.__SHELL__.invoke('test:emit', {event: 'e2e-a', count: 1});
                return await window.__SHELL__.invoke('test:listeners');""")
            self.assertEqual(answer, {"ok": True, "value": before + 2})
            s.driver.refresh()
            s.wait_for_bridge()
            self.assertEqual(s.invoke("test:listeners"), {"ok": True, "value": before})
            # The new document listens and is answered once per event.
            answer = s.run_async("""
                const got = [];
                await window.__SHELL__.listen('e2e-a', (e) => got.push(e.payload.seq));
                await window.__SHELL__.invoke('test:emit', {event: 'e2e-a', count: 3});
                const started = Date.now();
                while (got.length < 3 && Date.now() - started < 10000) await new Promise((ok) => setTimeout(ok, 5));
                await new Promise((ok) => setTimeout(ok, 100));
                return got;""")
            self.assertEqual(answer, {"ok": True, "value": [0, 1, 2]})


if __name__ == "__main__":
    unittest.main()
