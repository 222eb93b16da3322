// The name asked for a new folder or a rename, above the list.
import type { KeyboardEvent } from "react";

export type Prompt =
  | { kind: "folder"; label: string; text: string }
  | { kind: "rename"; label: string; text: string; target: string };

export interface NamePromptProps {
  prompt: Prompt;
  onChange: (prompt: Prompt) => void;
  onCancel: () => void;
  // The trimmed name, never empty.
  onSubmit: (name: string) => void;
}

export function NamePrompt({ prompt, onChange, onCancel, onSubmit }: NamePromptProps) {
  const name = prompt.text.trim();
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") onCancel();
  };
  return (
    <div className="file-prompt">
      <label htmlFor="file-prompt-name">{prompt.label}</label>
      <input
        id="file-prompt-name"
        className="input"
        autoFocus
        spellCheck={false}
        value={prompt.text}
        onChange={(e) => onChange({ ...prompt, text: e.target.value })}
        onKeyDown={onKey}
      />
      <button type="button" className="btn" onClick={onCancel}>
        Cancel
      </button>
      <button
        type="button"
        className="btn"
        data-variant="primary"
        disabled={name === ""}
        onClick={() => onSubmit(name)}
      >
        {prompt.kind === "folder" ? "Create" : "Rename"}
      </button>
    </div>
  );
}
