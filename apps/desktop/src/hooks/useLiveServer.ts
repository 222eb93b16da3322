// The open server's state and live figures: the state answers of the back end and the
// supervisor's events folded into the live state.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { api, onSupervisorEvent, onSupervisorLag } from "../lib/api";
import { EMPTY_LIVE, MAX_LINES, liveReducer, type LineEvent } from "../lib/live";
import type { ServerState, StateView } from "../lib/types";
import { frameBatcher, nextFrame } from "../lib/windowing";
import { holdSubscriptions } from "./subscriptions";

const INITIAL_STATUS: StateView = { state: "never_started", label: "Not started yet", canStart: true, isActive: false };

export interface LiveServerHandlers {
  // A run of the open server ended: what the folder holds may have changed (a world generated).
  onRunEnded?: () => void;
}

export function useLiveServer(handlers: LiveServerHandlers = {}) {
  const [status, setStatus] = useState<StateView>(INITIAL_STATUS);
  const [live, dispatchLive] = useReducer(liveReducer, EMPTY_LIVE);
  const latest = useRef(handlers);
  useEffect(() => {
    latest.current = handlers;
  });

  // State answers can come back out of order; only an answer newer than the last one applied
  // may replace the status.
  const stateTickets = useRef({ issued: 0, applied: 0 });
  const refreshState = useCallback(async (expected?: ServerState) => {
    if (expected) setStatus((s) => ({ ...s, state: expected }));
    const ticket = ++stateTickets.current.issued;
    try {
      const answer = await api.state();
      if (ticket > stateTickets.current.applied) {
        stateTickets.current.applied = ticket;
        // The same answer again (asked after each lag of a flood) renders nothing.
        setStatus((s) => (JSON.stringify(s) === JSON.stringify(answer) ? s : answer));
      }
    } catch {
      // The next event corrects it.
    }
  }, []);

  // After a lag the state is asked again; in a flood lags come with every batch, so while an
  // answer is awaited the lags that follow make one more question, not one each.
  const lagAsk = useRef({ waiting: false, again: false });
  const refreshAfterLag = useCallback(async () => {
    const ask = lagAsk.current;
    if (ask.waiting) {
      ask.again = true;
      return;
    }
    ask.waiting = true;
    try {
      do {
        ask.again = false;
        await refreshState();
      } while (ask.again);
    } finally {
      ask.waiting = false;
    }
  }, [refreshState]);

  useEffect(() => {
    // Lines and the counts of lines skipped are applied together once a frame: a flood brings a
    // lag with every batch, and each must not cost the page a render of its own.
    let skipped = 0;
    // A lag with no lines after it still shows at the next frame.
    let skippedWake: (() => void) | null = null;
    const applySkipped = () => {
      skippedWake?.();
      skippedWake = null;
      if (skipped === 0) return;
      const count = skipped;
      skipped = 0;
      dispatchLive({ type: "lagged", count });
    };
    const lines = frameBatcher<LineEvent>((events) => {
      applySkipped();
      dispatchLive({ type: "lines", events });
    }, MAX_LINES);
    const release = holdSubscriptions([
      onSupervisorEvent((event) => {
        if (event.type === "line") return lines.push(event);
        lines.flush();
        applySkipped();
        dispatchLive({ type: "event", event });
        if (event.type === "state_changed") void refreshState(event.to);
        if (event.type === "exited") latest.current.onRunEnded?.();
      }),
      onSupervisorLag((count) => {
        skipped += Number.isFinite(count) ? count : 0;
        skippedWake ??= nextFrame(applySkipped);
        // What was skipped may have moved the state: ask for it rather than trust the last event.
        void refreshAfterLag();
      }),
    ]);
    return () => {
      lines.dispose();
      skippedWake?.();
      release();
    };
  }, [refreshState, refreshAfterLag]);

  // Another server was opened: the last one's lines and figures go.
  const newServer = useCallback(() => dispatchLive({ type: "newServer" }), []);

  return { status, live, refreshState, newServer };
}
