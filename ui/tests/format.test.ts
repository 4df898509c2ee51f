import { describe, expect, it } from "vitest";
import { formatMegabytes, percentage } from "../src/format";

describe("formatMegabytes", () => {
  it.each([
    [0, "0 MB"],
    [-5, "0 MB"],
    [1, "0.0 MB"],
    [52428, "0.0 MB"], // 0.04999... MB
    [52429, "0.1 MB"], // 0.05000... MB
    [262144, "0.3 MB"], // exactly 0.25 MB: the tie goes up
    [786432, "0.8 MB"], // exactly 0.75 MB
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
    [157286400, "150.0 MB"],
    [1048576 * 1023 + 996148, "1024.0 MB"], // 1023.95 MB and a bit: carries into the units
    [5 * 1024 ** 4, "5242880.0 MB"], // no other unit, however large
  ])("%d bytes -> %s", (bytes, text) => {
    expect(formatMegabytes(bytes)).toBe(text);
  });
});

describe("percentage", () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [5, -1, 0],
    [0, 100, 0],
    [1, 200, 1], // 0.5 goes up
    [1, 201, 0],
    [1, 3, 33],
    [2, 3, 67],
    [199, 200, 100], // 99.5 goes up
    [1990, 2001, 99],
    [1572864, 157286400, 1],
    [150, 100, 100], // more than announced is capped
    [2 ** 52, 2 ** 53, 50], // integers past what 100 * downloaded keeps exact in a double
  ])("%d of %d -> %d%%", (downloaded, total, p) => {
    expect(percentage(downloaded, total)).toBe(p);
  });
});
