import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { Remedy, VarnError } from "../lib/types";

function DismissButton({ onDismiss, tooltip }: { onDismiss: () => void; tooltip: boolean }) {
  return (
    <button
      type="button"
      className="notice-dismiss"
      aria-label="Dismiss"
      title={tooltip ? "Dismiss" : undefined}
      onClick={onDismiss}
    >
      ×
    </button>
  );
}

export interface ErrorNoticeProps {
  error: VarnError;
  onRemedy?: (remedy: Remedy) => void;
  // Whether the owner acts on a remedy; one it does not act on is not offered. Without it,
  // every remedy handed to onRemedy is.
  offers?: (remedy: Remedy) => boolean;
  onDismiss?: () => void;
  // A remedy is under way: the actions wait for its answer.
  pending?: boolean;
  // What the owner adds under the explanation, such as how the last try went.
  note?: string;
}

// Shows one VarnError: title, explanation, the back end's actions that can act here, and
// folded details. A new record scrolls itself into view: the notice usually sits far above the
// button that failed.
export function ErrorNotice({ error, onRemedy, offers, onDismiss, pending = false, note }: ErrorNoticeProps) {
  // The details open for this record only; a new record comes up folded.
  const [openFor, setOpenFor] = useState<VarnError | null>(null);
  const open = openFor === error;
  const actions = (error.actions ?? []).filter(
    (action) => action.remedy === "showDetails" || (onRemedy !== undefined && (offers?.(action.remedy) ?? true)),
  );
  const context = Object.entries(error.context ?? {});
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    box.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);

  const press = (remedy: Remedy) => {
    if (remedy === "showDetails") setOpenFor(open ? null : error);
    else onRemedy?.(remedy);
  };

  return (
    <div className="notice" data-tone="danger" role="alert" ref={box} aria-busy={pending || undefined} data-busy={pending ? "" : undefined}>
      <div className="body">
        <strong>{error.title}</strong>
        {error.explanation ? <p>{error.explanation}</p> : null}
        {note ? <p className="notice-note">{note}</p> : null}
        {actions.length > 0 ? (
          <div className="notice-actions">
            {actions.map((action, i) => (
              <button
                key={`${i}-${action.remedy}`}
                type="button"
                className={action.remedy === "showDetails" ? "btn btn-quiet" : "btn"}
                disabled={pending && action.remedy !== "showDetails"}
                onClick={() => press(action.remedy)}
              >
                {action.remedy === "showDetails" && open
                  ? "Hide technical details"
                  : pending && action.remedy === "retry"
                    ? "Trying again…"
                    : action.label}
              </button>
            ))}
          </div>
        ) : null}
        {open ? (
          <div className="notice-details">
            <dl>
              <dt>What VARN was doing</dt>
              <dd>{`${error.operation} (${error.component})`}</dd>
              {context.map(([key, value]) => (
                <Term key={key} term={key.replaceAll("_", " ")} value={value} />
              ))}
            </dl>
            {error.technical ? <pre>{error.technical}</pre> : null}
          </div>
        ) : null}
      </div>
      {onDismiss ? <DismissButton onDismiss={onDismiss} tooltip /> : null}
    </div>
  );
}

function Term({ term, value }: { term: string; value: string }) {
  return (
    <>
      <dt>{term}</dt>
      <dd>{value}</dd>
    </>
  );
}

export type InfoTone = "info" | "warn" | "ok" | "danger";

export interface InfoNoticeProps {
  tone?: InfoTone;
  title: string;
  children?: ReactNode;
  onDismiss?: () => void;
}

// A message that is not a failure of the user's action.
export function InfoNotice({ tone = "info", title, children, onDismiss }: InfoNoticeProps) {
  return (
    <div className="notice" data-tone={tone}>
      <div className="body">
        <strong>{title}</strong>
        {children}
      </div>
      {onDismiss ? <DismissButton onDismiss={onDismiss} tooltip={false} /> : null}
    </div>
  );
}
