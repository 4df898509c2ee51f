// Byte counts are whole numbers; the rounding is done on integers so that
// ties (1 of 200 bytes, 262144 bytes) round up exactly, which floating-point
// division does not guarantee.
function wholeBytes(n: number): bigint {
  return Number.isFinite(n) && n > 0 ? BigInt(Math.floor(n)) : 0n;
}

// a / b to the nearest whole number, halves up; a >= 0, b > 0.
function roundedQuotient(a: bigint, b: bigint): bigint {
  return (2n * a + b) / (2n * b);
}

const bytesPerMegabyte = 1048576n;

export function formatMegabytes(bytes: number): string {
  if (!(bytes > 0)) return "0 MB";
  const tenths = roundedQuotient(wholeBytes(bytes) * 10n, bytesPerMegabyte);
  return `${tenths / 10n}.${tenths % 10n} MB`;
}

export function percentage(downloaded: number, total: number): number {
  if (!(total > 0)) return 0;
  const t = wholeBytes(total);
  const d = wholeBytes(downloaded);
  if (t === 0n || d >= t) return 100;
  return Number(roundedQuotient(d * 100n, t));
}
