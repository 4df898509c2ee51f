// Brotli size of every file of a page build (default: dist), as the native
// build embeds them. Usage: npm run size [-- <dir>]
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dir = process.argv[2] ?? "dist";
const budget = 30 * 1024;
const files = readdirSync(dir, { recursive: true, encoding: "utf8" })
  .map((f) => join(dir, f))
  .filter((f) => statSync(f).isFile())
  .sort();

let raw = 0;
let packed = 0;
for (const file of files) {
  const bytes = readFileSync(file);
  const size = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  }).length;
  raw += bytes.length;
  packed += size;
  console.log(`${relative(dir, file).padEnd(32)} ${String(bytes.length).padStart(7)} B  brotli ${String(size).padStart(6)} B`);
}
console.log(`${"total".padEnd(32)} ${String(raw).padStart(7)} B  brotli ${String(packed).padStart(6)} B (budget ${budget} B)`);
process.exitCode = packed < budget ? 0 : 1;
