// A transport for unit tests: answers commands from a table of handlers, records every call,
// and lets the test emit events.
import type { Transport } from "../lib/api";

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class FakeTransport implements Transport {
  calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }> = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  answer(cmd: string, handler: Handler | unknown): this {
    this.handlers.set(cmd, typeof handler === "function" ? (handler as Handler) : () => handler);
    return this;
  }

  async invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args ?? {});
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  called(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

// Rejection values as the back end sends them.
export function backendError(title: string, extra: Record<string, unknown> = {}) {
  return {
    kind: "conflict",
    component: "app",
    operation: "open server",
    serverId: null,
    title,
    explanation: "",
    actions: [],
    technical: null,
    context: {},
    ...extra,
  };
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
