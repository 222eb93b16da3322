// The page's card: a titled head (with room for marks at its end) over a padded body.
import type { ReactNode } from "react";

export interface CardProps {
  title: string;
  // Shown at the end of the head, such as an "Unsaved" mark.
  marks?: ReactNode;
  className?: string;
  children: ReactNode;
}

export function Card({ title, marks, className, children }: CardProps) {
  return (
    <section className={className ? `card ${className}` : "card"}>
      <div className="card-head">
        <h2 className="card-title">{title}</h2>
        {marks ? (
          <>
            <div className="spacer" />
            {marks}
          </>
        ) : null}
      </div>
      <div className="card-body">{children}</div>
    </section>
  );
}
