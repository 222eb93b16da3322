// A small line chart of recent samples, newest at the right edge.

export function sparklinePoints(values: number[], max?: number): string {
  const ceiling = Math.max(0.0001, max ?? Math.max(...values));
  const last = values.length - 1;
  return values
    .map((value, i) => {
      const x = (i / last) * 100;
      const y = 26 - (Math.min(value, ceiling) / ceiling) * 26;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(" ");
}

export function Sparkline({ values, max }: { values: number[]; max?: number }) {
  if (values.length < 2) return <div className="sparkline-placeholder" />;
  return (
    <svg className="sparkline" viewBox="0 0 100 26" preserveAspectRatio="none" aria-hidden="true">
      <polyline points={sparklinePoints(values, max)} vectorEffect="non-scaling-stroke" />
    </svg>
  );
}
