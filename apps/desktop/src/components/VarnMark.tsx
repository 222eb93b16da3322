import { useId } from "react";

export interface VarnMarkProps {
  size?: number;
  color?: string;
  className?: string;
  decorative?: boolean;
}

// The product mark: a notched frame around a chevron, one colour. The frame's notches are
// cut with black in a mask, so they stay cut however they overlap the frame's hole.
export function VarnMark({ size = 32, color, className, decorative = false }: VarnMarkProps) {
  const maskId = `varn-mark-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const a11y = decorative ? { role: "presentation", "aria-hidden": true as const } : { role: "img", "aria-label": "VARN" };
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 120 120"
      className={className}
      style={{ display: "block", flex: "none", color: color ?? "var(--accent)" }}
      {...a11y}
    >
      <defs>
        <mask id={maskId} maskUnits="userSpaceOnUse" x="0" y="0" width="120" height="120">
          <path
            fill="white"
            fillRule="evenodd"
            d="M24 8H96Q112 8 112 24V96Q112 112 96 112H24Q8 112 8 96V24Q8 8 24 8ZM26 26V94H94V26Z"
          />
          <rect fill="black" x="50" y="0" width="20" height="30" />
          <rect fill="black" x="50" y="90" width="20" height="30" />
          <rect fill="black" x="0" y="52" width="30" height="16" />
        </mask>
      </defs>
      <rect width="120" height="120" fill="currentColor" mask={`url(#${maskId})`} />
      <path fill="currentColor" d="M36 38H50L60 66L70 38H84L67 84H53Z" />
    </svg>
  );
}
