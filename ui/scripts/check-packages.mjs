// Whether node_modules holds exactly what package-lock.json pins, without the
// network: setup runs `npm ci` only when this fails, and the native build runs
// it first so that a missing or stale install is named rather than met as a
// module that cannot be found.
//   node scripts/check-packages.mjs [DIR]     (default: the page's folder)
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const dir = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..");
const readJson = (file) => JSON.parse(readFileSync(join(dir, file), "utf8"));
const problems = [];

const manifest = readJson("package.json");
const lock = readJson("package-lock.json");

// The oldest Node the toolchain supports; npm itself only warns about it.
const least = /^>=\s*(\d+)\.(\d+)\.(\d+)$/.exec(manifest.engines?.node ?? "");
if (least) {
  const have = process.versions.node.split(".").map(Number);
  const want = least.slice(1).map(Number);
  const order = have[0] - want[0] || have[1] - want[1] || have[2] - want[2];
  if (order < 0) {
    process.stderr.write(
      `Node ${process.versions.node} is older than ${want.join(".")}, the oldest the page's tools run on; ` +
        "install a newer one (Debian 12's nodejs will do).\n",
    );
    process.exit(1);
  }
}

// A package.json edited after the lock was made: npm ci would refuse it too.
const root = lock.packages?.[""] ?? {};
const sorted = (deps) => JSON.stringify(Object.entries(deps ?? {}).sort());
for (const field of ["dependencies", "devDependencies"]) {
  if (sorted(manifest[field]) !== sorted(root[field])) {
    problems.push(`package-lock.json is older than the ${field} of package.json`);
  }
}

for (const [path, entry] of Object.entries(lock.packages ?? {})) {
  if (!path.startsWith("node_modules/") || entry.link) continue;
  const file = join(dir, path, "package.json");
  // Platform-specific binaries are installed only where they run.
  if (!existsSync(file)) {
    if (!entry.optional) problems.push(`${path} is missing`);
    continue;
  }
  const installed = JSON.parse(readFileSync(file, "utf8")).version;
  if (installed !== entry.version) problems.push(`${path} is ${installed}, the lock pins ${entry.version}`);
}

if (problems.length > 0) {
  const shown = problems.slice(0, 5).map((p) => `  ${p}\n`).join("");
  const more = problems.length > 5 ? `  ... and ${problems.length - 5} more\n` : "";
  process.stderr.write(
    `${join(dir, "node_modules")} does not match package-lock.json:\n${shown}${more}` +
      "Run scripts/setup (it installs the pinned packages once, with the network).\n",
  );
  process.exit(1);
}
