// Keeps the keyboard's place on the page, so that focus never falls to the page body, where the
// next Tab would begin at the top of the page:
//
// - When the control with focus is disabled or removed by what it started, focus moves at once
//   to a stand-in in view: the first of the controls it names in data-focus-next (a selector
//   list) that can take focus, else the nearest control after where it stood, else the nearest
//   before it, else the view's main region (`home`).
// - While an action runs (something on the page is marked data-busy), the control is waited for:
//   once the action is over, focus goes back to it, or, when it is still disabled or gone, on to
//   its stand-in for good. A control it names that comes into use meanwhile takes over as the
//   stand-in. Focus the user moves meanwhile is left where the user put it.
// - The main region is a Tab stop of its own while it holds no control Tab reaches (every one
//   disabled while an action runs, say), so that the keyboard can still reach it and scroll it.
// - Tab from the last control goes on to the first and Shift+Tab from the first to the last, so
//   the keyboard never leaves the page; the keeper never holds focus against the user's own Tab.
import { useEffect } from "react";

const FOCUSABLE = "button, input, select, textarea, summary, a[href], [tabindex]";

// Whether the element can take focus now.
function focusable(element: HTMLElement): boolean {
  if (!element.isConnected || element.matches(":disabled") || element.closest("[inert]")) return false;
  return typeof element.checkVisibility === "function" ? element.checkVisibility({ visibilityProperty: true }) : true;
}

// Whether Tab reaches the control.
function tabStop(c: HTMLElement): boolean {
  return c.tabIndex >= 0 && (c.localName !== "summary" || c.parentElement?.firstElementChild === c) && focusable(c);
}

// The controls Tab reaches inside `box`, in document order.
function tabbable(box: ParentNode): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(tabStop);
}

// Whether some of the element shows in the window, inside every scrolling box around it.
function inView(element: Element): boolean {
  const box = element.getBoundingClientRect();
  let [top, bottom, left, right] = [Math.max(box.top, 0), Math.min(box.bottom, innerHeight), Math.max(box.left, 0), Math.min(box.right, innerWidth)];
  for (let p = element.parentElement; p && top < bottom && left < right; p = p.parentElement) {
    const style = getComputedStyle(p);
    if (style.overflowX === "visible" && style.overflowY === "visible") continue;
    const clip = p.getBoundingClientRect();
    if (style.overflowY !== "visible") [top, bottom] = [Math.max(top, clip.top), Math.min(bottom, clip.bottom)];
    if (style.overflowX !== "visible") [left, right] = [Math.max(left, clip.left), Math.min(right, clip.right)];
  }
  return top < bottom && left < right;
}

// Where a control stood: the control itself, or the place it was removed from, between the
// sibling before it (if any) and the rest of its parent. What was put in its place counts as
// after it.
type Removed = { parent: Node; previous: Node | null };
type Place = { control: HTMLElement } | Removed;

// Whether `c` comes after the place, or before it; null when the place has left the page.
function follows(place: Place, c: HTMLElement): boolean | null {
  const after = (node: Node) => {
    const position = node.compareDocumentPosition(c);
    return (position & Node.DOCUMENT_POSITION_FOLLOWING) !== 0 && (position & Node.DOCUMENT_POSITION_CONTAINED_BY) === 0;
  };
  if ("control" in place) return place.control.isConnected ? after(place.control) : null;
  if (place.previous && place.previous.isConnected) return after(place.previous);
  if (!place.parent.isConnected) return null;
  return place.parent.contains(c) || after(place.parent);
}

// `home` names the view's main region, which takes focus when no control in view is left near
// where the control stood; it must be focusable (tabindex -1).
export function useFocusKeeper(home: string): void {
  useEffect(() => {
    const box = document.body;
    // The control the user last put focus on, and where it stood once it left the page.
    let last: HTMLElement | null = null;
    let removedFrom: Removed | null = null;
    // Where the keeper put focus while `last` could not have it.
    let standIn: HTMLElement | null = null;
    // Focus the keeper puts on a stand-in is not the user's choice.
    let parking = false;
    // The user's own Tab is under way: focus leaving the page by it is not brought back.
    let tabbing = false;

    const busy = () => box.querySelector("[data-busy]") !== null;
    const homeElement = () => document.querySelector<HTMLElement>(home);

    // The view stays where it is: what the action showed (an error scrolled into view) wins.
    const move = (target: HTMLElement | null) => {
      if (target && target !== document.activeElement) target.focus({ preventScroll: true });
    };
    const park = (target: HTMLElement | null) => {
      standIn = target;
      parking = true;
      move(target);
      parking = false;
    };

    // The first control that `control` names which can take focus in view.
    const namedBy = (control: HTMLElement): HTMLElement | null => {
      const names = control.dataset.focusNext;
      if (!names) return null;
      return [...box.querySelectorAll<HTMLElement>(names)].find((c) => focusable(c) && inView(c)) ?? null;
    };

    // The stand-in for `last`: the control it names, else the nearest in view after where it
    // stood, else before it, within the main region when it stood there; else the main region.
    const standInFor = (control: HTMLElement, named = namedBy(control)): HTMLElement | null => {
      if (named) return named;
      const main = homeElement();
      const place: Place = control.isConnected || !removedFrom ? { control } : removedFrom;
      const anchor = "control" in place ? place.control : place.parent;
      const scope = main && main.contains(anchor) ? main : box;
      let before: HTMLElement | null = null;
      for (const c of tabbable(scope)) {
        if (!inView(c)) continue;
        const after = follows(place, c);
        if (after === true) return c;
        if (after === false) before = c;
      }
      return before ?? main;
    };

    // Focus goes on for good, and the control it goes to is the one to keep from then on.
    const goOn = (target: HTMLElement | null) => {
      last = null;
      removedFrom = null;
      standIn = null;
      move(target);
    };

    const settle = () => {
      if (!last) return;
      const focused = document.activeElement;
      const lost = focused === null || focused === document.body;
      if (!lost && focused !== standIn) return;
      if (focusable(last)) {
        if (inView(last)) {
          move(last);
          standIn = null;
          return;
        }
        // The view has moved to what the action showed, such as a refusal scrolled into view
        // far above the control: the keyboard goes where the user now looks.
        const shown = [...document.querySelectorAll<HTMLElement>("[role=alert]")].flatMap(tabbable).find(inView);
        goOn(shown ?? standInFor(last));
        return;
      }
      if (!busy()) {
        // Nothing runs, and the control stays disabled or gone.
        goOn(standInFor(last));
        return;
      }
      // A stand-in that is only the main region gives way to a control that comes into use,
      // and any stand-in to a control `last` names.
      const named = namedBy(last);
      if (lost || standIn === homeElement() || (named && named !== standIn)) {
        const next = standInFor(last, named);
        if (next !== standIn) park(next);
      }
    };

    // A main region without a control Tab reaches is a Tab stop itself; looked at once a frame,
    // however many changes the frame brings.
    let reachFrame = 0;
    const reachMain = () => {
      reachFrame = 0;
      const main = homeElement();
      if (!main) return;
      const inside = [...main.querySelectorAll<HTMLElement>(FOCUSABLE)].some(tabStop);
      const stop = inside ? -1 : 0;
      if (main.tabIndex !== stop) main.tabIndex = stop;
    };
    const reachSoon = () => {
      if (reachFrame === 0) reachFrame = requestAnimationFrame(reachMain);
    };

    const onFocusIn = (event: FocusEvent) => {
      tabbing = false;
      if (parking || !(event.target instanceof HTMLElement) || !box.contains(event.target)) return;
      last = event.target;
      removedFrom = null;
      standIn = null;
    };
    // A pointer that puts focus elsewhere, or nowhere, is the user's own choice; one pressing
    // the focused control leaves it the control to come back to.
    const onPointerDown = (event: PointerEvent) => {
      const focused = document.activeElement;
      if (focused instanceof HTMLElement && event.target instanceof Node && focused.contains(event.target)) return;
      last = null;
      removedFrom = null;
      standIn = null;
    };
    // Tab goes round: past the last control to the first, and back from the first to the last.
    // A dialog that holds the keyboard has taken the key before it gets here.
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Tab" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
      const ring = tabbable(box);
      const focused = document.activeElement;
      const wrapTo = event.shiftKey ? (focused === ring[0] ? ring.at(-1) : null) : focused === ring.at(-1) ? ring[0] : null;
      if (wrapTo) {
        event.preventDefault();
        wrapTo.focus();
        return;
      }
      tabbing = true;
    };
    const onKeyUp = () => {
      tabbing = false;
    };
    const observer = new MutationObserver((records) => {
      if (last && !last.isConnected && !removedFrom) {
        for (const record of records) {
          if ([...record.removedNodes].some((n) => n === last || n.contains(last))) {
            removedFrom = { parent: record.target, previous: record.previousSibling };
            break;
          }
        }
      }
      settle();
      reachSoon();
    });
    reachSoon();
    observer.observe(box, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "data-busy"] });
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("keyup", onKeyUp);
    // A blur of a control being disabled comes after the change that disabled it. Focus the
    // user's Tab takes out of the page is the user's choice.
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget !== null) return;
      if (tabbing) {
        tabbing = false;
        last = null;
        standIn = null;
        return;
      }
      queueMicrotask(settle);
    };
    document.addEventListener("focusout", onFocusOut);
    return () => {
      cancelAnimationFrame(reachFrame);
      observer.disconnect();
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("keyup", onKeyUp);
      document.removeEventListener("focusout", onFocusOut);
    };
  }, [home]);
}
