// The open server's folder, one folder at a time: browse, search by name, edit text files,
// preview images, make folders, rename, delete (after a confirmation), copy files in from the
// computer and a copy of one out. Every path is relative to the server folder with "/" between
// its parts; the back end confines each one to that folder.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import "../styles/screens/files.css";
import { api, pickFilesToUpload, pickSaveLocation } from "../lib/api";
import { formatBytes, formatWhen } from "../lib/format";
import { asVarnError, type EntryKind, type FileEntry, type TextFile } from "../lib/types";
import { InfoNotice } from "./ErrorNotice";
import type { ServerScreenProps } from "./screens";
import { ScreenHero } from "./ScreenHero";

export const ICONS: Record<EntryKind, string> = {
  directory: "\u25b8",
  text: "\u2261",
  image: "\u25a3",
  archive: "\u29c9",
  jar: "\u25c6",
  binary: "\u00b7",
};

export function parentOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

export function join(folder: string, name: string): string {
  return folder === "" ? name : `${folder}/${name}`;
}

function lastPart(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function searchNote(query: string, count: number): string {
  if (count === 0) return `Nothing matching \u201c${query}\u201d.`;
  const more = count >= 200 ? " (showing the first 200)" : "";
  return `${count} ${count === 1 ? "match" : "matches"} for \u201c${query}\u201d${more}`;
}

// The image type the bytes themselves announce; nothing for anything else (SVG included, which
// could carry script and is never shown).
export function imageType(base64: string): string | null {
  let head: string;
  try {
    head = atob(base64.slice(0, 24));
  } catch {
    return null;
  }
  const starts = (text: string, at = 0) => head.slice(at, at + text.length) === text;
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  if (starts("\x00\x00\x01\x00")) return "image/x-icon";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return null;
}

// A text area reports every line break as a line feed. A file whose breaks are all carriage
// return and line feed gets them back when it is saved; any other file is saved as edited.
export function usesCrlf(contents: string): boolean {
  const breaks = contents.split("\n").length - 1;
  return breaks > 0 && contents.split("\r\n").length - 1 === breaks;
}

export function editorText(contents: string): string {
  return usesCrlf(contents) ? contents.replaceAll("\r\n", "\n") : contents;
}

export function fileText(draft: string, original: string): string {
  return usesCrlf(original) ? draft.replaceAll("\r\n", "\n").replaceAll("\n", "\r\n") : draft;
}

type Preview = { path: string; type: string | null; base64: string };

type Prompt =
  | { kind: "folder"; label: string; text: string }
  | { kind: "rename"; label: string; text: string; target: string };

export function FileManager({ serverRunning, busy, onBack, onError }: ServerScreenProps) {
  const [cwd, setCwd] = useState("");
  const [entries, setEntries] = useState<FileEntry[] | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [working, setWorking] = useState(false);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<FileEntry[] | null>(null);
  const [editing, setEditing] = useState<TextFile | null>(null);
  const [draft, setDraft] = useState("");
  const [preview, setPreview] = useState<Preview | null>(null);
  const [prompt, setPrompt] = useState<Prompt | null>(null);
  const [confirming, setConfirming] = useState<string[] | null>(null);
  const locked = busy || working;
  const report = useRef(onError);
  useEffect(() => {
    report.current = onError;
  }, [onError]);
  const fail = useCallback((e: unknown) => report.current(asVarnError(e)), []);

  // The browsed folder is read whenever it changes; only the answer for the folder browsed now
  // is shown, whatever order answers arrive in.
  const browsed = useRef(cwd);
  useEffect(() => {
    browsed.current = cwd;
    let current = true;
    api.listFiles(cwd).then(
      (listed) => {
        if (!current) return;
        setEntries(listed);
        setSelected([]);
      },
      (e) => {
        if (current) fail(e);
      },
    );
    return () => {
      current = false;
    };
  }, [cwd, fail]);
  const reread = async () => {
    const listed = await api.listFiles(cwd);
    if (browsed.current !== cwd) return;
    setEntries(listed);
    setSelected([]);
  };

  const run = async (action: () => Promise<void>) => {
    setWorking(true);
    try {
      await action();
      await reread();
    } catch (e) {
      fail(e);
    } finally {
      setWorking(false);
    }
  };

  const shown = results ?? entries;
  const single =
    selected.length === 1 ? (shown ?? []).find((entry) => entry.path === selected[0]) ?? null : null;

  // What is ticked is always among what is shown: going back to the folder drops it.
  const clearSearch = () => {
    setQuery("");
    setResults(null);
    setSelected([]);
  };
  const search = async () => {
    const text = query.trim();
    if (text === "") {
      setResults(null);
      setSelected([]);
      return;
    }
    setWorking(true);
    try {
      setResults(await api.searchFiles(text));
      setSelected([]);
    } catch (e) {
      fail(e);
    } finally {
      setWorking(false);
    }
  };

  const open = async (entry: FileEntry) => {
    if (entry.isDir) {
      clearSearch();
      setCwd(entry.path);
      return;
    }
    try {
      if (entry.kind === "image") {
        const base64 = await api.previewImage(entry.path);
        setPreview({ path: entry.path, type: imageType(base64), base64 });
      } else {
        const file = await api.readFile(entry.path);
        setEditing(file);
        setDraft(editorText(file.contents));
      }
    } catch (e) {
      fail(e);
    }
  };

  const toggle = (path: string, on: boolean) =>
    setSelected((now) => (on ? (now.includes(path) ? now : [...now, path]) : now.filter((p) => p !== path)));

  const submitPrompt = () => {
    if (!prompt) return;
    const name = prompt.text.trim();
    if (name === "") return;
    const current = prompt;
    setPrompt(null);
    if (current.kind === "folder") {
      void run(() => api.createFolder(join(cwd, name)).then(() => undefined));
    } else {
      // The entry stays in its own folder, also when it was found by a search elsewhere.
      void run(() => api.renamePath(current.target, join(parentOf(current.target), name)).then(() => undefined));
    }
  };

  const upload = () =>
    run(async () => {
      const sources = await pickFilesToUpload();
      if (sources.length > 0) await api.importFiles(sources, cwd);
    });

  const download = (entry: FileEntry) =>
    run(async () => {
      const destination = await pickSaveLocation(entry.name);
      if (destination) await api.exportFile(entry.path, destination);
    });

  const remove = (paths: string[]) => {
    setConfirming(null);
    void run(() => api.deletePaths(paths).then(() => undefined));
  };

  if (editing) {
    const original = editorText(editing.contents);
    const changed = draft !== original;
    return (
      <div className="screen files">
        <ScreenHero
          title={lastPart(editing.path)}
          subtitle={editing.path}
          locked={locked}
          onBack={() => setEditing(null)}
          backLabel="Back to files"
        />
        {editing.lossy ? (
          <div className="notice" data-tone="danger">
            <div className="body">
              <strong>This file is not valid text</strong>
              <p>
                Parts of it could not be decoded and are shown as replacement characters. Saving would destroy those
                bytes, so saving is disabled.
              </p>
            </div>
          </div>
        ) : null}
        <section className="card">
          <div className="card-head">
            <h3 className="card-title">Editing</h3>
            {changed ? (
              <>
                <div className="spacer" />
                <span className="pill">Unsaved</span>
              </>
            ) : null}
          </div>
          <textarea
            className="file-editor"
            aria-label={editing.path}
            spellCheck={false}
            value={draft}
            disabled={locked || editing.lossy}
            onChange={(e) => setDraft(e.target.value)}
          />
        </section>
        <div className="create-actions">
          <button type="button" className="btn" disabled={locked || !changed} onClick={() => setDraft(original)}>
            Discard changes
          </button>
          <button
            type="button"
            className="btn"
            data-variant="primary"
            disabled={locked || editing.lossy || !changed}
            onClick={() =>
              void run(async () => {
                const contents = fileText(draft, editing.contents);
                await api.writeFile(editing.path, contents);
                setEditing({ ...editing, contents });
              })
            }
          >
            Save file
          </button>
        </div>
      </div>
    );
  }

  if (preview) {
    return (
      <div className="screen files">
        <ScreenHero
          title={lastPart(preview.path)}
          subtitle={preview.path}
          onBack={() => setPreview(null)}
          backLabel="Back to files"
        />
        <section className="card card-body">
          {preview.type ? (
            <img className="file-preview" alt={preview.path} src={`data:${preview.type};base64,${preview.base64}`} />
          ) : (
            <InfoNotice tone="warn" title="VARN can't show this image">
              <p>It is not a PNG, JPEG, GIF, BMP, ICO or WebP picture. Open it from the server folder instead.</p>
            </InfoNotice>
          )}
        </section>
      </div>
    );
  }

  const crumbs = cwd === "" ? [] : cwd.split("/");
  const onSearchKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") void search();
    if (e.key === "Escape") clearSearch();
  };
  const onPromptKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") setPrompt(null);
  };

  return (
    <div className="screen files">
      <ScreenHero
        title="Files"
        subtitle="Everything in the server folder. Paths outside it are not reachable from here."
        locked={locked}
        onBack={onBack}
      />

      {serverRunning ? (
        <InfoNotice tone="warn" title="The server is running">
          <p>
            It may overwrite files it has open — configuration and world data especially — when it next saves. Stopping
            it first is safer.
          </p>
        </InfoNotice>
      ) : null}

      <section className="card">
        <div className="card-head">
          <nav className="crumbs" aria-label="Folder">
            <button type="button" className="crumb" disabled={locked} onClick={() => setCwd("")}>
              server
            </button>
            {crumbs.map((part, i) => (
              <button
                key={crumbs.slice(0, i + 1).join("/")}
                type="button"
                className="crumb"
                disabled={locked}
                onClick={() => setCwd(crumbs.slice(0, i + 1).join("/"))}
              >
                {part}
              </button>
            ))}
          </nav>
          {selected.length > 0 ? (
            <>
              <div className="spacer" />
              <span className="pill">{selected.length} selected</span>
            </>
          ) : null}
        </div>

        <div className="file-toolbar">
          <button type="button" className="btn" disabled={locked || cwd === ""} onClick={() => setCwd(parentOf(cwd))}>
            Up
          </button>
          <button
            type="button"
            className="btn"
            disabled={locked}
            onClick={() => setPrompt({ kind: "folder", label: "New folder name", text: "" })}
          >
            New folder
          </button>
          <button type="button" className="btn" disabled={locked} onClick={() => void upload()}>
            Upload
          </button>
          <div className="spacer" />
          <button
            type="button"
            className="btn"
            disabled={locked || !single}
            onClick={() =>
              single &&
              setPrompt({ kind: "rename", label: `Rename ${single.name} to`, text: single.name, target: single.path })
            }
          >
            Rename
          </button>
          <button
            type="button"
            className="btn"
            disabled={locked || !single || single.isDir}
            onClick={() => single && void download(single)}
          >
            Download
          </button>
          <button
            type="button"
            className="btn"
            data-variant="danger"
            disabled={locked || selected.length === 0}
            onClick={() => setConfirming([...selected])}
          >
            Delete
          </button>
        </div>

        <div className="file-search">
          <input
            className="input"
            placeholder="Search this server's files…"
            aria-label="Search this server's files"
            spellCheck={false}
            value={query}
            disabled={locked}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={onSearchKey}
          />
          <button type="button" className="btn" disabled={locked || query.trim() === ""} onClick={() => void search()}>
            Search
          </button>
          {results ? (
            <button type="button" className="btn" disabled={locked} onClick={clearSearch}>
              Clear
            </button>
          ) : null}
        </div>

        {results ? <div className="file-search-note">{searchNote(query, results.length)}</div> : null}

        {prompt ? (
          <div className="file-prompt">
            <label htmlFor="file-prompt-name">{prompt.label}</label>
            <input
              id="file-prompt-name"
              className="input"
              autoFocus
              spellCheck={false}
              value={prompt.text}
              onChange={(e) => setPrompt({ ...prompt, text: e.target.value })}
              onKeyDown={onPromptKey}
            />
            <button type="button" className="btn" onClick={() => setPrompt(null)}>
              Cancel
            </button>
            <button
              type="button"
              className="btn"
              data-variant="primary"
              disabled={prompt.text.trim() === ""}
              onClick={submitPrompt}
            >
              {prompt.kind === "folder" ? "Create" : "Rename"}
            </button>
          </div>
        ) : null}

        {confirming ? (
          <div className="file-confirm" role="alertdialog" aria-label="Delete for good?">
            <strong>
              Delete {confirming.length === 1 ? "this" : `these ${confirming.length}`} for good? Folders go with
              everything inside them.
            </strong>
            <ul>
              {confirming.map((path) => (
                <li key={path}>{path}</li>
              ))}
            </ul>
            <div className="create-actions">
              <button type="button" className="btn" onClick={() => setConfirming(null)}>
                Cancel
              </button>
              <button
                type="button"
                className="btn"
                data-variant="danger"
                disabled={locked}
                onClick={() => remove(confirming)}
              >
                Delete
              </button>
            </div>
          </div>
        ) : null}

        <div className="file-list">
          {!shown ? (
            <div className="file-empty">Loading…</div>
          ) : shown.length === 0 ? (
            <div className="file-empty">{results ? "No matches." : "This folder is empty."}</div>
          ) : (
            shown.map((entry) => {
              const ticked = selected.includes(entry.path);
              return (
                <div key={entry.path} className="file-row list-row" data-selected={ticked ? "true" : "false"}>
                  <input
                    type="checkbox"
                    aria-label={`Select ${entry.path}`}
                    checked={ticked}
                    disabled={locked}
                    onChange={(e) => toggle(entry.path, e.target.checked)}
                  />
                  <button type="button" className="file-name" disabled={locked} onClick={() => void open(entry)}>
                    <span className="file-icon" data-kind={entry.kind}>
                      {ICONS[entry.kind]}
                    </span>
                    {results ? entry.path : entry.name}
                  </button>
                  <span className="file-size">{entry.isDir ? "" : formatBytes(entry.size)}</span>
                  <span className="file-when">{formatWhen(entry.modifiedMs)}</span>
                </div>
              );
            })
          )}
        </div>
      </section>
    </div>
  );
}
