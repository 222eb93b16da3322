// Run before every page test file: each test ends with its components unmounted, no transport
// left set and the real clock back.
import { afterEach, vi } from "vitest";
import { setTransport } from "../lib/api";
import { unmountAll } from "./render";

afterEach(() => {
  unmountAll();
  setTransport(null);
  vi.useRealTimers();
});
