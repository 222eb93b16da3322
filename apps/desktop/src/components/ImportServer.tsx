// Adopting a server folder the user already has: a check that writes nothing, then the import.
import { useEffect, useRef, useState } from "react";
import "../styles/screens/import.css";
import { api, pickServerFolder } from "../lib/api";
import type { Remedy, ServerSummary, VarnError } from "../lib/types";
import { ErrorNotice } from "./ErrorNotice";
import { Field } from "./Field";

export interface ImportServerProps {
  busy: boolean;
  onImported: (summary: ServerSummary) => void;
  onCancel: () => void;
}

const installed = (count: number) => (count === 0 ? "None" : `${count} installed`);

// What this screen can do about a failed check or import; the other remedies are not offered here.
const OFFERED: ReadonlySet<Remedy> = new Set(["retry", "openServerFolder"]);

function JavaNeeded({ summary }: { summary: ServerSummary }) {
  const java = summary.java;
  if (!java) return <>VARN could not tell</>;
  if (java.problem) return <span className="bad">{`Java ${java.required} — ${java.problem}`}</span>;
  return (
    <>
      {`Java ${java.required}`}
      {java.version ? <span className="muted">{` — using ${java.version}`}</span> : null}
    </>
  );
}

export function ImportServer({ busy, onImported, onCancel }: ImportServerProps) {
  const [path, setPath] = useState("");
  // The summary together with the folder text that was checked to get it.
  const [found, setFound] = useState<{ summary: ServerSummary; folder: string } | null>(null);
  const [error, setError] = useState<VarnError | null>(null);
  // The step that failed and the folder it was about, for the notice's remedies.
  const [failed, setFailed] = useState<{ step: "check" | "import"; folder: string } | null>(null);
  const [analysing, setAnalysing] = useState(false);
  const [showEvidence, setShowEvidence] = useState(false);
  // Checks can overlap; only the newest one may fill the card.
  const latestCheck = useRef(0);
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const analyse = async (text: string) => {
    const folder = text.trim();
    if (folder === "") return;
    const ticket = ++latestCheck.current;
    setAnalysing(true);
    setError(null);
    setFound(null);
    try {
      const summary = await api.identifyServer(folder);
      if (shown.current && ticket === latestCheck.current) setFound({ summary, folder });
    } catch (e) {
      if (shown.current && ticket === latestCheck.current) {
        setError(e as VarnError);
        setFailed({ step: "check", folder });
      }
    } finally {
      if (shown.current && ticket === latestCheck.current) setAnalysing(false);
    }
  };

  const browse = async () => {
    let picked: string | null;
    try {
      picked = await pickServerFolder();
    } catch {
      return;
    }
    if (!picked || !shown.current) return;
    setPath(picked);
    void analyse(picked);
  };

  const confirm = async () => {
    if (!found) return;
    setError(null);
    try {
      const opened = await api.openServer(found.folder);
      if (shown.current) onImported(opened);
    } catch (e) {
      if (shown.current) {
        setError(e as VarnError);
        setFailed({ step: "import", folder: found.folder });
      }
    }
  };

  const remedy = (chosen: Remedy) => {
    if (!failed) return;
    if (chosen === "retry") {
      void (failed.step === "check" ? analyse(failed.folder) : confirm());
    } else if (chosen === "openServerFolder") {
      // The folder is not the open server's yet: it is shown by its own path.
      const folder = error?.context?.path || failed.folder;
      api.revealInExplorer(folder).catch((e: VarnError) => shown.current && setError(e));
    }
  };

  const summary = found?.summary ?? null;
  const unusable = Boolean(summary?.java?.problem);

  return (
    <div className="panel" data-busy={analysing ? "" : undefined}>
      <div className="panel-head">
        <div>
          <h1>Import an existing server</h1>
          <p className="panel-sub">
            VARN will look at the folder and tell you what it found. Nothing is changed, moved or copied.
          </p>
        </div>
        <button type="button" className="btn" disabled={busy} onClick={onCancel}>
          Back
        </button>
      </div>

      {error ? (
        <ErrorNotice
          error={error}
          onRemedy={remedy}
          offers={(r) => OFFERED.has(r)}
          onDismiss={() => setError(null)}
        />
      ) : null}

      <Field
        label="Server folder"
        htmlFor="import-path"
        hint={
          <>
            This is the folder containing the server’s <code>.jar</code> file — usually the same one as{" "}
            <code>server.properties</code>.
          </>
        }
      >
        <div className="row">
          <input
            id="import-path"
            type="text"
            spellCheck={false}
            placeholder="C:\Users\you\My Server"
            value={path}
            onChange={(e) => setPath(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void analyse(path);
              }
            }}
          />
          <button type="button" className="btn" disabled={busy} onClick={() => void browse()}>
            Browse…
          </button>
          <button
            type="button"
            className="btn"
            disabled={busy || analysing || path.trim() === ""}
            onClick={() => void analyse(path)}
          >
            {analysing ? "Looking…" : "Check folder"}
          </button>
        </div>
      </Field>

      {summary ? (
        <>
          <div className="card card-body found-card">
            <h2>VARN found</h2>
            <dl className="found-list">
              <div>
                <dt>Server software</dt>
                <dd>
                  {summary.flavor}
                  {summary.build ? <span className="muted">{` build ${summary.build}`}</span> : null}
                </dd>
              </div>
              <div>
                <dt>Minecraft version</dt>
                <dd>{summary.minecraftVersion ?? "Not certain"}</dd>
              </div>
              <div>
                <dt>World</dt>
                <dd>
                  {summary.hasWorld ? (
                    <>
                      {`${summary.worldName} `}
                      <span className="muted">— will be left untouched</span>
                    </>
                  ) : (
                    "None yet — it will be created on first start"
                  )}
                </dd>
              </div>
              {summary.supportsPlugins ? (
                <div>
                  <dt>Plugins</dt>
                  <dd>{installed(summary.pluginCount)}</dd>
                </div>
              ) : null}
              {summary.supportsMods ? (
                <div>
                  <dt>Mods</dt>
                  <dd>{installed(summary.modCount)}</dd>
                </div>
              ) : null}
              <div>
                <dt>Java needed</dt>
                <dd>
                  <JavaNeeded summary={summary} />
                </dd>
              </div>
              <div>
                <dt>Minecraft EULA</dt>
                <dd>
                  {summary.eula === "accepted"
                    ? "Already accepted"
                    : "Not accepted yet — VARN will ask before the first start"}
                </dd>
              </div>
            </dl>
            {summary.evidence.length > 0 ? (
              <>
                <button type="button" className="btn btn-quiet" onClick={() => setShowEvidence((v) => !v)}>
                  {showEvidence ? "Hide" : "How does VARN know?"}
                </button>
                {showEvidence ? (
                  <ul className="evidence">
                    {summary.evidence.map((line, i) => (
                      <li key={i}>{line}</li>
                    ))}
                  </ul>
                ) : null}
              </>
            ) : null}
          </div>
          {summary.java?.warning ? (
            <div className="notice" data-tone="warn">
              <div className="body">
                <strong>Worth knowing before you start it</strong>
                <p>{summary.java.warning}</p>
              </div>
            </div>
          ) : null}
          <div className="panel-foot">
            <p className="hint">Importing only records where this server lives. Your files stay exactly where they are.</p>
            <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void confirm()}>
              Import this server
            </button>
          </div>
          {unusable ? (
            <p className="hint">
              You can import it now — it just will not start until the Java above is sorted out, and VARN can install
              that for you once the server is open.
            </p>
          ) : null}
        </>
      ) : null}
    </div>
  );
}
