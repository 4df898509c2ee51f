import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

// The stylesheet exactly as the launcher's design has it, rule by rule.
const rules: [string, string][] = [
  [":root", "color-scheme:dark;font-family:Segoe UI,Inter,Avenir,Helvetica,Arial,sans-serif"],
  ["*", "box-sizing:border-box"],
  ["html,body,#root", "height:100%;margin:0"],
  ["body", "background:radial-gradient(circle at top,#1c2333,#0b0e16 65%);color:#f2f3f7"],
  [".launcher", "height:100vh;display:flex;align-items:center;justify-content:center;-webkit-user-select:none;user-select:none"],
  [".panel", "width:360px;padding:36px 32px;border-radius:16px;background:#161b29d9;border:1px solid rgba(255,255,255,.06);box-shadow:0 20px 60px #00000073;display:flex;flex-direction:column;gap:14px"],
  [".title", "margin:0;font-size:26px;font-weight:700;letter-spacing:.03em;text-align:center;background:linear-gradient(90deg,#7dd3fc,#a78bfa);-webkit-background-clip:text;background-clip:text;color:transparent"],
  [".subtitle", "margin:0 0 8px;text-align:center;color:#9aa3b8;font-size:14px"],
  [".field", "display:flex;flex-direction:column;gap:6px;font-size:13px;color:#b7bfd1"],
  [".field input", "padding:10px 12px;border-radius:8px;border:1px solid rgba(255,255,255,.1);background:#00000040;color:#f2f3f7;font-size:14px;outline:none;transition:border-color .15s ease"],
  [".field input:focus", "border-color:#7dd3fc"],
  [".checkbox", "display:flex;align-items:center;gap:8px;font-size:13px;color:#9aa3b8"],
  ["button", "font-family:inherit;cursor:pointer;border:none"],
  ["button.primary", "margin-top:8px;padding:12px;border-radius:10px;font-size:15px;font-weight:600;color:#0b0e16;background:linear-gradient(90deg,#7dd3fc,#a78bfa);transition:transform .1s ease,opacity .15s ease"],
  ["button.primary:hover:not(:disabled)", "transform:translateY(-1px)"],
  ["button.primary:disabled", "opacity:.6;cursor:default"],
  ["button.primary.play", "padding:16px;font-size:17px"],
  ["button.link", "background:none;color:#7f8aa3;font-size:13px;padding:4px"],
  ["button.link:hover", "color:#f2f3f7"],
  [".error", "margin:0;padding:8px 10px;border-radius:8px;background:#f871711f;border:1px solid rgba(248,113,113,.35);color:#fca5a5;font-size:13px"],
  [".progress-track", "height:8px;border-radius:999px;background:#ffffff14;overflow:hidden"],
  [".progress-fill", "height:100%;border-radius:999px;background:linear-gradient(90deg,#7dd3fc,#a78bfa);transition:width .2s ease"],
  [".progress-fill.indeterminate", "width:40%;animation:indeterminate 1.2s ease-in-out infinite"],
  ["@keyframes indeterminate", "0%{transform:translate(-100%)}to{transform:translate(250%)}"],
  [".progress-label", "margin:0;text-align:center;font-size:13px;color:#9aa3b8"],
];

// Top-level rules of a stylesheet as [prelude, block body]; anything between
// rules other than white space is reported as a rule of its own so it fails.
function topLevelRules(css: string): [string, string][] {
  const out: [string, string][] = [];
  let depth = 0;
  let start = 0;
  let open = 0;
  for (let i = 0; i < css.length; i++) {
    if (css[i] === "{" && depth++ === 0) open = i;
    else if (css[i] === "}" && --depth === 0) {
      out.push([css.slice(start, open).trim(), css.slice(open + 1, i)]);
      start = i + 1;
    }
  }
  if (css.slice(start).trim() !== "") out.push([css.slice(start).trim(), "<unterminated>"]);
  return out;
}

function filesBelow(dir: string): string[] {
  return readdirSync(dir, { recursive: true, encoding: "utf8" })
    .filter((f) => statSync(join(dir, f)).isFile())
    .map((f) => relative(dir, join(dir, f)))
    .sort();
}

let out: string;
let files: string[];
const read = (name: string) => readFileSync(join(out, name), "utf8");
const only = (pattern: RegExp) => {
  const found = files.filter((f) => pattern.test(f));
  expect(found).toHaveLength(1);
  return found[0]!;
};

beforeAll(() => {
  out = mkdtempSync(join(tmpdir(), "page-build-"));
  // The very command the native build runs (ui/CMakeLists.txt).
  execFileSync(process.execPath, ["node_modules/vite/bin/vite.js", "build", "--outDir", out, "--logLevel", "error"], {
    cwd: join(__dirname, ".."),
    stdio: ["ignore", "ignore", "inherit"],
  });
  files = filesBelow(out);
}, 120_000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

describe("the built page", () => {
  it("is a document, a hashed script and stylesheet, and one icon", () => {
    expect(files).toHaveLength(4);
    only(/^assets\/index-[\w-]+\.js$/);
    only(/^assets\/index-[\w-]+\.css$/);
    expect(files).toContain("index.html");
    expect(files).toContain("icon.svg");
  });

  it("has the document head and body the shell expects", () => {
    const html = read("index.html");
    expect(html).toMatch(/^<!doctype html>\s*<html lang="en">/i);
    const doc = new DOMParser().parseFromString(html, "text/html");
    expect(doc.documentElement.getAttribute("lang")).toBe("en");
    const head = [...doc.head.children].map((el) => [
      el.tagName.toLowerCase(),
      Object.fromEntries([...el.attributes].map((a) => [a.name, a.value])),
      el.textContent,
    ]);
    expect(head).toEqual([
      ["meta", { charset: "UTF-8" }, ""],
      ["link", { rel: "icon", type: "image/svg+xml", href: "/icon.svg" }, ""],
      ["meta", { name: "viewport", content: "width=device-width, initial-scale=1.0" }, ""],
      ["title", {}, "Corvane Launcher"],
      ["script", { type: "module", crossorigin: "", src: "/" + only(/\.js$/) }, ""],
      ["link", { rel: "stylesheet", crossorigin: "", href: "/" + only(/\.css$/) }, ""],
    ]);
    expect(doc.body.innerHTML.trim()).toBe('<div id="root"></div>');
  });

  it("ships the stylesheet's 25 rules in order, exactly as written", () => {
    const css = read(only(/\.css$/));
    expect(topLevelRules(css)).toEqual(rules);
  });

  it("loads nothing beyond its own files", () => {
    const css = read(only(/\.css$/));
    expect(css).not.toMatch(/url\(|@import|@font-face/);
    const js = read(only(/\.js$/));
    expect(js).not.toMatch(/\bimport\s*\(|\bfetch\s*\(|XMLHttpRequest|new URL\(|\bimport\s*["'{*]/);
    const icon = read("icon.svg");
    expect(icon.replace('xmlns="http://www.w3.org/2000/svg"', "")).not.toMatch(/https?:|href=/);
  });
});
