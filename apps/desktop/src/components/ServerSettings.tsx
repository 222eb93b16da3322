// How the open server launches (memory, Java) and the server.properties settings the back end
// knows, with per-key drafts that are sent only when they differ from the file.
import { useEffect, useMemo, useRef, useState } from "react";
import "../styles/screens/server-settings.css";
import { useOperation } from "../hooks/useOperation";
import { api } from "../lib/api";
import { formatBytes } from "../lib/format";
import type { JavaInstallation, LaunchSettings, PropertyView, ServerSummary, VarnError } from "../lib/types";
import { Card } from "./Card";
import { Field } from "./Field";
import { NumberInput } from "./NumberInput";
import { ScreenHero } from "./ScreenHero";

export interface ServerSettingsProps {
  busy: boolean;
  onSaved: (summary: ServerSummary) => void;
  onBack: () => void;
  onError: (error: VarnError) => void;
}

export const HEAP_CHOICES = [1024, 2048, 3072, 4096, 6144, 8192, 12288, 16384];

const MB = 1024 * 1024;

export function changedProperties(properties: PropertyView[], drafts: Record<string, string>): Record<string, string> {
  const changed: Record<string, string> = {};
  for (const p of properties) {
    const draft = drafts[p.key];
    if (draft !== undefined && draft !== p.value) changed[p.key] = draft;
  }
  return changed;
}

export function saveLabel(count: number): string {
  if (count === 0) return "Save properties";
  return `Save ${count} ${count === 1 ? "change" : "changes"}`;
}

function Control({
  property,
  shown,
  locked,
  onEdit,
}: {
  property: PropertyView;
  shown: string;
  locked: boolean;
  onEdit: (text: string) => void;
}) {
  const kind = property.kind;
  const id = `property-${property.key}`;
  switch (kind.type) {
    case "toggle": {
      const on = shown === "true";
      return (
        <label className="checkbox">
          <input
            id={id}
            type="checkbox"
            checked={on}
            disabled={locked}
            onChange={(e) => onEdit(e.target.checked ? "true" : "false")}
          />
          {on ? "On" : "Off"}
        </label>
      );
    }
    case "integer":
      return (
        <NumberInput
          id={id}
          className="input"
          min={kind.min}
          max={kind.max}
          value={shown}
          disabled={locked}
          onCommit={onEdit}
        />
      );
    case "choice":
      return (
        <select id={id} className="input" value={shown} disabled={locked} onChange={(e) => onEdit(e.target.value)}>
          {kind.options.includes(shown) ? null : <option value={shown}>{shown}</option>}
          {kind.options.map((option) => (
            <option key={option} value={option}>
              {option}
            </option>
          ))}
        </select>
      );
    default:
      return (
        <input
          id={id}
          className="input"
          type="text"
          spellCheck={false}
          value={shown}
          disabled={locked}
          onChange={(e) => onEdit(e.target.value)}
        />
      );
  }
}

export function ServerSettings({ busy, onSaved, onBack, onError }: ServerSettingsProps) {
  const [properties, setProperties] = useState<PropertyView[] | null>(null);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [launch, setLaunch] = useState<LaunchSettings | null>(null);
  const [heapMb, setHeapMb] = useState(2048);
  const [javaPath, setJavaPath] = useState("");
  const [javas, setJavas] = useState<JavaInstallation[]>([]);

  const shown = useRef(true);
  const report = useRef(onError);
  useEffect(() => {
    report.current = onError;
  }, [onError]);
  // A save that fails after the screen has gone tells no one.
  const { working, run } = useOperation<"save">((e) => {
    if (shown.current) report.current(e);
  });
  const saving = working !== null;
  useEffect(() => {
    shown.current = true;
    Promise.all([api.serverProperties(), api.launchSettings(), api.listJava()]).then(
      ([props, settings, list]) => {
        if (!shown.current) return;
        setProperties(props);
        setLaunch(settings);
        setJavas(list);
        setHeapMb(settings.heapMb);
        setJavaPath(settings.javaPath ?? "");
      },
      (e: VarnError) => shown.current && report.current(e),
    );
    return () => {
      shown.current = false;
    };
  }, []);

  const changed = useMemo(() => changedProperties(properties ?? [], drafts), [properties, drafts]);
  const changeCount = Object.keys(changed).length;
  const launchChanged = launch !== null && (heapMb !== launch.heapMb || (javaPath || null) !== launch.javaPath);
  const categories = useMemo(() => [...new Set((properties ?? []).map((p) => p.category))], [properties]);
  const locked = busy || saving;
  const frozen = launch !== null && !launch.canEdit;
  const launchDisabled = locked || launch === null || !launch.canEdit;

  const saveProperties = () =>
    run("save", async () => {
      const summary = await api.saveServerProperties(changed);
      const reread = await api.serverProperties();
      if (shown.current) {
        setProperties(reread);
        setDrafts({});
      }
      onSaved(summary);
    });

  const saveLaunch = () =>
    run("save", async () => {
      const summary = await api.setLaunchSettings(heapMb, javaPath || null);
      const reread = await api.launchSettings();
      if (shown.current) setLaunch(reread);
      onSaved(summary);
    });

  const heapOffered = HEAP_CHOICES.includes(heapMb);
  const javaOffered = javaPath === "" || javas.some((j) => j.java_exe === javaPath);

  return (
    <div className="screen server-settings" data-busy={saving ? "" : undefined}>
      <ScreenHero
        title="Settings"
        subtitle="How this server launches, and how it behaves once it is running."
        locked={locked}
        onBack={onBack}
      />

      <Card title="How it launches" marks={launchChanged ? <span className="pill">Unsaved</span> : null}>
        {frozen ? (
          <div className="notice" data-tone="warn">
            <div className="body">
              <strong>Stop the server to change these</strong>
              <p>
                Memory and the Java runtime are fixed when a server starts, so they can only be changed while it is
                stopped.
              </p>
            </div>
          </div>
        ) : null}
        <div className="field-row">
          <Field
            label="Memory"
            htmlFor="launch-memory"
            hint="More is not automatically better — a very large heap makes garbage collection pauses longer, which players feel as stutter."
          >
            <select
              id="launch-memory"
              value={heapMb}
              disabled={launchDisabled}
              onChange={(e) => setHeapMb(Number(e.target.value))}
            >
              {heapOffered ? null : <option value={heapMb}>{formatBytes(heapMb * MB)}</option>}
              {HEAP_CHOICES.map((mb) => (
                <option key={mb} value={mb}>
                  {formatBytes(mb * MB)}
                </option>
              ))}
            </select>
          </Field>
          <Field
            label="Java runtime"
            htmlFor="launch-java"
            hint={
              launch?.javaInUse
                ? `Currently launching with ${launch.javaInUse}`
                : "VARN picks the right version for this Minecraft version."
            }
          >
            <select
              id="launch-java"
              value={javaPath}
              disabled={launchDisabled}
              onChange={(e) => setJavaPath(e.target.value)}
            >
              <option value="">Choose automatically (recommended)</option>
              {javaOffered ? null : <option value={javaPath}>{javaPath}</option>}
              {javas.map((j) => (
                <option key={j.home} value={j.java_exe}>
                  {`Java ${j.version.full} — ${j.vendor ?? "unknown vendor"}`}
                </option>
              ))}
            </select>
          </Field>
        </div>
        <div className="create-actions">
          <button
            type="button"
            className="btn btn-primary"
            data-variant="primary"
            disabled={locked || !launchChanged || launch?.canEdit !== true}
            onClick={() => void saveLaunch()}
          >
            Save launch settings
          </button>
        </div>
      </Card>

      {frozen ? (
        <div className="notice" data-tone="info">
          <div className="body">
            <strong>The server is running</strong>
            <p>
              Property changes are written straight away, but the server only reads them when it starts. Restart it for
              them to take effect.
            </p>
          </div>
        </div>
      ) : null}

      {properties === null ? (
        <div className="card card-body">Loading server properties…</div>
      ) : (
        <>
          {categories.map((category) => (
            <Card title={category} key={category}>
              {properties
                .filter((p) => p.category === category)
                .map((p) => {
                  const value = drafts[p.key] ?? p.value;
                  return (
                    <div className="list-row property" key={p.key} data-key={p.key}>
                      <div className="property-main">
                        <label className="property-label" htmlFor={`property-${p.key}`}>
                          {p.label}
                          {value !== p.value ? <span className="badge">Changed</span> : null}
                        </label>
                        <div className="property-control">
                          <Control
                            property={p}
                            shown={value}
                            locked={locked}
                            onEdit={(text) => setDrafts((d) => ({ ...d, [p.key]: text }))}
                          />
                        </div>
                      </div>
                      <div className="property-help">{p.description}</div>
                      {p.recommendation ? <div className="property-rec">{p.recommendation}</div> : null}
                      <div className="property-meta">
                        <code>{p.key}</code>
                        {p.default !== "" ? ` · default ${p.default}` : null}
                      </div>
                    </div>
                  );
                })}
            </Card>
          ))}
          {/* With changes to save, the buttons stay in view at the bottom of the content area. */}
          <div className={changeCount > 0 ? "create-actions save-bar" : "create-actions"}>
            <button type="button" className="btn" disabled={locked || changeCount === 0} onClick={() => setDrafts({})}>
              Discard changes
            </button>
            <button
              type="button"
              className="btn btn-primary"
              data-variant="primary"
              disabled={locked || changeCount === 0}
              onClick={() => void saveProperties()}
            >
              {saveLabel(changeCount)}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
