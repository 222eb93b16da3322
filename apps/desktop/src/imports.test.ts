import { describe, expect, it } from "vitest";

// Every module of the page as text, by its path from here ("./components/Backups.tsx").
const SOURCES = import.meta.glob<string>(["./**/*.ts", "./**/*.tsx"], { query: "?raw", import: "default", eager: true });

const IMPORT = /^\s*(?:import|export)\b[^"';]*?(?:\bfrom\s*)?["'](\.[^"']+)["']/gm;

function resolve(from: string, specifier: string): string | null {
  const parts = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  const base = parts.join("/");
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`].find((p) => p in SOURCES) ?? null;
}

const graph = new Map(
  Object.entries(SOURCES).map(([path, text]) => [
    path,
    [...text.matchAll(IMPORT)].map((m) => resolve(path, m[1]!)).filter((p): p is string => p !== null),
  ]),
);

// One path back to `start`, if its imports lead there.
function circleFrom(start: string): string[] | null {
  const seen = new Set<string>();
  const walk = (at: string, trail: string[]): string[] | null => {
    for (const next of graph.get(at) ?? []) {
      if (next === start) return [...trail, next];
      if (seen.has(next)) continue;
      seen.add(next);
      const found = walk(next, [...trail, next]);
      if (found) return found;
    }
    return null;
  };
  return walk(start, [start]);
}

describe("the page's modules", () => {
  it("are read, imports included", () => {
    expect(graph.get("./components/screens.ts")).toContain("./components/Backups.tsx");
    expect(graph.get("./App.tsx")).toContain("./components/screens.ts");
  });

  it("never import themselves through others", () => {
    const circles = [...graph.keys()].map(circleFrom).filter((c) => c !== null);
    expect(circles.map((c) => c.join(" -> "))).toEqual([]);
  });
});
