// The first screen of a new user: create a server or import one, and the one-time alpha notice.
import "../styles/screens/welcome.css";
import { VarnMark } from "./VarnMark";

export interface WelcomeProps {
  version: string;
  tagline?: string;
  showAlphaNotice: boolean;
  onAcknowledge: () => void;
  onCreate: () => void;
  onImport: () => void;
}

export function Welcome({ version, tagline, showAlphaNotice, onAcknowledge, onCreate, onImport }: WelcomeProps) {
  return (
    // The view's one main region; it takes focus when what held it goes.
    <main className="welcome" tabIndex={-1}>
      <VarnMark size={88} decorative />
      <div className="welcome-words">
        <h1 className="brand-wordmark">VARN</h1>
        <p className="welcome-tagline">{tagline ?? ""}</p>
        <p className="welcome-sub">Minecraft server management without the server administration.</p>
      </div>
      <div className="choice-grid">
        <button type="button" className="choice choice-primary" onClick={onCreate}>
          <span className="choice-title">Create a Server</span>
          <span className="choice-body">
            Pick a Minecraft version and how much memory to give it. VARN downloads the server, sorts out Java, and
            starts it for you.
          </span>
        </button>
        <button type="button" className="choice" onClick={onImport}>
          <span className="choice-title">Import an Existing Server</span>
          <span className="choice-body">
            Point VARN at a server folder you already have. Your world and settings are left exactly as they are.
          </span>
        </button>
      </div>
      {showAlphaNotice ? (
        <div className="alpha-notice">
          <div className="alpha-notice-text">
            <strong>{`VARN ${version} is private alpha software.`}</strong>
            <p>
              It takes automatic backups and keeps a safety copy before anything destructive. Even so, if a world
              matters to you, keep a copy of it somewhere VARN is not involved before testing.
            </p>
          </div>
          <button type="button" className="btn" onClick={onAcknowledge}>
            I understand
          </button>
        </div>
      ) : null}
    </main>
  );
}
