// Mounting a component in jsdom and waiting for the page to settle. Whatever a test mounts is
// unmounted after it, with the transport put back (setup.ts).
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  container: HTMLElement;
  root: Root;
  unmount: () => void;
}

const shown = new Set<Mounted>();
// What `render` mounted last in this test.
let rendered: Mounted | null = null;

export async function mount(node: ReactNode): Promise<Mounted> {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  const mounted: Mounted = {
    container,
    root,
    unmount: () => {
      if (!shown.delete(mounted)) return;
      act(() => root.unmount());
      container.remove();
    },
  };
  shown.add(mounted);
  await act(async () => root.render(node));
  await settle();
  return mounted;
}

// Mounts `node` the first time in a test and renders later nodes into the same root, as a
// parent handing new props would.
export async function render(node: ReactNode): Promise<Mounted> {
  if (rendered && shown.has(rendered)) await act(async () => rendered!.root.render(node));
  else rendered = await mount(node);
  return rendered;
}

// Unmounts everything the test has mounted so far.
export function unmountAll(): void {
  for (const mounted of [...shown]) mounted.unmount();
  rendered = null;
}

// Lets pending promises and the renders they cause run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

export async function click(element: Element | null | undefined): Promise<void> {
  if (!element) throw new Error("nothing to click");
  await act(async () => (element as HTMLElement).click());
  await settle();
}

// Typing into a field as a keyboard does; with `commit`, focus then leaves it.
export function typeInto(input: HTMLInputElement, value: string, commit = false): void {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText" }));
  });
  if (commit) act(() => input.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
}

export function choose(select: HTMLSelectElement, value: string): void {
  act(() => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

export function button(container: HTMLElement, text: string): HTMLButtonElement | undefined {
  return [...container.querySelectorAll("button")].find((b) => b.textContent === text);
}
