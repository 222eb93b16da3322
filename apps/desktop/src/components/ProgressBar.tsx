// The page's progress bar. With a share it fills that far and says the percentage to assistive
// technology; without one it sweeps and says nothing it has not measured.
export interface ProgressBarProps {
  // Between 0 and 1; none when nothing measures how far along it is.
  fraction: number | null;
  label: string;
}

export function ProgressBar({ fraction, label }: ProgressBarProps) {
  const percent = fraction === null ? null : Math.round(Math.min(1, Math.max(0, fraction)) * 100);
  return (
    <div
      className="progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={percent === null ? undefined : 0}
      aria-valuemax={percent === null ? undefined : 100}
      aria-valuenow={percent ?? undefined}
    >
      {percent === null ? (
        <div className="progress-fill indeterminate" />
      ) : (
        <div className="progress-fill" style={{ width: `${percent}%` }} />
      )}
    </div>
  );
}
