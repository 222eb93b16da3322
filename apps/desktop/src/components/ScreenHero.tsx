// The head of a screen: its title and subtitle, and the button that leads back.
import type { ReactNode } from "react";

export interface ScreenHeroProps {
  title: string;
  subtitle: ReactNode;
  onBack: () => void;
  backLabel?: string;
  locked?: boolean;
}

export function ScreenHero({
  title,
  subtitle,
  onBack,
  backLabel = "Back to dashboard",
  locked = false,
}: ScreenHeroProps) {
  return (
    <section className="hero">
      <div>
        <h1>{title}</h1>
        <div className="subtitle">{subtitle}</div>
      </div>
      <div className="spacer" />
      <button type="button" className="btn" disabled={locked} onClick={onBack}>
        {backLabel}
      </button>
    </section>
  );
}
