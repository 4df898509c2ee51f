import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

const script = join(__dirname, "..", "scripts", "check-packages.mjs");
const dirs: string[] = [];

// A page folder: package.json and its lock as npm writes them, and an
// installed tree given as path -> version.
function folder(options: {
  devDependencies?: Record<string, string>;
  locked?: Record<string, { version: string; optional?: boolean }>;
  installed?: Record<string, string>;
  engines?: string;
}): string {
  const dir = mkdtempSync(join(tmpdir(), "check-packages-"));
  dirs.push(dir);
  const devDependencies = options.devDependencies ?? { tool: "1.0.0" };
  const locked = options.locked ?? { "node_modules/tool": { version: "1.0.0" } };
  const manifest = { name: "page", devDependencies, engines: { node: options.engines ?? ">=18.0.0" } };
  writeFileSync(join(dir, "package.json"), JSON.stringify(manifest));
  const lock = { lockfileVersion: 3, packages: { "": { name: "page", devDependencies: { tool: "1.0.0" } }, ...locked } };
  writeFileSync(join(dir, "package-lock.json"), JSON.stringify(lock));
  for (const [path, version] of Object.entries(options.installed ?? { "node_modules/tool": "1.0.0" })) {
    const file = join(dir, path, "package.json");
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, JSON.stringify({ name: path.split("node_modules/").pop(), version }));
  }
  return dir;
}

function check(dir: string) {
  const run = spawnSync(process.execPath, [script, dir], { encoding: "utf8" });
  return { status: run.status, stderr: run.stderr };
}

afterEach(() => {
  for (const dir of dirs.splice(0)) rmSync(dir, { recursive: true, force: true });
});

describe("the check of the installed packages", () => {
  it("passes this page's own install", () => {
    expect(check(join(__dirname, ".."))).toEqual({ status: 0, stderr: "" });
  });

  it("passes a tree that matches, skipping optional packages for other platforms", () => {
    const dir = folder({
      locked: {
        "node_modules/tool": { version: "1.0.0" },
        "node_modules/tool/node_modules/dep": { version: "2.0.0" },
        "node_modules/@scope/other-platform": { version: "1.0.0", optional: true },
      },
      installed: { "node_modules/tool": "1.0.0", "node_modules/tool/node_modules/dep": "2.0.0" },
    });
    expect(check(dir)).toEqual({ status: 0, stderr: "" });
  });

  it.each([
    ["no install at all", { installed: {} }, "node_modules/tool is missing"],
    ["a missing nested package", {
      locked: { "node_modules/tool": { version: "1.0.0" }, "node_modules/tool/node_modules/dep": { version: "2.0.0" } },
    }, "node_modules/tool/node_modules/dep is missing"],
    ["another version installed", { installed: { "node_modules/tool": "0.9.0" } },
      "node_modules/tool is 0.9.0, the lock pins 1.0.0"],
    ["an optional package at another version", {
      locked: { "node_modules/tool": { version: "1.0.0" }, "node_modules/native": { version: "3.0.0", optional: true } },
      installed: { "node_modules/tool": "1.0.0", "node_modules/native": "2.0.0" },
    }, "node_modules/native is 2.0.0, the lock pins 3.0.0"],
    ["package.json changed after the lock", { devDependencies: { tool: "1.1.0" } },
      "package-lock.json is older than the devDependencies of package.json"],
  ])("fails for %s, naming it and the way out", (_name, options, problem) => {
    const { status, stderr } = check(folder(options));
    expect(status).toBe(1);
    expect(stderr).toContain(problem);
    expect(stderr).toContain("Run scripts/setup");
  });

  it("fails on a Node older than the tools need, which setup cannot mend", () => {
    const { status, stderr } = check(folder({ engines: ">=999.0.0" }));
    expect(status).toBe(1);
    expect(stderr).toMatch(/^Node [\d.]+ is older than 999\.0\.0, .*install a newer one/);
  });

  it("lists at most five problems", () => {
    const locked = Object.fromEntries(
      ["a", "b", "c", "d", "e", "f", "g"].map((name) => [`node_modules/${name}`, { version: "1.0.0" }]),
    );
    const { status, stderr } = check(folder({ locked: { ...locked, "node_modules/tool": { version: "1.0.0" } } }));
    expect(status).toBe(1);
    expect(stderr.match(/ is missing/g)).toHaveLength(5);
    expect(stderr).toContain("... and 2 more");
  });
});
