import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// The oldest Node the page's toolchain has to run on: Debian 12's own.
const debianNode = "18.19.0";

type Version = [number, number, number];
const parse = (text: string): Version => {
  const parts = text.split(".").map(Number);
  return [parts[0] ?? 0, parts[1] ?? 0, parts[2] ?? 0];
};
const compare = (a: Version, b: Version) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];

// The range forms npm packages give for "engines": alternatives joined by
// "||", each a list of comparators (>=, >, <=, <, =, ^, ~) on a version that
// may leave out its minor and patch numbers.
function satisfies(version: string, range: string): boolean {
  const v = parse(version);
  return range.split("||").some((alternative) =>
    alternative
      .trim()
      .replace(/([<>=^~]+)\s+/g, "$1")
      .split(/\s+/)
      .every((comparator) => {
        const match = /^(>=|<=|>|<|=|\^|~)?v?(\d+(?:\.\d+){0,2})(?:\.[x*])*$/.exec(comparator);
        if (!match) throw new Error(`cannot read the range ${JSON.stringify(range)}`);
        const [, op = "=", text = ""] = match;
        const bound = parse(text);
        const order = compare(v, bound);
        const given = text.split(".").length;
        switch (op) {
          case ">=": return order >= 0;
          case ">": return order > 0;
          case "<=": return order <= 0;
          case "<": return order < 0;
          case "^": return order >= 0 && v[0] === bound[0];
          case "~": return order >= 0 && v[0] === bound[0] && (given === 1 || v[1] === bound[1]);
          default: return v.slice(0, given).every((n, i) => n === bound[i]);
        }
      }),
  );
}

const lock = JSON.parse(readFileSync(join(__dirname, "..", "package-lock.json"), "utf8"));
const manifest = JSON.parse(readFileSync(join(__dirname, "..", "package.json"), "utf8"));
const ranges: [string, string][] = Object.entries(lock.packages as Record<string, { engines?: { node?: string } }>)
  .filter(([, entry]) => entry.engines?.node)
  .map(([path, entry]) => [path || "the page", entry.engines!.node!]);

describe("the Node versions the toolchain supports", () => {
  it.each([
    ["18.19.0", ">=18.19.0", true],
    ["18.18.2", ">=18.19.0", false],
    ["18.19.0", "^18.0.0 || ^20.0.0 || >=22.0.0", true],
    ["21.7.0", "^18.0.0 || ^20.0.0 || >=22.0.0", false],
    ["18.19.0", "^20.19.0 || >=22.12.0", false],
    ["20.20.2", "^20.19.0 || >=22.12.0", true],
    ["13.8.1", "^10 || ^12 || ^13.7 || ^14 || >=15.0.1", true],
    ["15.0.0", "^10 || ^12 || ^13.7 || ^14 || >=15.0.1", false],
    ["14.16.0", ">= 14.16", true],
    ["18.19.0", "~18.19", true],
    ["18.20.0", "~18.19", false],
    ["18.20.4", ">=18 <19", true],
  ])("reads %s against %s", (version, range, expected) => {
    expect(satisfies(version, range)).toBe(expected);
  });

  it("starts at Debian 12's Node", () => {
    expect(manifest.engines.node).toBe(`>=${debianNode}`);
  });

  // npm only warns about an engine it does not meet; the build then fails
  // on a missing API, so every pinned package is held to it here.
  it.each([debianNode, process.versions.node])("every pinned package runs on Node %s", (version) => {
    expect(ranges.length).toBeGreaterThan(10);
    expect(ranges.filter(([, range]) => !satisfies(version, range))).toEqual([]);
  });
});
