import { useCallback, useEffect, useRef, useState } from "react";
import { asVarnError, type VarnError } from "../lib/types";

// The operations a screen has running, by name, and how each ends. The controls wait while any
// runs: one ending does not free them while another still runs. `working` names the latest one
// still running; each failure goes to `onError`; `run` tells whether its action succeeded.
export function useOperation<Name extends string>(onError: (error: VarnError) => void) {
  const [running, setRunning] = useState<readonly Name[]>([]);
  const report = useRef(onError);
  useEffect(() => {
    report.current = onError;
  }, [onError]);
  const run = useCallback(async (name: Name, action: () => Promise<unknown>): Promise<boolean> => {
    setRunning((now) => [...now, name]);
    try {
      await action();
      return true;
    } catch (e) {
      report.current(asVarnError(e));
      return false;
    } finally {
      setRunning((now) => {
        const at = now.lastIndexOf(name);
        return [...now.slice(0, at), ...now.slice(at + 1)];
      });
    }
  }, []);
  const isRunning = useCallback((name: Name) => running.includes(name), [running]);
  return { working: running[running.length - 1] ?? null, isRunning, run };
}
