import { useCallback, useState } from "react";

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
