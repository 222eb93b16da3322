// What start-up found about servers an earlier run left behind: stopped, or still running
// without VARN watching it (which can then be stopped from here).
import type { ReconcileReport } from "../lib/types";
import { InfoNotice } from "./ErrorNotice";

export interface ReconcileNoticesProps {
  reports: ReconcileReport[];
  onDismiss: (report: ReconcileReport) => void;
  onStop: (report: ReconcileReport) => void;
}

export function ReconcileNotices({ reports, onDismiss, onStop }: ReconcileNoticesProps) {
  return (
    <>
      {reports.map((report) => (
        <InfoNotice
          key={report.directory}
          tone={report.stillRunning ? "warn" : "info"}
          title={report.stillRunning ? `${report.name} is still running` : `${report.name} was stopped when VARN closed`}
          onDismiss={() => onDismiss(report)}
        >
          <p>{report.explanation}</p>
          {report.stillRunning && report.pid !== null && report.pid !== undefined ? (
            <div className="notice-actions">
              <button type="button" className="btn" onClick={() => onStop(report)}>
                Stop it
              </button>
            </div>
          ) : null}
        </InfoNotice>
      ))}
    </>
  );
}
