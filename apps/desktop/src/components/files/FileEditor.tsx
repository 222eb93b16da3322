// A text file of the server folder open for editing; a file that is not valid text opens
// read-only.
import { useRef, useState } from "react";
import { useLandingFocus } from "../../hooks/useLandingFocus";
import type { TextFile } from "../../lib/types";
import { ScreenHero } from "../ScreenHero";
import { lastPart } from "./paths";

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

export interface FileEditorProps {
  file: TextFile;
  locked: boolean;
  // A save is under way: the keyboard waits for it, not for the buttons it disabled.
  saving: boolean;
  onClose: () => void;
  // Writes the text as the whole file; the editor stays open on it.
  onSave: (contents: string) => void;
}

export function FileEditor({ file, locked, saving, onClose, onSave }: FileEditorProps) {
  const original = editorText(file.contents);
  const [draft, setDraft] = useState(original);
  const changed = draft !== original;
  // Opened, the keyboard is in the text; in a file that opens read-only, on the way back.
  const screen = useRef<HTMLDivElement>(null);
  useLandingFocus(
    () =>
      screen.current?.querySelector<HTMLElement>("textarea:enabled") ??
      screen.current?.querySelector<HTMLElement>(".hero .btn"),
  );
  return (
    <div className="screen files" ref={screen} data-busy={saving ? "" : undefined}>
      <ScreenHero
        title={lastPart(file.path)}
        subtitle={file.path}
        locked={locked}
        onBack={onClose}
        backLabel="Back to files"
      />
      {file.lossy ? (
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
          <h2 className="card-title">Editing</h2>
          {changed ? (
            <>
              <div className="spacer" />
              <span className="pill">Unsaved</span>
            </>
          ) : null}
        </div>
        <textarea
          className="file-editor"
          aria-label={file.path}
          spellCheck={false}
          value={draft}
          disabled={locked || file.lossy}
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
          disabled={locked || file.lossy || !changed}
          onClick={() => onSave(fileText(draft, file.contents))}
        >
          Save file
        </button>
      </div>
    </div>
  );
}
