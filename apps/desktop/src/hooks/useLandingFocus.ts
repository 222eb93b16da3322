// Puts the keyboard where the work of something just opened begins (a form's first control, the
// text of a file), as soon as that control is shown: `ready` says when it is, `find` finds it.
// Until then focus is wherever the focus keeper put it; once the user has pressed a key or a
// pointer in the meantime, focus stays where the user took it.
import { useEffect, useLayoutEffect, useRef } from "react";

export function useLandingFocus(find: () => HTMLElement | null | undefined, ready = true): void {
  const finder = useRef(find);
  useLayoutEffect(() => {
    finder.current = find;
  });
  const waiting = useRef(true);
  useEffect(() => {
    const stop = () => {
      waiting.current = false;
    };
    document.addEventListener("keydown", stop, true);
    document.addEventListener("pointerdown", stop, true);
    return () => {
      document.removeEventListener("keydown", stop, true);
      document.removeEventListener("pointerdown", stop, true);
    };
  }, []);
  useLayoutEffect(() => {
    if (!ready || !waiting.current) return;
    const target = finder.current();
    if (!target || target.matches(":disabled")) return;
    waiting.current = false;
    target.focus({ preventScroll: true });
    target.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [ready]);
}
