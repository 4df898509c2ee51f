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

const fakeShell = readFileSync(new URL("./fake-shell.js", import.meta.url));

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
