import "../styles/screens/server-list.css";
import type { RecentServer } from "../lib/types";
import { VarnMark } from "./VarnMark";

export interface ServerListProps {
  recents: RecentServer[];
  busy: boolean;
  onOpen: (directory: string) => void;
  onForget: (directory: string) => void;
  onCreate: () => void;
  onImport: () => void;
}

export function ServerList({ recents, busy, onOpen, onForget, onCreate, onImport }: ServerListProps) {
  const any = recents.length > 0;
  return (
    <div className="empty">
      <VarnMark size={64} decorative />
      <h1>{any ? "Your servers" : "You don't have any servers yet"}</h1>
      <p>
        {any
          ? "Pick one to open it, or set up another."
          : "Create your first Minecraft server, or import one you already have. VARN works out the Minecraft version, the server software and the right Java for it."}
      </p>
      {any ? (
        <div className="recent-list">
          {recents.map((server) => (
            <div className="recent" key={server.id || server.directory}>
              <button
                type="button"
                className="recent-open"
                disabled={busy || !server.exists}
                onClick={() => onOpen(server.directory)}
              >
                <span className="recent-name">{server.name}</span>
                <span className="recent-path">{server.directory}</span>
                {!server.exists ? <span className="recent-missing">That folder is no longer there</span> : null}
              </button>
              <button
                type="button"
                className="btn btn-quiet"
                disabled={busy}
                title="Removes it from this list only. Nothing on disk is deleted."
                onClick={() => onForget(server.directory)}
              >
                Remove from VARN
              </button>
            </div>
          ))}
        </div>
      ) : null}
      <div className="choice-grid">
        <button type="button" className="choice choice-primary" disabled={busy} onClick={onCreate}>
          <span className="choice-title">Create a Server</span>
          <span className="choice-body">Choose a version and how much memory to give it. VARN does the rest.</span>
        </button>
        <button type="button" className="choice" disabled={busy} onClick={onImport}>
          <span className="choice-title">Import an Existing Server</span>
          <span className="choice-body">Point VARN at a folder you already have. Nothing is moved or changed.</span>
        </button>
      </div>
    </div>
  );
}
