// The open server's scheduled tasks: restarts, backups and console commands the back end
// runs by itself, with in-game warnings first. The screen only edits the records; the back
// end decides when they run.
import { useCallback, useEffect, useRef, useState } from "react";
import "../styles/screens/files.css";
import "../styles/screens/backups.css";
import "../styles/screens/schedules.css";
import { useOperation } from "../hooks/useOperation";
import { api } from "../lib/api";
import { formatWhen } from "../lib/format";
import type { StopProgress } from "../lib/live";
import { asVarnError, type ScheduleAction, type ScheduledTask, type Trigger, type VarnError } from "../lib/types";
import { Card } from "./Card";
import { Field } from "./Field";
import { ScreenHero } from "./ScreenHero";
import { StopWaitingNotice } from "./StopWaiting";

export interface SchedulesProps {
  busy: boolean;
  // A stop waiting for the server to exit, such as the one a restart run from here begins.
  progress: StopProgress | null;
  onBack: () => void;
  onError: (error: VarnError) => void;
}

export const WARN_CHOICES = [15, 10, 5, 1];
export const INTERVAL_CHOICES = [15, 30, 60, 120, 240, 360, 720, 1440];

export function intervalLabel(minutes: number): string {
  if (minutes < 60) return `${minutes} minutes`;
  const hours = minutes / 60;
  return `${hours} ${hours === 1 ? "hour" : "hours"}`;
}

export function blankTask(now: number = Date.now()): ScheduledTask {
  return {
    id: `task-${now}`,
    name: "Nightly restart",
    enabled: true,
    trigger: { type: "daily", hour: 4, minute: 0 },
    action: { type: "restart" },
    warnMinutes: [5, 1],
    lastRunMs: null,
  };
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function describeTrigger(trigger: Trigger): string {
  if (trigger.type === "every") {
    const m = trigger.minutes;
    if (m >= 60 && m % 60 === 0) {
      const h = m / 60;
      return h === 1 ? `Every ${h} hour` : `Every ${h} hours`;
    }
    return m === 1 ? `Every ${m} minute` : `Every ${m} minutes`;
  }
  return `Daily at ${pad2(trigger.hour)}:${pad2(trigger.minute)}`;
}

export function describeAction(action: ScheduleAction): string {
  switch (action.type) {
    case "restart":
      return "Restart the server";
    case "backup":
      return `Back up the server (${action.label})`;
    case "command":
      return `Run ${action.command}`;
  }
}

export function describeTask(task: ScheduledTask): string {
  let text = `${describeTrigger(task.trigger)} · ${describeAction(task.action)}`;
  if (task.warnMinutes.length > 0) {
    const sorted = [...task.warnMinutes].sort((a, b) => b - a);
    text += ` · warns ${sorted.join(", ")} min before`;
  }
  if (task.lastRunMs !== null) text += ` · last ran ${formatWhen(task.lastRunMs)}`;
  return text;
}

// "07:05" into hour 7, minute 5; a missing or unreadable part is 0.
export function parseTime(value: string): { hour: number; minute: number } {
  const [h, m] = value.split(":");
  const read = (part: string | undefined) => {
    const n = Number(part);
    return part === undefined || part.trim() === "" || !Number.isFinite(n) ? 0 : n;
  };
  return { hour: read(h), minute: read(m) };
}

function triggerOfKind(kind: string): Trigger {
  return kind === "every" ? { type: "every", minutes: 360 } : { type: "daily", hour: 4, minute: 0 };
}

function actionOfKind(kind: string): ScheduleAction {
  if (kind === "backup") return { type: "backup", label: "Scheduled" };
  if (kind === "command") return { type: "command", command: "save-all" };
  return { type: "restart" };
}

function Editor({
  draft,
  title,
  locked,
  onChange,
  onCancel,
  onSave,
}: {
  draft: ScheduledTask;
  title: string;
  locked: boolean;
  onChange: (task: ScheduledTask) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  const set = (patch: Partial<ScheduledTask>) => onChange({ ...draft, ...patch });
  const trigger = draft.trigger;
  const action = draft.action;
  const intervals =
    trigger.type === "every" && !INTERVAL_CHOICES.includes(trigger.minutes)
      ? [...INTERVAL_CHOICES, trigger.minutes]
      : INTERVAL_CHOICES;
  const toggleWarning = (minutes: number, on: boolean) =>
    set({ warnMinutes: on ? [...draft.warnMinutes, minutes] : draft.warnMinutes.filter((m) => m !== minutes) });

  return (
    <Card title={title} className="schedule-editor">
      <div className="field-row">
        <Field label="Name" htmlFor="task-name">
          <input
            id="task-name"
            className="input"
            value={draft.name}
            disabled={locked}
            onChange={(e) => set({ name: e.target.value })}
          />
        </Field>
        <Field label="When" htmlFor="task-when">
          <select
            id="task-when"
            value={trigger.type}
            disabled={locked}
            onChange={(e) => set({ trigger: triggerOfKind(e.target.value) })}
          >
            <option value="daily">At a time each day</option>
            <option value="every">On a repeating interval</option>
          </select>
        </Field>
        {trigger.type === "daily" ? (
          <Field label="Time" htmlFor="task-time">
            <input
              id="task-time"
              type="time"
              className="input"
              value={`${pad2(trigger.hour)}:${pad2(trigger.minute)}`}
              disabled={locked}
              onChange={(e) => set({ trigger: { type: "daily", ...parseTime(e.target.value) } })}
            />
          </Field>
        ) : (
          <Field label="Every" htmlFor="task-every">
            <select
              id="task-every"
              value={trigger.minutes}
              disabled={locked}
              onChange={(e) => set({ trigger: { type: "every", minutes: Number(e.target.value) } })}
            >
              {intervals.map((m) => (
                <option key={m} value={m}>
                  {intervalLabel(m)}
                </option>
              ))}
            </select>
          </Field>
        )}
        <Field label="Do what" htmlFor="task-action">
          <select
            id="task-action"
            value={action.type}
            disabled={locked}
            onChange={(e) => set({ action: actionOfKind(e.target.value) })}
          >
            <option value="restart">Restart the server</option>
            <option value="backup">Take a backup</option>
            <option value="command">Run a console command</option>
          </select>
        </Field>
        {action.type === "backup" ? (
          <Field label="Backup label" htmlFor="task-label">
            <input
              id="task-label"
              className="input"
              value={action.label}
              disabled={locked}
              onChange={(e) => set({ action: { type: "backup", label: e.target.value } })}
            />
          </Field>
        ) : null}
        {action.type === "command" ? (
          <Field label="Command" htmlFor="task-command">
            <input
              id="task-command"
              className="input"
              spellCheck={false}
              value={action.command}
              disabled={locked}
              onChange={(e) => set({ action: { type: "command", command: e.target.value } })}
            />
          </Field>
        ) : null}
      </div>
      <div className="warn-caption">Warn players beforehand</div>
      <div className="checkbox-row">
        {WARN_CHOICES.map((m) => (
          <label key={m} className="checkbox">
            <input
              type="checkbox"
              checked={draft.warnMinutes.includes(m)}
              disabled={locked}
              onChange={(e) => toggleWarning(m, e.target.checked)}
            />
            {`${m} min`}
          </label>
        ))}
      </div>
      <div className="property-help">
        Warnings are sent as chat messages, and only while the server is actually running — nobody is there to read
        them otherwise.
      </div>
      <div className="create-actions">
        <button type="button" className="btn" disabled={locked} onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="btn"
          data-variant="primary"
          disabled={locked || draft.name.trim() === ""}
          onClick={onSave}
        >
          Save task
        </button>
      </div>
    </Card>
  );
}

export function Schedules({ busy, progress, onBack, onError }: SchedulesProps) {
  const [tasks, setTasks] = useState<ScheduledTask[] | null>(null);
  const [draft, setDraft] = useState<ScheduledTask | null>(null);
  const { working, run: operate } = useOperation<"change">(onError);
  const locked = busy || working !== null;
  // The root hands a new callback each render; loading happens once, when the screen shows.
  const report = useRef(onError);
  useEffect(() => {
    report.current = onError;
  }, [onError]);

  const refresh = useCallback(async () => {
    try {
      setTasks(await api.listSchedules());
    } catch (e) {
      report.current(asVarnError(e));
    }
  }, []);

  useEffect(() => {
    let shown = true;
    api.listSchedules().then(
      (list) => {
        if (shown) setTasks(list);
      },
      (e: unknown) => report.current(asVarnError(e)),
    );
    return () => {
      shown = false;
    };
  }, []);

  const run = (action: () => Promise<unknown>) =>
    operate("change", async () => {
      await action();
      await refresh();
    });

  const save = () => {
    if (!draft) return;
    const sent = draft;
    void run(async () => {
      await api.saveSchedule(sent);
      setDraft(null);
    });
  };

  const editing = draft !== null;
  const editorTitle = draft && tasks?.some((t) => t.id === draft.id) ? "Edit task" : "New task";

  return (
    <div className="screen" data-busy={working !== null ? "" : undefined}>
      <ScreenHero
        title="Schedules"
        subtitle="Restarts, backups and commands that happen on their own. Players are warned in chat before anything disruptive."
        locked={locked}
        onBack={onBack}
      />

      {progress ? <StopWaitingNotice progress={progress} /> : null}

      {draft ? (
        <Editor
          draft={draft}
          title={editorTitle}
          locked={locked}
          onChange={setDraft}
          onCancel={() => setDraft(null)}
          onSave={save}
        />
      ) : null}

      <Card
        title="Tasks"
        marks={
          <button
            type="button"
            className="btn"
            data-variant="primary"
            disabled={locked || editing}
            data-focus-next="#task-name"
            onClick={() => setDraft(blankTask())}
          >
            New task
          </button>
        }
      >
        <div className="file-list">
          {tasks === null ? (
            <div className="file-empty">Loading…</div>
          ) : tasks.length === 0 ? (
            <div className="file-empty">
              Nothing scheduled. A nightly restart and a daily backup are the two most people want.
            </div>
          ) : (
            tasks.map((task, index) => (
              <div key={`${task.id}-${index}`} className="backup-row list-row">
                <div className="backup-main">
                  <div className="backup-label-text">
                    {task.name}
                    {task.enabled ? null : <span className="pill">Paused</span>}
                  </div>
                  <div className="backup-meta">{describeTask(task)}</div>
                </div>
                <div className="backup-actions">
                  <button
                    type="button"
                    className="btn"
                    disabled={locked}
                    onClick={() => void run(() => api.saveSchedule({ ...task, enabled: !task.enabled }))}
                  >
                    {task.enabled ? "Pause" : "Resume"}
                  </button>
                  <button
                    type="button"
                    className="btn"
                    disabled={locked}
                    onClick={() => void run(() => api.runScheduleNow(task.id))}
                  >
                    Run now
                  </button>
                  <button
                    type="button"
                    className="btn"
                    disabled={locked || editing}
                    data-focus-next="#task-name"
                    onClick={() => setDraft({ ...task, warnMinutes: [...task.warnMinutes] })}
                  >
                    Edit
                  </button>
                  <button
                    type="button"
                    className="btn"
                    data-variant="danger"
                    disabled={locked}
                    onClick={() => void run(() => api.deleteSchedule(task.id))}
                  >
                    Delete
                  </button>
                </div>
              </div>
            ))
          )}
        </div>
      </Card>
    </div>
  );
}
