import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { setTransport } from "../lib/api";
import type { FileEntry } from "../lib/types";
import { backendError, FakeTransport } from "../testing/fakeTransport";
import { button, click, mount, settle } from "../testing/render";
import { editorText, fileText } from "./files/FileEditor";
import { searchNote } from "./files/FileSearch";
import { imageType } from "./files/ImagePreview";
import { join, parentOf } from "./files/paths";
import { FileManager } from "./FileManager";

const entry = (path: string, over: Partial<FileEntry> = {}): FileEntry => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  isDir: false,
  size: 10,
  modifiedMs: 0,
  kind: "text",
  ...over,
});

const folders: Record<string, FileEntry[]> = {
  "": [
    entry("plugins", { isDir: true, kind: "directory", size: 0 }),
    entry("server.properties"),
    entry("icon.png", { kind: "image" }),
    entry("paper.jar", { kind: "jar" }),
  ],
  plugins: [entry("plugins/config", { isDir: true, kind: "directory" }), entry("plugins/a.yml")],
  "plugins/config": [],
};

function transport() {
  return new FakeTransport().answer("list_files", (args: Record<string, unknown>) => folders[args.path as string] ?? []);
}

async function show(t: FakeTransport, over: { serverRunning?: boolean; onError?: (e: unknown) => void } = {}) {
  setTransport(t);
  const mounted = await mount(
    <FileManager serverRunning={over.serverRunning ?? false} busy={false} onBack={() => {}} onError={over.onError ?? (() => {})} />,
  );
  return mounted.container;
}

const rows = (c: HTMLElement) => [...c.querySelectorAll(".file-row .file-name")].map((b) => b.textContent);
const crumbs = (c: HTMLElement) => [...c.querySelectorAll(".crumb")].map((b) => b.textContent);
const row = (c: HTMLElement, path: string) =>
  [...c.querySelectorAll<HTMLElement>(".file-row")].find((r) => r.querySelector(".file-name")?.textContent?.endsWith(path));

async function tick(c: HTMLElement, path: string) {
  await click(row(c, path)?.querySelector("input[type=checkbox]"));
}

async function type(input: HTMLInputElement | HTMLTextAreaElement, text: string) {
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle();
}

async function key(input: HTMLElement, name: string) {
  await act(async () => input.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true })));
  await settle();
}

describe("paths and texts", () => {
  it("takes parents and joins names with slashes", () => {
    expect(parentOf("a/b/c")).toBe("a/b");
    expect(parentOf("a")).toBe("");
    expect(join("", "x")).toBe("x");
    expect(join("a/b", "x")).toBe("a/b/x");
  });

  it("words the search note in the singular, the plural and for a full result", () => {
    expect(searchNote("cfg", 0)).toBe("Nothing matching \u201ccfg\u201d.");
    expect(searchNote("cfg", 1)).toBe("1 match for \u201ccfg\u201d");
    expect(searchNote("cfg", 3)).toBe("3 matches for \u201ccfg\u201d");
    expect(searchNote("cfg", 200)).toBe("200 matches for \u201ccfg\u201d (showing the first 200)");
  });

  it("names an image by its own bytes and nothing else, SVG least of all", () => {
    const b64 = (s: string) => btoa(s);
    expect(imageType(b64("\x89PNG\r\n\x1a\n...."))).toBe("image/png");
    expect(imageType(b64("\xff\xd8\xff\xe0"))).toBe("image/jpeg");
    expect(imageType(b64("GIF89a"))).toBe("image/gif");
    expect(imageType(b64("RIFF\x00\x00\x00\x00WEBPVP8 "))).toBe("image/webp");
    expect(imageType(b64("BM\x00\x00"))).toBe("image/bmp");
    expect(imageType(b64("\x00\x00\x01\x00\x01\x00"))).toBe("image/x-icon");
    expect(imageType(b64('<svg xmlns="http://www.w3.org/2000/svg"><script>'))).toBeNull();
    expect(imageType(b64("<?xml version"))).toBeNull();
    expect(imageType("")).toBeNull();
  });

  it("gives a file whose lines all end in CR LF its CR LF back on save", () => {
    expect(editorText("a\r\nb\r\n")).toBe("a\nb\n");
    expect(fileText("a\nb\nc\n", "a\r\nb\r\n")).toBe("a\r\nb\r\nc\r\n");
    expect(fileText("a\nb\n", "a\nb\r\n")).toBe("a\nb\n");
    expect(editorText("a\nb\r\n")).toBe("a\nb\r\n");
    expect(fileText("x", "")).toBe("x");
  });
});

describe("FileManager", () => {
  it("browses into a folder and back through the breadcrumb and Up", async () => {
    const c = await show(transport());
    expect(rows(c)).toEqual(["\u25b8plugins", "\u2261server.properties", "\u25a3icon.png", "\u25c6paper.jar"]);
    expect(crumbs(c)).toEqual(["server"]);
    expect(button(c, "Up")!.disabled).toBe(true);
    await click(row(c, "plugins")!.querySelector(".file-name"));
    await click(row(c, "config")!.querySelector(".file-name"));
    expect(crumbs(c)).toEqual(["server", "plugins", "config"]);
    expect(c.querySelector(".file-empty")!.textContent).toBe("This folder is empty.");
    await click(c.querySelectorAll(".crumb")[1]);
    expect(rows(c)).toEqual(["\u25b8config", "\u2261a.yml"]);
    await click(button(c, "Up"));
    expect(crumbs(c)).toEqual(["server"]);
    expect(row(c, "plugins")!.querySelector(".file-size")!.textContent).toBe("");
    expect(row(c, "server.properties")!.querySelector(".file-when")!.textContent).toBe("\u2014");
  });

  it("leaves the kind icons out of what a screen reader reads of each entry", async () => {
    const c = await show(transport());
    const icons = [...c.querySelectorAll(".file-row .file-icon")];
    expect(icons.length).toBe(4);
    for (const icon of icons) expect(icon.getAttribute("aria-hidden")).toBe("true");
  });

  it("asks before deleting, listing the paths in the order they were ticked", async () => {
    const t = transport().answer("delete_paths", null);
    const c = await show(t);
    await tick(c, "paper.jar");
    await tick(c, "server.properties");
    expect(c.querySelector(".pill")!.textContent).toBe("2 selected");
    expect(button(c, "Rename")!.disabled).toBe(true);
    await click(button(c, "Delete"));
    expect(t.called("delete_paths")).toBe(0);
    const confirm = c.querySelector("[role=dialog][aria-modal=true]")!;
    expect(confirm.querySelector("h2")!.textContent).toBe("Delete these 2 for good?");
    expect(document.activeElement?.textContent).toBe("Cancel");
    expect([...confirm.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["paper.jar", "server.properties"]);
    await click(button(confirm as HTMLElement, "Cancel"));
    expect(t.called("delete_paths")).toBe(0);
    await click(button(c, "Delete"));
    await click(button(c.querySelector("[role=dialog]") as HTMLElement, "Delete"));
    expect(t.calls.find((x) => x.cmd === "delete_paths")!.args).toEqual({ paths: ["paper.jar", "server.properties"] });
    expect(t.called("list_files")).toBe(2);
    expect(c.querySelector(".pill")).toBeNull();
  });

  it("makes a folder in the browsed folder with the trimmed name", async () => {
    const t = transport().answer("create_folder", null);
    const c = await show(t);
    await click(row(c, "plugins")!.querySelector(".file-name"));
    await click(button(c, "New folder"));
    const field = c.querySelector<HTMLInputElement>(".file-prompt input")!;
    await type(field, "   ");
    expect(button(c, "Create")!.disabled).toBe(true);
    await type(field, "  maps ");
    await key(field, "Enter");
    expect(t.called("create_folder")).toBe(0);
    await click(button(c, "Create"));
    expect(t.calls.find((x) => x.cmd === "create_folder")!.args).toEqual({ path: "plugins/maps" });
  });

  it("renames a search result inside its own folder", async () => {
    const t = transport()
      .answer("search_files", [entry("plugins/a.yml")])
      .answer("rename_path", null);
    const c = await show(t);
    const field = c.querySelector<HTMLInputElement>(".file-search input")!;
    await type(field, " a.y ");
    await key(field, "Enter");
    expect(t.calls.find((x) => x.cmd === "search_files")!.args).toEqual({ query: "a.y" });
    expect(c.querySelector(".file-search-note")!.textContent).toBe("1 match for \u201c a.y \u201d");
    expect(rows(c)).toEqual(["\u2261plugins/a.yml"]);
    await tick(c, "plugins/a.yml");
    await click(button(c, "Rename"));
    await type(c.querySelector<HTMLInputElement>(".file-prompt input")!, "b.yml");
    await click(button(c.querySelector(".file-prompt") as HTMLElement, "Rename"));
    expect(t.calls.find((x) => x.cmd === "rename_path")!.args).toEqual({ from: "plugins/a.yml", to: "plugins/b.yml" });
    await key(field, "Escape");
    expect(c.querySelector(".file-search-note")).toBeNull();
  });

  it("keeps what was ticked among search results when the search is cleared, and Delete acts on it", async () => {
    const t = transport().answer("search_files", [entry("plugins/a.yml")]).answer("delete_paths", null);
    const c = await show(t);
    const field = c.querySelector<HTMLInputElement>(".file-search input")!;
    await type(field, "a.yml");
    await key(field, "Enter");
    await tick(c, "plugins/a.yml");
    expect(c.querySelector(".pill")!.textContent).toBe("1 selected");
    await click(button(c, "Clear"));
    expect(rows(c)).toHaveLength(4);
    expect(c.querySelector(".pill")!.textContent).toBe("1 selected");
    // The ticked entry is not in the browsed folder: only Delete acts on it.
    expect(button(c, "Rename")!.disabled).toBe(true);
    expect(button(c, "Delete")!.disabled).toBe(false);
    await tick(c, "paper.jar");
    await type(field, "  ");
    await key(field, "Enter");
    expect(c.querySelector(".pill")!.textContent).toBe("2 selected");
    // A new search result empties the selection.
    await type(field, "a.yml");
    await key(field, "Enter");
    expect(c.querySelector(".pill")).toBeNull();
  });

  it("uploads the chosen files into the browsed folder and downloads one file to the chosen place", async () => {
    const t = transport()
      .answer("plugin:dialog|open", ["/home/me/a.jar", "/home/me/b.jar"])
      .answer("plugin:dialog|save", "/home/me/copy.properties")
      .answer("import_files", ["a.jar", "b.jar"])
      .answer("export_file", null);
    const c = await show(t);
    await click(button(c, "Upload"));
    expect(t.calls.find((x) => x.cmd === "import_files")!.args).toEqual({
      sources: ["/home/me/a.jar", "/home/me/b.jar"],
      directory: "",
    });
    await tick(c, "plugins");
    expect(button(c, "Download")!.disabled).toBe(true);
    await tick(c, "plugins");
    await tick(c, "server.properties");
    await click(button(c, "Download"));
    expect(t.calls.find((x) => x.cmd === "plugin:dialog|save")!.args).toMatchObject({
      defaultPath: "server.properties",
      title: "Save a copy",
    });
    expect(t.calls.find((x) => x.cmd === "export_file")!.args).toEqual({
      path: "server.properties",
      destination: "/home/me/copy.properties",
    });
  });

  it("edits a text file and saves it with its own line endings", async () => {
    const t = transport()
      .answer("read_file", { path: "server.properties", contents: "motd=a\r\npvp=true\r\n", lossy: false })
      .answer("write_file", null);
    const c = await show(t);
    await click(row(c, "server.properties")!.querySelector(".file-name"));
    const area = c.querySelector<HTMLTextAreaElement>(".file-editor")!;
    expect(area.value).toBe("motd=a\npvp=true\n");
    expect(button(c, "Save file")!.disabled).toBe(true);
    await type(area, "motd=b\npvp=true\n");
    expect(c.querySelector(".pill")!.textContent).toBe("Unsaved");
    await click(button(c, "Save file"));
    expect(t.calls.find((x) => x.cmd === "write_file")!.args).toEqual({
      path: "server.properties",
      contents: "motd=b\r\npvp=true\r\n",
    });
    expect(c.querySelector(".pill")).toBeNull();
    expect(button(c, "Discard changes")!.disabled).toBe(true);
    expect(c.querySelector("h1")!.textContent).toBe("server.properties");
  });

  it("opens a lossy file read-only", async () => {
    const t = transport().answer("read_file", { path: "paper.jar", contents: "PK\ufffd", lossy: true });
    const c = await show(t);
    await click(row(c, "paper.jar")!.querySelector(".file-name"));
    expect(c.querySelector('.notice[data-tone="danger"]')!.textContent).toContain("This file is not valid text");
    expect(c.querySelector<HTMLTextAreaElement>(".file-editor")!.disabled).toBe(true);
    expect(button(c, "Save file")!.disabled).toBe(true);
  });

  it("previews an image under its real type, and never an SVG", async () => {
    let answer = btoa("\x89PNG\r\n\x1a\nrest");
    const t = transport().answer("preview_image", () => answer);
    const c = await show(t);
    await click(row(c, "icon.png")!.querySelector(".file-name"));
    expect(c.querySelector<HTMLImageElement>("img.file-preview")!.src).toBe(`data:image/png;base64,${answer}`);
    await click(button(c, "Back to files"));
    answer = btoa("<svg onload='x'></svg>");
    await click(row(c, "icon.png")!.querySelector(".file-name"));
    expect(c.querySelector("img")).toBeNull();
    expect(c.textContent).toContain("VARN can't show this image");
  });

  it("puts the keyboard on what was opened: a folder's first entry, a file's text, an image's way back", async () => {
    const t = transport()
      .answer("read_file", { path: "server.properties", contents: "motd=a\n", lossy: false })
      .answer("preview_image", btoa("\x89PNG\r\n\x1a\nrest"));
    const c = await show(t);
    const focused = () => document.activeElement;
    await click(row(c, "plugins")!.querySelector(".file-name"));
    expect(focused()?.textContent).toBe("\u25b8config");
    await click(button(c, "Up"));
    await click(row(c, "server.properties")!.querySelector(".file-name"));
    expect(focused()).toBe(c.querySelector("textarea.file-editor"));
    await click(button(c, "Back to files"));
    await click(row(c, "icon.png")!.querySelector(".file-name"));
    expect(focused()).toBe(button(c, "Back to files"));
  });

  it("hands every failure to the root and keeps what it shows", async () => {
    const onError = vi.fn();
    const t = transport().answer("read_file", () => Promise.reject(backendError("That file is too big to open here")));
    const c = await show(t, { onError, serverRunning: true });
    expect(c.querySelector('.notice[data-tone="warn"]')!.textContent).toContain("The server is running");
    await click(row(c, "server.properties")!.querySelector(".file-name"));
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ title: "That file is too big to open here" }));
    expect(c.querySelector(".file-editor")).toBeNull();
    expect(rows(c)).toHaveLength(4);
  });

  it("draws only the rows in view of a 50,000-entry folder, and the keyboard reaches its last entry", async () => {
    const many = Array.from({ length: 50_000 }, (_, i) => entry(`entry-${String(i).padStart(5, "0")}.dat`));
    const c = await show(new FakeTransport().answer("list_files", many));
    const grid = c.querySelector<HTMLElement>('[role="grid"]')!;
    const drawn = () => [...grid.querySelectorAll<HTMLElement>('[role="row"]')];
    const index = (r: HTMLElement) => Number(r.getAttribute("aria-rowindex"));
    expect(grid.getAttribute("aria-rowcount")).toBe("50000");
    expect(drawn().length).toBeLessThan(100);
    expect(index(drawn()[0]!)).toBe(1);

    const focused = () => document.activeElement!.closest<HTMLElement>('[role="row"]')!;
    const first = drawn()[0]!.querySelector<HTMLElement>(".file-name")!;
    first.focus();
    await key(first, "End");
    expect(index(focused())).toBe(50_000);
    expect(focused().querySelector(".file-name")!.textContent).toBe("\u2261entry-49999.dat");
    expect(drawn().length).toBeLessThan(100);
    await key(document.activeElement as HTMLElement, "ArrowLeft");
    expect(document.activeElement!.getAttribute("type")).toBe("checkbox");
    await click(document.activeElement);
    await key(document.activeElement as HTMLElement, "ArrowUp");
    expect(index(focused())).toBe(49_999);
    expect(document.activeElement!.getAttribute("type")).toBe("checkbox");
    await key(document.activeElement as HTMLElement, "Home");
    expect(index(focused())).toBe(1);
    await key(document.activeElement as HTMLElement, "PageDown");
    expect(index(focused())).toBeGreaterThan(1);
    expect(c.querySelector(".pill")!.textContent).toBe("1 selected");
    await key(document.activeElement as HTMLElement, "End");
    expect(focused().getAttribute("aria-selected")).toBe("true");
  });
});
