import { describe, expect, it } from "vitest";
import { asVarnError, INTERNAL_ERROR_TITLE } from "./types";

const record = {
  kind: "notFound",
  component: "import",
  operation: "identify server",
  serverId: null,
  title: "VARN couldn't read that folder",
  explanation: "It may have been moved or deleted, or it may not be a Minecraft server folder.",
  actions: [{ label: "Show technical details", remedy: "showDetails" }],
  technical: "not a directory: /x",
  context: { path: "/x" },
};

describe("asVarnError", () => {
  it("passes the back end's record through unchanged", () => {
    expect(asVarnError(record)).toEqual(record);
  });

  it("fills what a half record lacks with empty values", () => {
    const e = asVarnError({ title: "T", explanation: "E" });
    expect(e).toMatchObject({ title: "T", explanation: "E", actions: [], context: {}, technical: null });
  });

  const circular: Record<string, unknown> = { a: 1 };
  circular.self = circular;
  const hostile = new Proxy(
    {},
    {
      has() {
        throw new Error("trap");
      },
      ownKeys() {
        throw new Error("trap");
      },
    },
  );

  it.each<[string, unknown, string | null]>([
    ["plain text", "Command nope not found", "Command nope not found"],
    ["a number", 42, "42"],
    ["null", null, "null"],
    ["undefined", undefined, null],
    ["an object without explanation", { title: "x" }, '{"title":"x"}'],
    ["a circular object", circular, null],
    ["an Error", new TypeError("boom"), "TypeError: boom"],
    ["a proxy whose traps throw", hostile, null],
  ])("wraps %s in the general internal error", (_, value, technical) => {
    const e = asVarnError(value);
    expect(e.title).toBe(INTERNAL_ERROR_TITLE);
    expect(e.operation).toBe("unknown");
    expect(e.component).toBe("app");
    expect(e.actions.map((a) => a.remedy)).toEqual(["exportDiagnostics", "showDetails"]);
    expect(e.technical).toBe(technical);
    expect(e.context).toEqual({});
  });
});
