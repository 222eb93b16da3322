// A number field that hands on its text only when the edit is finished (blur or Enter), so a
// half-typed value is never taken as the user's choice. The browser gives "" for text that is
// not a number.
import { useState, type InputHTMLAttributes } from "react";

type Rest = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "type" | "onBlur">;

export function NumberInput({ value, onCommit, onKeyDown, ...rest }: Rest & { value: string; onCommit: (text: string) => void }) {
  const [text, setText] = useState(value);
  const [held, setHeld] = useState(value);
  if (value !== held) {
    setHeld(value);
    setText(value);
  }
  const commit = (current: string) => {
    if (current !== value) onCommit(current);
  };
  return (
    <input
      {...rest}
      type="number"
      value={text}
      onChange={(e) => setText(e.target.value)}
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
