// Everything a new server needs on one page of cards, handed to the root as a spec and a heap.
import { useEffect, useReducer, useRef } from "react";
import "../styles/screens/create.css";
import { useLandingFocus } from "../hooks/useLandingFocus";
import { api, pickParentFolder } from "../lib/api";
import { formatBytes } from "../lib/format";
import type { AppSettingsView, NewServerSpec, SourceOption, VarnError, VersionOption } from "../lib/types";
import { Card } from "./Card";
import { ErrorNotice } from "./ErrorNotice";
import { Check, Field } from "./Field";
import { NumberInput, numberOf } from "./NumberInput";
import { ProgressBar } from "./ProgressBar";

export interface ProvisionProgress {
  done: number;
  total: number | null;
}

export interface CreateServerProps {
  busy: boolean;
  progress: ProvisionProgress | null;
  onCreate: (spec: NewServerSpec, heapMb: number) => void;
  onCancel: () => void;
}

const GAME_MODES = ["survival", "creative", "adventure", "spectator"];
const DIFFICULTIES = ["peaceful", "easy", "normal", "hard"];

const PRESETS: Array<[number, string]> = [
  [2048, "Small, a few friends"],
  [3072, "Comfortable"],
  [4096, "Room for plugins"],
  [6144, "Larger server"],
  [8192, "Big modpack"],
  [12288, "Very large"],
  [16384, "Dedicated machine"],
];

const MB = 1024 * 1024;

// Characters no folder name may hold on Windows or POSIX, and control characters.
// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[<>:"/\\|?*\u0000-\u001f\u007f]/g;

export function sanitiseName(name: string): string {
  const clean = name.replace(FORBIDDEN, "").trim();
  // "." and ".." name the parent or the folder itself, never a new folder.
  return clean === "." || clean === ".." ? "" : clean;
}

export function joinPath(parent: string, child: string): string {
  const sep = parent.includes("\\") ? "\\" : "/";
  const base = parent.endsWith("\\") || parent.endsWith("/") ? parent.slice(0, -1) : parent;
  return `${base}${sep}${child}`;
}

export function defaultVersion(list: VersionOption[]): string {
  return (list.find((v) => v.stable) ?? list[0])?.minecraftVersion ?? "";
}

export function memoryPresets(machine: AppSettingsView | null): Array<{ mb: number; label: string }> {
  const recommended = machine?.recommendedHeapMb ?? 4096;
  const ceiling = Math.max(machine?.comfortableMaximumMb ?? 8192, 2048);
  return PRESETS.filter(([mb]) => mb <= ceiling).map(([mb, label]) => ({
    mb,
    label: mb === recommended ? `${label} (recommended)` : label,
  }));
}

export function memoryHint(machine: AppSettingsView | null, heapMb: number): string {
  if (!machine || machine.machineMemoryMb === 0) return "How much memory the server may use.";
  const total = formatBytes(machine.machineMemoryMb * MB);
  return heapMb > machine.comfortableMaximumMb
    ? `This computer has ${total}. That much leaves very little for Windows and for playing the game on this machine.`
    : `This computer has ${total}. VARN leaves room for Windows and for playing Minecraft here too.`;
}

// Everything the form holds. The lists come from the back end; the rest is the user's.
export interface CreateForm {
  sources: SourceOption[];
  source: string;
  versions: VersionOption[] | null;
  versionError: VarnError | null;
  // Bumped to ask for the version list again after it failed.
  versionAttempt: number;
  // Asking for the list again after a failure; the failure stays on screen until the answer.
  versionRetrying: boolean;
  // How many of those asks failed again: an answer that comes at once would otherwise look like
  // nothing happened.
  versionRetriesFailed: number;
  version: string;
  showPrereleases: boolean;
  parent: string;
  name: string;
  levelName: string;
  seed: string;
  port: number;
  maxPlayers: number;
  motd: string;
  difficulty: string;
  gamemode: string;
  onlineMode: boolean;
  pvp: boolean;
  hardcore: boolean;
  viewDistance: number;
  heapMb: number;
  machine: AppSettingsView | null;
}

type Editable = Omit<
  CreateForm,
  "sources" | "source" | "versions" | "versionError" | "versionAttempt" | "versionRetrying" | "versionRetriesFailed" | "machine"
>;

export type CreateAction =
  | { [K in keyof Editable]: { type: "set"; field: K; value: Editable[K] } }[keyof Editable]
  | { type: "sources"; list: SourceOption[] }
  | { type: "defaultLocation"; location: string }
  | { type: "machine"; settings: AppSettingsView }
  | { type: "source"; id: string }
  | { type: "versions"; list: VersionOption[] }
  | { type: "versionsFailed"; error: VarnError }
  | { type: "retryVersions" };

export const INITIAL_FORM: CreateForm = {
  sources: [],
  source: "paper",
  versions: null,
  versionError: null,
  versionAttempt: 0,
  versionRetrying: false,
  versionRetriesFailed: 0,
  version: "",
  showPrereleases: false,
  parent: "",
  name: "My Server",
  levelName: "world",
  seed: "",
  port: 25565,
  maxPlayers: 20,
  motd: "A Minecraft Server",
  difficulty: "normal",
  gamemode: "survival",
  onlineMode: true,
  pvp: true,
  hardcore: false,
  viewDistance: 10,
  heapMb: 4096,
  machine: null,
};

export function createReducer(form: CreateForm, action: CreateAction): CreateForm {
  switch (action.type) {
    case "set":
      return { ...form, [action.field]: action.value };
    case "sources":
      return { ...form, sources: action.list };
    case "defaultLocation":
      // A location the user typed meanwhile stays.
      return form.parent === "" ? { ...form, parent: action.location } : form;
    case "machine":
      return { ...form, machine: action.settings, heapMb: action.settings.defaultHeapMb };
    case "source":
      return { ...form, source: action.id, versions: null, versionError: null, versionRetrying: false, versionRetriesFailed: 0 };
    case "versions":
      return {
        ...form,
        versions: action.list,
        version: defaultVersion(action.list),
        versionError: null,
        versionRetrying: false,
        versionRetriesFailed: 0,
      };
    case "versionsFailed":
      return {
        ...form,
        versionError: action.error,
        versionRetrying: false,
        versionRetriesFailed: form.versionRetriesFailed + (form.versionRetrying ? 1 : 0),
      };
    case "retryVersions":
      return { ...form, versions: null, versionRetrying: true, versionAttempt: form.versionAttempt + 1 };
  }
}

export function CreateServer({ busy, progress, onCreate, onCancel }: CreateServerProps) {
  const [form, dispatch] = useReducer(createReducer, INITIAL_FORM);
  const { sources, source, versions, versionError, versionAttempt, versionRetrying, versionRetriesFailed } = form;
  const { version, showPrereleases, parent, name } = form;
  const { levelName, seed } = form;
  const { port, maxPlayers, motd, difficulty, gamemode, onlineMode, pvp, hardcore, viewDistance, heapMb, machine } = form;
  const set =
    <K extends keyof Editable>(field: K) =>
    (value: Editable[K]) =>
      dispatch({ type: "set", field, value } as CreateAction);

  // The keyboard starts on the first choice of software, once the choices are there.
  const choices = useRef<HTMLDivElement>(null);
  useLandingFocus(() => choices.current?.querySelector<HTMLElement>(".choice:enabled"), sources.length > 0);

  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    void api.listServerSources().then(
      (list) => shown.current && dispatch({ type: "sources", list }),
      () => undefined,
    );
    void api.defaultServerLocation().then(
      (location) => shown.current && dispatch({ type: "defaultLocation", location }),
      () => undefined,
    );
    void api.appSettings().then(
      (settings) => shown.current && dispatch({ type: "machine", settings }),
      () => undefined,
    );
    return () => {
      shown.current = false;
    };
  }, []);

  // The list of the selected source; an answer for a source no longer selected is dropped.
  useEffect(() => {
    let current = true;
    api.listServerVersions(source).then(
      (list) => current && dispatch({ type: "versions", list }),
      (error: VarnError) => current && dispatch({ type: "versionsFailed", error }),
    );
    return () => {
      current = false;
    };
  }, [source, versionAttempt]);

  const visibleVersions = versions ? versions.filter((v) => v.stable || showPrereleases) : [];
  const cleanName = sanitiseName(name);
  const directory = parent !== "" && cleanName !== "" ? joinPath(parent, cleanName) : "";
  const canCreate = !busy && directory !== "" && version !== "" && !versionError;
  // What a disabled version list and Create button say about why they wait.
  const versionHint =
    versions !== null
      ? undefined
      : versionError && !versionRetrying
        ? "There is nothing to choose from until the version list loads."
        : "Loading the version list…";
  // Said only while Create cannot be pressed, so it never describes an enabled button.
  const createBlocked =
    canCreate || busy
      ? null
      : versionError
        ? "VARN needs the version list before it can create a server."
        : versions === null
          ? "Waiting for the version list."
          : version === ""
            ? "Choose a Minecraft version."
            : parent === ""
              ? "Choose where the server goes."
              : cleanName === ""
                ? "Give the server a name."
                : null;
  const percent =
    progress && typeof progress.total === "number" && progress.total !== 0
      ? Math.floor((progress.done / progress.total) * 100 + 0.5)
      : null;
  const presets = memoryPresets(machine);
  const sourceLabel = sources.find((s) => s.id === source)?.label ?? source;
  // A held value that is not among the options still shows as the one chosen.
  const heldVersion = versions && version !== "" && !visibleVersions.some((v) => v.minecraftVersion === version);
  const heldHeap = !presets.some((p) => p.mb === heapMb);

  const browse = async () => {
    try {
      const picked = await pickParentFolder();
      if (picked && shown.current) set("parent")(picked);
    } catch {
      // A failing dialog changes nothing.
    }
  };

  const submit = () => {
    const spec: NewServerSpec = {
      directory,
      source: source as NewServerSpec["source"],
      minecraftVersion: version,
      levelName: levelName.trim() || "world",
      seed: seed.trim(),
      port,
      maxPlayers,
      motd,
      difficulty,
      gamemode,
      onlineMode,
      pvp,
      hardcore,
      viewDistance,
    };
    onCreate(spec, heapMb);
  };

  const versionLabel = (v: VersionOption) => (v.stable ? v.minecraftVersion : `${v.minecraftVersion}  (pre-release)`);

  return (
    <div className="screen create">
      <section className="hero">
        <div>
          <h1>Create a new server</h1>
          <div className="subtitle">
            VARN downloads the server, checks it against the publisher&apos;s checksum, and sets it up for you.
          </div>
        </div>
        <div className="spacer" />
        <button type="button" className="btn" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
      </section>

      <Card title="Server software">
        <div className="choice-grid" ref={choices}>
          {sources.map((s) => (
            <button
              key={s.id}
              type="button"
              className="choice"
              aria-pressed={s.id === source}
              disabled={busy || !s.available}
              title={!s.available && s.unavailableReason ? s.unavailableReason : undefined}
              onClick={() => {
                if (!s.available || s.id === source) return;
                dispatch({ type: "source", id: s.id });
              }}
            >
              <span className="choice-title">
                {s.label}
                {s.recommended ? <span className="badge">Recommended</span> : null}
              </span>
              <span className="choice-body">
                {s.description}
                {s.unavailableReason ? (
                  <>
                    <br />
                    <em>{s.unavailableReason}</em>
                  </>
                ) : null}
              </span>
            </button>
          ))}
        </div>
      </Card>

      <Card title="Version and location">
        <div className="field-row">
          <Field label="Minecraft version" htmlFor="create-version" hint={versionHint} hintId="create-version-hint">
            <select
              id="create-version"
              value={version}
              disabled={busy || versions === null}
              aria-describedby={versionHint ? "create-version-hint" : undefined}
              onChange={(e) => set("version")(e.target.value)}
            >
              {heldVersion ? <option value={version}>{version}</option> : null}
              {visibleVersions.map((v) => (
                <option key={v.minecraftVersion} value={v.minecraftVersion}>
                  {versionLabel(v)}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Server memory" htmlFor="create-memory" hint={memoryHint(machine, heapMb)}>
            <select
              id="create-memory"
              value={heapMb}
              disabled={busy}
              onChange={(e) => set("heapMb")(Number(e.target.value))}
            >
              {heldHeap ? <option value={heapMb}>{formatBytes(heapMb * MB)}</option> : null}
              {presets.map((p) => (
                <option key={p.mb} value={p.mb}>
                  {`${formatBytes(p.mb * MB)} - ${p.label}`}
                </option>
              ))}
            </select>
          </Field>
        </div>
        <Check
          label="Show pre-releases and release candidates"
          checked={showPrereleases}
          disabled={busy}
          onChange={set("showPrereleases")}
        />
        {versionError ? (
          <ErrorNotice
            error={versionError}
            onRemedy={() => dispatch({ type: "retryVersions" })}
            offers={(remedy) => remedy === "retry"}
            pending={versionRetrying}
            note={
              versionRetriesFailed > 0
                ? `Tried again ${versionRetriesFailed === 1 ? "once" : `${versionRetriesFailed} times`}, with the same answer.`
                : undefined
            }
          />
        ) : null}
        <div className="field-row">
          <Field label="Server name" htmlFor="create-name" hint="Used as the folder name.">
            <input
              id="create-name"
              type="text"
              spellCheck={false}
              value={name}
              disabled={busy}
              onChange={(e) => set("name")(e.target.value)}
            />
          </Field>
          <Field label="Location" htmlFor="create-location">
            <div className="row">
              <input
                id="create-location"
                type="text"
                spellCheck={false}
                placeholder="Choose a folder…"
                value={parent}
                disabled={busy}
                onChange={(e) => set("parent")(e.target.value)}
              />
              <button type="button" className="btn" disabled={busy} onClick={() => void browse()}>
                Browse…
              </button>
            </div>
          </Field>
        </div>
        {directory ? (
          <div className="path-preview">
            {"Will be created at "}
            <code>{directory}</code>
          </div>
        ) : null}
      </Card>

      <Card title="World">
        <div className="field-row">
          <Field label="World name" htmlFor="create-level">
            <input
              id="create-level"
              type="text"
              spellCheck={false}
              value={levelName}
              disabled={busy}
              onChange={(e) => set("levelName")(e.target.value)}
            />
          </Field>
          <Field label="Seed" htmlFor="create-seed" hint="Leave blank for a random world.">
            <input
              id="create-seed"
              type="text"
              spellCheck={false}
              value={seed}
              disabled={busy}
              onChange={(e) => set("seed")(e.target.value)}
            />
          </Field>
          <Field label="Game mode" htmlFor="create-gamemode">
            <select id="create-gamemode" value={gamemode} disabled={busy} onChange={(e) => set("gamemode")(e.target.value)}>
              {GAME_MODES.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Difficulty" htmlFor="create-difficulty">
            <select
              id="create-difficulty"
              value={difficulty}
              disabled={busy}
              onChange={(e) => set("difficulty")(e.target.value)}
            >
              {DIFFICULTIES.map((d) => (
                <option key={d} value={d}>
                  {d}
                </option>
              ))}
            </select>
          </Field>
        </div>
        <div className="checkbox-row">
          <Check label="Players can fight each other" checked={pvp} disabled={busy} onChange={set("pvp")} />
          <Check label="Hardcore — death is permanent" checked={hardcore} disabled={busy} onChange={set("hardcore")} />
        </div>
      </Card>

      <Card title="Players and network">
        <div className="field-row">
          <Field label="Port" htmlFor="create-port">
            <NumberInput
              id="create-port"
              min={1}
              max={65535}
              value={`${port}`}
              disabled={busy}
              onCommit={(t) => set("port")(numberOf(t))}
            />
          </Field>
          <Field label="Max players" htmlFor="create-max-players">
            <NumberInput
              id="create-max-players"
              min={1}
              max={1000}
              value={`${maxPlayers}`}
              disabled={busy}
              onCommit={(t) => set("maxPlayers")(numberOf(t))}
            />
          </Field>
          <Field label="View distance" htmlFor="create-view-distance" hint="Chunks. Lower is much cheaper to run.">
            <NumberInput
              id="create-view-distance"
              min={3}
              max={32}
              value={`${viewDistance}`}
              disabled={busy}
              onCommit={(t) => set("viewDistance")(numberOf(t))}
            />
          </Field>
        </div>
        <Field label="Message shown in the server list" htmlFor="create-motd">
          <input id="create-motd" type="text" value={motd} disabled={busy} onChange={(e) => set("motd")(e.target.value)} />
        </Field>
        <div className="checkbox-row">
          <Check label="Require a genuine Minecraft account" checked={onlineMode} disabled={busy} onChange={set("onlineMode")} />
        </div>
        {!onlineMode ? (
          <div className="notice" data-tone="warn">
            <div className="body">
              <strong>Anyone can join using any username</strong>
              <p>
                With this off the server cannot verify who a player is, so usernames can be impersonated. Only sensible
                on a private network.
              </p>
            </div>
          </div>
        ) : null}
      </Card>

      {progress ? (
        <div className="card card-body">
          <div className="progress-head">
            <span>Downloading the server…</span>
            <span>{percent !== null ? `${percent}%` : formatBytes(progress.done)}</span>
          </div>
          <ProgressBar fraction={percent !== null ? percent / 100 : null} label="Downloading the server…" />
        </div>
      ) : null}

      <Card title="Review">
        <dl className="found-list">
          <div>
            <dt>Name</dt>
            <dd>{cleanName || <span className="muted">Not set</span>}</dd>
          </div>
          <div>
            <dt>Server software</dt>
            <dd>{sourceLabel}</dd>
          </div>
          <div>
            <dt>Minecraft version</dt>
            <dd>{version || <span className="muted">Not chosen</span>}</dd>
          </div>
          <div>
            <dt>Memory</dt>
            <dd>{formatBytes(heapMb * MB)}</dd>
          </div>
          <div>
            <dt>Location</dt>
            <dd>
              {directory ? (
                <span className="path" title={directory}>
                  {directory}
                </span>
              ) : (
                <span className="muted">Not chosen</span>
              )}
            </dd>
          </div>
        </dl>
        <p className="hint">
          VARN will create the folder, download the server, check it against the publisher’s checksum, write the
          configuration, and ask you about the Minecraft EULA before the first start.
        </p>
      </Card>

      <div className="create-actions">
        {createBlocked ? (
          <p className="hint create-blocked" id="create-blocked">
            {createBlocked}
          </p>
        ) : null}
        <button type="button" className="btn" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="btn btn-primary"
          data-variant="primary"
          disabled={!canCreate}
          aria-describedby={createBlocked ? "create-blocked" : undefined}
          onClick={submit}
        >
          {busy ? "Creating…" : "Create server"}
        </button>
      </div>
    </div>
  );
}
