import { VarnMark } from "./VarnMark";

export type NavTarget = "dashboard" | "properties" | "files" | "backups" | "schedules" | "settings";

export interface NavItem {
  label: string;
  target?: NavTarget;
  soon?: string;
  alwaysAvailable?: boolean;
}

const SOON = "Coming in a later version";

export const GROUPS: Record<string, NavItem[]> = {
  Overview: [
    { label: "Dashboard", target: "dashboard" },
    { label: "Players", soon: SOON },
    { label: "Activity", soon: SOON },
  ],
  Manage: [
    { label: "Files", target: "files" },
    { label: "Backups", target: "backups" },
    { label: "Schedules", target: "schedules" },
    { label: "Plugins & mods", soon: SOON },
    { label: "Worlds", soon: SOON },
  ],
  Configure: [
    { label: "Server settings", target: "properties" },
    { label: "Memory & Java", target: "properties" },
  ],
  VARN: [{ label: "Settings", target: "settings", alwaysAvailable: true }],
};

export interface SidebarProps {
  current: NavTarget;
  serverOpen: boolean;
  onNavigate: (target: NavTarget) => void;
  version: string;
}

// Every entry that leads to the current page is shown as current, but only the first carries the
// attribute: two entries lead to the server settings, and a set names one current page, or a
// screen reader announces two.
function currentEntry(target: NavTarget): string | undefined {
  return Object.values(GROUPS)
    .flat()
    .find((item) => item.target === target)?.label;
}

export function Sidebar({ current, serverOpen, onNavigate, version }: SidebarProps) {
  const currentLabel = currentEntry(current);
  return (
    <aside className="sidebar">
      <div className="brand">
        <VarnMark size={30} decorative />
        <div>
          <div className="brand-name">VARN</div>
          <div className="brand-sub">{version}</div>
        </div>
      </div>
      {Object.entries(GROUPS).map(([heading, items]) => (
        <nav className="nav-group" key={heading} aria-label={heading}>
          <div className="nav-heading">{heading}</div>
          {items.map((item) => {
            const built = item.target !== undefined;
            const usable = built && (item.alwaysAvailable === true || serverOpen);
            const reason = !built ? item.soon : usable ? undefined : "Open a server first";
            const reasonId = `nav-reason-${heading}-${item.label}`.replace(/[^A-Za-z0-9_-]/g, "-");
            // An unusable entry stays focusable, so the reason it is unusable can be reached from
            // the keyboard: it is the entry's description and shows while the entry has focus.
            return (
              <div className="nav-entry" key={item.label}>
                <button
                  type="button"
                  className="nav-item"
                  aria-disabled={usable ? undefined : true}
                  aria-describedby={reason ? reasonId : undefined}
                  title={reason}
                  data-current={built && item.target === current ? true : undefined}
                  aria-current={item.label === currentLabel ? "page" : undefined}
                  onClick={() => {
                    if (usable && item.target) onNavigate(item.target);
                  }}
                >
                  <span className="nav-dot" aria-hidden="true" />
                  {item.label}
                </button>
                {reason ? (
                  <span className="nav-reason" id={reasonId}>
                    {reason}
                  </span>
                ) : null}
              </div>
            );
          })}
        </nav>
      ))}
      <div className="sidebar-footer">
        <strong>Private alpha</strong>
        <p>The greyed-out sections are on the way. Nothing here is final.</p>
      </div>
    </aside>
  );
}
