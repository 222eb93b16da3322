// The open server's screen: who it is, its controls, notices, figures, console and details.
import { useEffect, useState, type ReactNode } from "react";
import "../styles/screens/dashboard.css";
import { api } from "../lib/api";
import { formatBytes, formatUptime } from "../lib/format";
import type { BootState, Diagnosis, ReadyState, StopProgress } from "../lib/live";
import type { DiskUsage, LogLine, ProcessMetrics, ServerState, ServerSummary } from "../lib/types";
import { Card } from "./Card";
import { Console } from "./Console";
import { ProgressBar } from "./ProgressBar";
import { Sparkline } from "./Sparkline";
import { StatusPill } from "./StatusPill";
import { StopWaitingNotice } from "./StopWaiting";

export type { Diagnosis } from "../lib/live";

export interface DashboardProps {
  summary: ServerSummary;
  state: ServerState;
  stateLabel: string;
  ready: ReadyState | null;
  diagnosis: Diagnosis | null;
  progress: StopProgress | null;
  lastExit: string | null;
  busy: boolean;
  // A console command is being sent.
  sending: boolean;
  lines: LogLine[];
  dropped: number;
  metrics: ProcessMetrics | null;
  metricsHistory: ProcessMetrics[];
  boot: BootState | null;
  players: string[];
  onStart: () => void;
  onStop: () => void;
  onKill: () => void;
  onAcceptEula: () => void;
  onSend: (command: string) => void;
}

export const EULA_ADDRESS = "https://aka.ms/MinecraftEULA";

const ACTIVE: ReadonlySet<ServerState> = new Set(["starting", "running", "stopping"]);

// A figure read as its label (the term) and its value and note (the description).
function Stat({ label, value, sub, children }: { label: string; value: string; sub?: string; children?: ReactNode }) {
  return (
    <div className="card stat">
      <dl>
        <dt className="label">{label}</dt>
        <dd className="value" title={value}>
          {value}
        </dd>
        {sub ? <dd className="sub">{sub}</dd> : null}
      </dl>
      {children}
    </div>
  );
}

function InfoRow({ k, v }: { k: string; v: string }) {
  return (
    <div className="list-row info-row">
      <span className="k">{k}</span>
      <span className="v" title={v}>
        {v}
      </span>
    </div>
  );
}

// Asks for the folder's disk use when first shown, when the folder changes, and when the state
// enters or leaves "stopped"; a later request or leaving the screen drops an earlier answer.
function useDiskUsage(directory: string, stopped: boolean): DiskUsage | null {
  const [disk, setDisk] = useState<DiskUsage | null>(null);
  useEffect(() => {
    let current = true;
    api.diskUsage().then(
      (answer) => {
        if (current) setDisk(answer);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [directory, stopped]);
  return disk;
}

export function Dashboard(props: DashboardProps) {
  const { summary, state, stateLabel, ready, diagnosis, progress, lastExit, busy, lines, dropped } = props;
  const { metrics, metricsHistory, boot, players } = props;
  const disk = useDiskUsage(summary.directory, state === "stopped");

  const active = ACTIVE.has(state);
  const eulaAccepted = summary.eula === "accepted";
  const java = summary.java;
  const javaProblem = java && java.problem ? java.problem : null;
  const mayStart = !busy && !active && eulaAccepted && !javaProblem;
  const maxPlayers = summary.maxPlayers && summary.maxPlayers > 0 ? summary.maxPlayers : null;

  const subtitle = `${summary.flavor}${summary.minecraftVersion ? ` ${summary.minecraftVersion}` : ""}${
    summary.isProxy ? " · proxy" : ""
  }`;

  // The figures of a run are shown while it runs; beside "Server is not running" the last run's
  // would read as current, so they go back to dashes.
  const sample = active ? metrics : null;
  const samples = active ? metricsHistory : [];
  const cpu = sample && typeof sample.cpu_percent === "number" ? `${sample.cpu_percent.toFixed(1)}%` : "—";
  const cpuSeries = samples.flatMap((m) => (typeof m.cpu_percent === "number" ? [m.cpu_percent] : []));
  const heapLimit = sample?.max_heap_bytes ? `Heap limit ${formatBytes(sample.max_heap_bytes)}` : "Resident memory";
  const uptimeSub =
    ready && active
      ? `Ready in ${(ready.measured / 1000).toFixed(1)}s, server said ${ready.reported.toFixed(1)}s`
      : "Since launch";
  const playersSub =
    players.length > 0 ? players.join(", ") : state === "running" ? "Nobody online" : "Server is not running";

  return (
    <div className="screen dashboard">
      <section className="hero">
        <div>
          <div className="row hero-title">
            <h1>{summary.name}</h1>
            <StatusPill state={state} label={stateLabel} />
          </div>
          <div className="subtitle">{subtitle}</div>
          <div className="hero-actions">
            <button type="button" className="btn btn-primary" data-variant="primary" disabled={!mayStart} onClick={props.onStart}>
              Start
            </button>
            {/* While the stop waits for the server, the keyboard goes on to Force stop once that
                is usable again; once the server is down, to Start. */}
            <button
              type="button"
              className="btn"
              disabled={!active || busy}
              data-focus-next=".hero-actions .btn-primary, .hero-actions .btn-danger"
              onClick={props.onStop}
            >
              Stop
            </button>
            {/* A stop in progress keeps the root busy until the server exits; Force stop stays
                usable then, so a server that does not comply can be ended. */}
            <button
              type="button"
              className="btn btn-danger"
              data-variant="danger"
              title="Terminate immediately. The world will not be saved."
              disabled={!active || (busy && state !== "stopping")}
              data-focus-next=".hero-actions .btn-primary"
              onClick={props.onKill}
            >
              Force stop
            </button>
          </div>
        </div>
      </section>

      {state === "starting" ? (
        <div className="card card-body boot-card">
          <div className="progress-head">
            <span>{boot ? boot.label : "Launching"}</span>
            <span>
              {boot && boot.worldPercent !== null && boot.worldPercent !== undefined
                ? `spawn area ${boot.worldPercent}%`
                : `${boot ? boot.percent : 0}%`}
            </span>
          </div>
          <ProgressBar fraction={(boot ? boot.percent : 0) / 100} label={boot ? boot.label : "Launching"} />
          <div className="boot-note">
            A first start takes considerably longer — the server unpacks its libraries and prepares its files before it
            does anything visible.
          </div>
        </div>
      ) : null}

      {!eulaAccepted ? (
        <div className="notice" data-tone="warn">
          <div className="body">
            <strong>The Minecraft EULA has not been accepted</strong>
            <p>
              {"Mojang requires you to accept their End User License Agreement before a server will run. Read it at "}
              <span className="eula-address">{EULA_ADDRESS}</span>.
            </p>
          </div>
          <button type="button" className="btn" data-focus-next=".hero-actions .btn-primary" onClick={props.onAcceptEula}>
            I accept
          </button>
        </div>
      ) : null}
      {javaProblem ? (
        <div className="notice" data-tone="danger">
          <div className="body">
            <strong>No usable Java runtime</strong>
            <p>{javaProblem}</p>
          </div>
        </div>
      ) : java && java.warning ? (
        <div className="notice" data-tone="warn">
          <div className="body">
            <strong>Java version may not be compatible</strong>
            <p>{java.warning}</p>
          </div>
        </div>
      ) : null}
      {diagnosis ? (
        <div className="notice" data-tone="danger">
          <div className="body">
            <strong>{diagnosis.title}</strong>
            <p>{`${diagnosis.explanation} ${diagnosis.fix}`}</p>
          </div>
        </div>
      ) : null}
      {progress ? <StopWaitingNotice progress={progress} /> : null}

      <div className="stat-grid">
        <Stat label="CPU" value={cpu} sub="Share of this machine">
          <Sparkline values={cpuSeries} max={100} />
        </Stat>
        <Stat label="Memory" value={sample ? formatBytes(sample.memory_bytes) : "—"} sub={heapLimit}>
          <Sparkline values={samples.map((m) => m.memory_bytes)} />
        </Stat>
        <Stat label="Uptime" value={sample ? formatUptime(sample.uptime_secs) : "—"} sub={uptimeSub} />
        <Stat
          label="Players"
          value={maxPlayers ? `${players.length} / ${maxPlayers}` : `${players.length}`}
          sub={playersSub}
        />
        <Stat
          label="Disk"
          value={disk ? formatBytes(disk.totalBytes) : "—"}
          sub={disk ? `${disk.worldName} is ${disk.worldBytes > 0 ? formatBytes(disk.worldBytes) : "—"}` : "Measuring…"}
        />
        <Stat
          label="Minecraft"
          value={summary.minecraftVersion ?? "Unknown"}
          sub={summary.build ?? summary.flavor}
        />
        <Stat label="World" value={summary.worldName} sub={summary.hasWorld ? "Generated" : "Not generated yet"} />
        <Stat
          label="Java"
          value={java?.version ?? "None found"}
          sub={java ? `Needs ${java.required} — ${java.source}` : undefined}
        />
        <Stat
          label="Network"
          value={summary.port ? `${summary.port}` : "—"}
          sub={maxPlayers ? `Up to ${maxPlayers} players` : undefined}
        />
        <Stat
          label={summary.supportsMods ? "Mods" : "Plugins"}
          value={`${summary.supportsMods ? summary.modCount : summary.pluginCount}`}
          sub="Installed"
        />
      </div>

      <div className="split">
        <Console lines={lines} dropped={dropped} canSend={state === "running"} waiting={busy} sending={props.sending} onSend={props.onSend} />
        <Card title="Server details">
          <InfoRow k="Folder" v={summary.directory} />
          <InfoRow k="Software" v={summary.flavor} />
          {summary.build ? <InfoRow k="Build" v={summary.build} /> : null}
          {summary.motd ? <InfoRow k="MOTD" v={summary.motd} /> : null}
          {summary.difficulty ? <InfoRow k="Difficulty" v={summary.difficulty} /> : null}
          {summary.viewDistance !== null && summary.viewDistance !== undefined ? (
            <InfoRow k="View distance" v={`${summary.viewDistance}`} />
          ) : null}
          <InfoRow k="EULA" v={eulaAccepted ? "Accepted" : "Not accepted"} />
          {lastExit ? <InfoRow k="Last exit" v={lastExit} /> : null}
          <div className="evidence-caption">How this was identified</div>
          <ul className="evidence">
            {summary.evidence.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        </Card>
      </div>
    </div>
  );
}
