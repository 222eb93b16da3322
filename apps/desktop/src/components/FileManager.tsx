// The open server's folder, one folder at a time: browse, search by name, edit text files,
// preview images, make folders, rename, delete (after a confirmation), copy files in from the
// computer and a copy of one out. Every path is relative to the server folder with "/" between
// its parts; the back end confines each one to that folder. The parts of the screen are in
// files/; this one holds what they share.
import { useCallback, useEffect, useRef, useState } from "react";
import "../styles/screens/files.css";
import { useOperation } from "../hooks/useOperation";
import { api, pickFilesToUpload, pickSaveLocation } from "../lib/api";
import { asVarnError, type FileEntry, type TextFile } from "../lib/types";
import { InfoNotice } from "./ErrorNotice";
import { DeleteConfirm } from "./files/DeleteConfirm";
import { FileEditor } from "./files/FileEditor";
import { FileList } from "./files/FileList";
import { FileSearch } from "./files/FileSearch";
import { imageType, ImagePreview, type Preview } from "./files/ImagePreview";
import { NamePrompt, type Prompt } from "./files/NamePrompt";
import { join, parentOf } from "./files/paths";
import type { ServerScreenProps } from "./ServerScreenProps";
import { ScreenHero } from "./ScreenHero";

export function FileManager({ serverRunning, busy, onBack, onError }: ServerScreenProps) {
  const [cwd, setCwd] = useState("");
  // The entries shown and the folder they are of: until a new folder's answer arrives, the last
  // folder's entries stay.
  const [listing, setListing] = useState<{ folder: string; entries: FileEntry[] } | null>(null);
  const entries = listing?.entries ?? null;
  // A folder opened from the list, whose first entry takes the keyboard once it is listed.
  const [opened, setOpened] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<FileEntry[] | null>(null);
  const [editing, setEditing] = useState<TextFile | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [prompt, setPrompt] = useState<Prompt | null>(null);
  const [confirming, setConfirming] = useState<string[] | null>(null);
  const { working, run: operate } = useOperation<"change" | "search">(onError);
  const locked = busy || working !== null;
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
        setListing({ folder: cwd, entries: listed });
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
    setListing({ folder: cwd, entries: listed });
    setSelected([]);
  };

  const run = (action: () => Promise<unknown>) =>
    operate("change", async () => {
      await action();
      await reread();
    });

  const shown = results ?? entries;
  const single =
    selected.length === 1 ? (shown ?? []).find((entry) => entry.path === selected[0]) ?? null : null;

  // Going back to the folder keeps what was ticked among the results: the pill still counts it
  // and Delete, which asks first and lists every path, still acts on it.
  const clearSearch = () => {
    setQuery("");
    setResults(null);
    setOpened(null);
  };
  const browse = (folder: string) => {
    setCwd(folder);
    setOpened(null);
  };
  const search = async () => {
    setOpened(null);
    const text = query.trim();
    if (text === "") {
      setResults(null);
      return;
    }
    await operate("search", async () => {
      setResults(await api.searchFiles(text));
      setSelected([]);
    });
  };

  const open = async (entry: FileEntry) => {
    if (entry.isDir) {
      clearSearch();
      setCwd(entry.path);
      setOpened(entry.path);
      return;
    }
    try {
      if (entry.kind === "image") {
        const base64 = await api.previewImage(entry.path);
        setPreview({ path: entry.path, type: imageType(base64), base64 });
      } else {
        setEditing(await api.readFile(entry.path));
      }
    } catch (e) {
      fail(e);
    }
  };

  const toggle = (path: string, on: boolean) =>
    setSelected((now) => (on ? (now.includes(path) ? now : [...now, path]) : now.filter((p) => p !== path)));

  const submitPrompt = (name: string) => {
    if (!prompt) return;
    const current = prompt;
    setPrompt(null);
    if (current.kind === "folder") {
      void run(() => api.createFolder(join(cwd, name)));
    } else {
      // The entry stays in its own folder, also when it was found by a search elsewhere.
      void run(() => api.renamePath(current.target, join(parentOf(current.target), name)));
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
    void run(() => api.deletePaths(paths));
  };

  if (editing) {
    return (
      <FileEditor
        file={editing}
        locked={locked}
        saving={working !== null}
        onClose={() => setEditing(null)}
        onSave={(contents) =>
          void run(async () => {
            await api.writeFile(editing.path, contents);
            setEditing({ ...editing, contents });
          })
        }
      />
    );
  }

  if (preview) return <ImagePreview preview={preview} onClose={() => setPreview(null)} />;

  const crumbs = cwd === "" ? [] : cwd.split("/");
  return (
    <div className="screen files" data-busy={working !== null ? "" : undefined}>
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
            <button type="button" className="crumb" disabled={locked} onClick={() => browse("")}>
              server
            </button>
            {crumbs.map((part, i) => (
              <button
                key={crumbs.slice(0, i + 1).join("/")}
                type="button"
                className="crumb"
                disabled={locked}
                onClick={() => browse(crumbs.slice(0, i + 1).join("/"))}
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
          <button type="button" className="btn" disabled={locked || cwd === ""} onClick={() => browse(parentOf(cwd))}>
            Up
          </button>
          <button
            type="button"
            id="files-new-folder"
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
            id="files-rename"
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

        <FileSearch
          query={query}
          found={results ? results.length : null}
          locked={locked}
          onQuery={setQuery}
          onSearch={() => void search()}
          onClear={clearSearch}
        />

        {prompt ? (
          <NamePrompt
            prompt={prompt}
            opener={prompt.kind === "folder" ? "#files-new-folder" : "#files-rename"}
            onChange={setPrompt}
            onCancel={() => setPrompt(null)}
            onSubmit={submitPrompt}
          />
        ) : null}

        {confirming ? (
          <DeleteConfirm
            paths={confirming}
            locked={locked}
            onCancel={() => setConfirming(null)}
            onDelete={() => remove(confirming)}
          />
        ) : null}

        {!shown || shown.length === 0 ? (
          <div className="file-list">
            <div className="file-empty">
              {!shown ? "Loading…" : results ? "No matches." : "This folder is empty."}
            </div>
          </div>
        ) : (
          // A new folder or a new search starts at its top.
          <FileList
            key={results ? "search" : `folder:${listing?.folder}`}
            entries={shown}
            byPath={results !== null}
            land={!results && listing !== null && listing.folder === opened}
            selected={selected}
            locked={locked}
            onToggle={toggle}
            onOpen={(entry) => void open(entry)}
          />
        )}
      </section>
    </div>
  );
}
