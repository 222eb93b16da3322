import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

describe("page entry", () => {
  beforeEach(() => {
    vi.resetModules();
    document.body.replaceChildren();
  });
  afterEach(() => {
    document.body.replaceChildren();
  });

  it("refuses to start when the markup has no root element", async () => {
    await expect(import("./main")).rejects.toThrow("root element missing from index.html");
  });

  it("mounts into the root element and leaves the rest of the body alone", async () => {
    const root = document.createElement("div");
    root.id = "root";
    const other = document.createElement("p");
    other.textContent = "outside";
    document.body.append(root, other);
    await expect(import("./main")).resolves.toBeDefined();
    expect(document.getElementById("root")).toBe(root);
    expect(other.textContent).toBe("outside");
  });
});
