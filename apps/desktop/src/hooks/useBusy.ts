import { useCallback, useEffect, useRef, useState } from "react";
import { asVarnError, type VarnError } from "../lib/types";

// A count, so that one action ending does not free the controls while another still runs.
export function useBusy() {
  const [count, setCount] = useState(0);
  const track = useCallback(async <T>(action: () => Promise<T>): Promise<T> => {
    setCount((n) => n + 1);
    try {
      return await action();
    } finally {
      setCount((n) => n - 1);
    }
  }, []);
  return { busy: count > 0, track };
}

// A screen's one named operation at a time: `working` names it while it runs, and its failure
// goes to `onError`. `run` tells whether the action succeeded.
export function useOperation<Name extends string>(onError: (error: VarnError) => void) {
  const [working, setWorking] = useState<Name | null>(null);
  const report = useRef(onError);
  useEffect(() => {
    report.current = onError;
  }, [onError]);
  const run = useCallback(async (name: Name, action: () => Promise<void>): Promise<boolean> => {
    setWorking(name);
    try {
      await action();
      return true;
    } catch (e) {
      report.current(asVarnError(e));
      return false;
    } finally {
      setWorking(null);
    }
  }, []);
  return { working, run };
}
