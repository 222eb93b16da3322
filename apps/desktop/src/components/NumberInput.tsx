// A number field that hands on typed text only when the edit is finished (blur or Enter), so a
// half-typed value is never taken as the user's choice; a step of its arrows is a finished choice
// and goes at once. Each finished edit is handed on once: a save that disables the field blurs
// it, and that blur is not a second edit. The field shows `value` again whenever `value` or
// `revision` changes, so an owner that bumps `revision` after every answer shows what was stored
// even when the answer is a refusal. The browser gives "" for text that is not a number.
import { useState, type ChangeEvent, type InputHTMLAttributes } from "react";

type Rest = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "type" | "onBlur">;

export interface NumberInputProps extends Rest {
  value: string;
  revision?: number;
  onCommit: (text: string) => void;
}

// Typing, pasting and deleting come as input events with a kind; a step of the arrows or the
// spinner does not.
function typed(event: ChangeEvent<HTMLInputElement>): boolean {
  const native = event.nativeEvent;
  return typeof InputEvent !== "undefined" && native instanceof InputEvent && native.inputType !== "";
}

export function NumberInput({ value, revision = 0, onCommit, onKeyDown, ...rest }: NumberInputProps) {
  const [text, setText] = useState(value);
  const [held, setHeld] = useState({ value, revision });
  // The text last handed on, until the owner answers with a value or a revision.
  const [handed, setHanded] = useState<string | null>(null);
  if (value !== held.value || revision !== held.revision) {
    setHeld({ value, revision });
    setText(value);
    setHanded(null);
  }
  const commit = (current: string) => {
    if (current === (handed ?? value)) return;
    setHanded(current);
    onCommit(current);
  };
  return (
    <input
      {...rest}
      type="number"
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        if (!typed(e)) commit(e.target.value);
      }}
      onBlur={(e) => commit(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit(e.currentTarget.value);
        onKeyDown?.(e);
      }}
    />
  );
}

// What a committed text holds as a number: 0 when it is empty or not a number.
export function numberOf(text: string): number {
  const n = text.trim() === "" ? NaN : Number(text);
  return Number.isFinite(n) ? n : 0;
}
