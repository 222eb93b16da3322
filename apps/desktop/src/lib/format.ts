// Sizes, instants and uptimes in the page's own forms.

export function folderName(path: string): string {
  const pieces = path.split(/[\\/]/).filter((p) => p.length > 0);
  return pieces.length > 0 ? (pieces[pieces.length - 1] as string) : path;
}

// Halves round up; Math.round already does for the positive figures we see.
const roundHalfUp = (n: number) => Math.floor(n + 0.5);

export function formatBytes(count: number): string {
  const mb = count / (1024 * 1024);
  if (mb >= 1024) {
    // Tenths computed on the integer scale so 1.25 reads 1.3 despite binary fractions.
    const tenths = roundHalfUp(Number(((mb / 1024) * 10).toPrecision(12)));
    return `${(tenths / 10).toFixed(1)} GB`;
  }
  if (mb >= 1) return `${roundHalfUp(mb)} MB`;
  if (count >= 1024) return `${roundHalfUp(count / 1024)} KB`;
  return `${count} bytes`;
}

export const bytes = formatBytes;

// A count with the user's locale digit grouping. Below 1,000 there is nothing to group, and the
// digits are written without asking the engine's number formatter, whose locale data (some 2 MB
// in the web process) a page showing "0 lines" need not hold.
export function formatCount(n: number): string {
  return Number.isInteger(n) && n >= 0 && n < 1000 ? String(n) : n.toLocaleString();
}

// Made on first use: the date formatter loads the engine's locale data, which a page that shows
// no time yet need not hold.
let whenFormat: Intl.DateTimeFormat | undefined;

export function formatWhen(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms === 0) return "—";
  whenFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
  return whenFormat.format(new Date(ms));
}

export function formatUptime(seconds: number): string {
  const days = Math.floor(seconds / 86_400);
  const hours = Math.floor((seconds % 86_400) / 3_600);
  const minutes = Math.floor((seconds % 3_600) / 60);
  const secs = Math.floor(seconds % 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${secs}s`;
  return `${secs}s`;
}
