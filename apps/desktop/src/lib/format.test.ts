import { afterEach, describe, expect, it, vi } from "vitest";
import { bytes, folderName, formatBytes, formatCount, formatUptime, formatWhen } from "./format";
import { durationMs } from "./types";

describe("formatBytes", () => {
  it.each([
    [0, "0 bytes"],
    [1, "1 bytes"],
    [1023, "1023 bytes"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1 MB"],
    [1_572_864, "2 MB"],
    [1_073_741_823, "1024 MB"],
    [1_073_741_824, "1.0 GB"],
    [1_342_177_280, "1.3 GB"],
    [1_610_612_736, "1.5 GB"],
    [8_589_934_592, "8.0 GB"],
    [5 * 1024 ** 4, "5120.0 GB"],
  ])("writes %d bytes as %s", (count, text) => {
    expect(formatBytes(count)).toBe(text);
    expect(bytes(count)).toBe(text);
  });
});

describe("formatCount", () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it.each([0, 1, 42, 999, 1000, 1234, 1_500_000])("writes %d as the locale groups it", (n) => {
    expect(formatCount(n)).toBe(n.toLocaleString());
  });

  it("leaves the locale's number formatter unmade for counts below 1,000, which have nothing to group", () => {
    const format = vi.spyOn(Number.prototype, "toLocaleString");
    expect([0, 1, 999].map(formatCount)).toEqual(["0", "1", "999"]);
    expect(format).not.toHaveBeenCalled();
    expect(formatCount(1000)).toBe((1000).toLocaleString());
    expect(format).toHaveBeenCalled();
  });
});

describe("formatUptime", () => {
  it.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1m 0s"],
    [3_599, "59m 59s"],
    [3_600, "1h 0m"],
    [86_399, "23h 59m"],
    [86_400 + 59 * 60, "1d 0h"],
    [93_784, "1d 2h"],
  ])("writes %d seconds as %s", (secs, text) => {
    expect(formatUptime(secs)).toBe(text);
  });
});

describe("folderName", () => {
  it.each([
    ["C:\\Servers\\survival\\", "survival"],
    ["/srv/mc//creative/", "creative"],
    ["C:\\mixed/sep\\last", "last"],
    ["", ""],
    ["\\//", "\\//"],
  ])("takes the last segment of %j", (path, name) => {
    expect(folderName(path)).toBe(name);
  });
});

describe("formatWhen and durationMs", () => {
  it("writes a missing instant as a dash and a real one without seconds", () => {
    expect(formatWhen(0)).toBe("—");
    expect(formatWhen(Number.NaN)).toBe("—");
    const text = formatWhen(Date.UTC(2024, 4, 17, 13, 5, 42));
    expect(text).toContain("2024");
    expect(text).not.toContain("42");
  });

  it("keeps fractions of a millisecond", () => {
    expect(durationMs({ secs: 12, nanos: 345_678_901 })).toBeCloseTo(12345.678901, 9);
    expect(durationMs({ secs: 0, nanos: 1 })).toBe(0.000001);
  });
});
