// Looks at the page as a player would before the native window exists: serves
// a page build on loopback with a scripted stand-in for the shell's bridge and
// has headless Chromium take one 420x620 screenshot per scene.
// Usage: npm run screenshots [-- <build dir> [<output dir>]] (needs Debian's chromium)
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";

const [buildDir = "dist", outDir = join(tmpdir(), "corvane-page-shots")] = process.argv.slice(2);

// Runs in the page before its module script: answers commands per scene.
const fakeShell = `
(() => {
  const scene = new URLSearchParams(location.search).get("scene");
  const never = new Promise(() => {});
  const tokens = { access: "a", refresh: "r" };
  const outdated = { version: "2.0.1", up_to_date: false };
  const current = { version: "1.4.0", up_to_date: true };
  const table = {
    login: { load_saved_session: null },
    "login-error": { load_saved_session: tokens, check_update: Error("server returned 503 Service Unavailable: maintenance until 18:00") },
    "signing-in": { load_saved_session: null, login: never },
    checking: { load_saved_session: tokens, check_update: never },
    "progress-unknown": { load_saved_session: tokens, check_update: outdated, download_and_install: never },
    progress: { load_saved_session: tokens, check_update: outdated, download_and_install: never, progress: { downloaded: 49807360, total: 157286400 } },
    ready: { load_saved_session: tokens, check_update: current },
    "ready-error": { load_saved_session: tokens, check_update: current, launch_game: Error("game executable not found at /home/player/.local/share/com.plenthar.korrinlauncher/game/Korrin"), click: "button.play" },
    launching: { load_saved_session: tokens, check_update: current, launch_game: never, click: "button.play" },
  }[scene];
  let handler = null;
  window.__SHELL__ = {
    invoke(cmd) {
      const v = table[cmd];
      if (v instanceof Promise) return v;
      if (v instanceof Error) return Promise.reject(v.message);
      return Promise.resolve(v === undefined ? null : v);
    },
    listen(_event, h) {
      handler = h;
      if (table.progress) setTimeout(() => handler({ event: "download-progress", payload: table.progress }), 100);
      return Promise.resolve(() => { handler = null; });
    },
  };
  const act = () => {
    if (table.click) document.querySelector(table.click)?.click();
    if (scene === "signing-in") {
      const [user, pass] = document.querySelectorAll("input");
      for (const [el, v] of [[user, "ana@example.com"], [pass, "hunter22"]]) {
        el.value = v;
        el.dispatchEvent(new Event("input", { bubbles: true }));
      }
      setTimeout(() => document.querySelector("button.primary").click(), 50);
    }
  };
  setTimeout(act, 300);
})();
`;

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const server = createServer((req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  if (path === "/fake-shell.js") {
    res.writeHead(200, { "content-type": types[".js"] }).end(fakeShell);
    return;
  }
  try {
    const file = join(buildDir, normalize(path === "/" ? "/index.html" : path));
    let body = readFileSync(file);
    if (file.endsWith("index.html")) {
      body = body.toString().replace("<head>", '<head><script src="/fake-shell.js"></script>');
    }
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});

// Chromium runs while this process keeps serving, so it is never waited for synchronously.
const run = promisify(execFile);

server.listen(0, "127.0.0.1", async () => {
  const { port } = server.address();
  mkdirSync(outDir, { recursive: true });
  const scenes = ["login", "login-error", "signing-in", "checking", "progress-unknown", "progress", "ready", "ready-error", "launching"];
  for (const scene of scenes) {
    const shot = join(outDir, `${scene}.png`);
    await run("chromium", [
      "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
      "--window-size=420,620", "--virtual-time-budget=1500", `--screenshot=${shot}`,
      `http://127.0.0.1:${port}/?scene=${scene}`,
    ], { timeout: 60_000 });
    console.log(shot);
  }
  server.close();
});
