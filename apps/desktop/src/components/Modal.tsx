// A modal dialog over the whole window. It takes the keyboard while it is up: focus moves into
// it (to the element marked data-autofocus, else the first control), Tab and Shift+Tab go round
// its own controls only, Escape chooses the safe way out, and focus goes back where it was when
// the dialog goes.
import { useEffect, useRef, type ReactNode } from "react";

export interface ModalProps {
  labelledBy: string;
  // The safe choice, taken on Escape.
  onEscape: () => void;
  children: ReactNode;
}

const FOCUSABLE = "button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex='-1'])";

function controls(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

export function Modal({ labelledBy, onEscape, children }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const escape = useRef(onEscape);
  useEffect(() => {
    escape.current = onEscape;
  });

  useEffect(() => {
    const dialog = box.current;
    if (!dialog) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = () => dialog.querySelector<HTMLElement>("[data-autofocus]") ?? controls(dialog)[0] ?? dialog;
    first().focus();

    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        escape.current();
        return;
      }
      if (event.key !== "Tab") return;
      event.preventDefault();
      const list = controls(dialog);
      if (list.length === 0) return;
      const at = list.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at === list.length - 1 ? 0 : at + 1;
      list[next]?.focus();
    };
    // Focus that lands behind the dialog (a click the backdrop missed, a script) is brought back.
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !dialog.contains(event.target)) first().focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      if (before?.isConnected) before.focus();
    };
  }, []);

  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby={labelledBy} tabIndex={-1} ref={box}>
        {children}
      </div>
    </div>
  );
}
