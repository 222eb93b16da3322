// The name asked for a new folder or a rename, above the list.
import type { KeyboardEvent } from "react";

export type Prompt =
  | { kind: "folder"; label: string; text: string }
  | { kind: "rename"; label: string; text: string; target: string };

export interface NamePromptProps {
  prompt: Prompt;
  // The control that opened the prompt (a selector): when the prompt goes, the keyboard goes
  // back there.
  opener: string;
  onChange: (prompt: Prompt) => void;
  onCancel: () => void;
  // The trimmed name, never empty.
  onSubmit: (name: string) => void;
}

export function NamePrompt({ prompt, opener, onChange, onCancel, onSubmit }: NamePromptProps) {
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
        data-focus-next={opener}
        value={prompt.text}
        onChange={(e) => onChange({ ...prompt, text: e.target.value })}
        onKeyDown={onKey}
      />
      <button type="button" className="btn" data-focus-next={opener} onClick={onCancel}>
        Cancel
      </button>
      <button
        type="button"
        className="btn"
        data-variant="primary"
        data-focus-next={opener}
        disabled={name === ""}
        onClick={() => onSubmit(name)}
      >
        {prompt.kind === "folder" ? "Create" : "Rename"}
      </button>
    </div>
  );
}
