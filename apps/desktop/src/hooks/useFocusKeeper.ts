// Keeps the keyboard's place when a pressed control is disabled or removed by what it started.
// Focus would otherwise fall to the page body and the next Tab would begin at the top. While
// the action runs (something around the control is marked data-busy), the place is kept; once it
// is over, focus goes back to the control, or, when that is still disabled or gone, to the
// control it names in data-focus-next, else to the next control after where it stood.
import { useEffect } from "react";

const FOCUSABLE =
  "button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex='-1'])";

function dropped(): boolean {
  return document.activeElement === null || document.activeElement === document.body;
}

function disabled(element: HTMLElement): boolean {
  return element.matches(":disabled");
}

// `home` names the element that takes focus when nothing is left near where the control stood
// (a new view replaced the old one); it must be focusable (tabindex -1).
export function useFocusKeeper(home: string): void {
  useEffect(() => {
    const box = document.body;
    // The control that last held focus, and where it stood once it left the page.
    let last: HTMLElement | null = null;
    let place: { parent: Node; next: Node | null } | null = null;
    // A disabled control may be enabled again by the end of what it started; it is given up
    // only once an action marked busy has come and gone.
    let sawBusy = false;
    // Focus the keeper gives back keeps what it has seen: the control may be disabled a moment
    // later by what its action changed (a start's answer can come before the state it leads
    // to), and is then given up at once.
    let givingBack = false;

    const busy = () => box.querySelector("[data-busy]") !== null;

    // The first control from `next` on, or after the end of `node` when there is no `next`;
    // with none, the last control before.
    const after = (node: Node, next: Node | null): HTMLElement | null => {
      const controls = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)];
      const following = controls.find((c) => {
        if (next && next.isConnected) return next === c || (next.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
        const position = node.compareDocumentPosition(c);
        return (position & Node.DOCUMENT_POSITION_FOLLOWING) !== 0 && (position & Node.DOCUMENT_POSITION_CONTAINED_BY) === 0;
      });
      return following ?? controls.at(-1) ?? null;
    };

    const restore = () => {
      if (!last || !dropped()) return;
      // The view stays where it is: what the action showed (an error scrolled into view) wins.
      if (last.isConnected && !disabled(last)) {
        givingBack = true;
        last.focus({ preventScroll: true });
        givingBack = false;
        return;
      }
      if (busy()) {
        sawBusy = true;
        return;
      }
      if (last.isConnected && !sawBusy) return;
      // A control may name the one its action leads to.
      const named = last.dataset.focusNext ? box.querySelector<HTMLElement>(last.dataset.focusNext) : null;
      const near = last.isConnected
        ? after(last, null)
        : place && place.parent.isConnected
          ? after(place.parent, place.next)
          : null;
      last = null;
      place = null;
      sawBusy = false;
      (named && !disabled(named) ? named : (near ?? document.querySelector<HTMLElement>(home)))?.focus({ preventScroll: true });
    };

    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof HTMLElement && box.contains(event.target)) {
        last = event.target;
        place = null;
        if (!givingBack) sawBusy = false;
      }
    };
    // A pointer that puts focus elsewhere, or nowhere, is the user's own choice; one pressing
    // the focused control leaves it the control to come back to.
    const onPointerDown = (event: PointerEvent) => {
      const focused = document.activeElement;
      if (focused instanceof HTMLElement && event.target instanceof Node && focused.contains(event.target)) return;
      last = null;
      place = null;
    };
    const observer = new MutationObserver((records) => {
      if (last && !last.isConnected && !place) {
        for (const record of records) {
          if ([...record.removedNodes].some((n) => n === last || n.contains(last))) {
            place = { parent: record.target, next: record.nextSibling };
            break;
          }
        }
      }
      restore();
    });
    observer.observe(box, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "data-busy"] });
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("pointerdown", onPointerDown, true);
    // A blur of a control being disabled comes after the change that disabled it.
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget === null) queueMicrotask(restore);
    };
    document.addEventListener("focusout", onFocusOut);
    return () => {
      observer.disconnect();
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("focusout", onFocusOut);
    };
  }, [home]);
}
