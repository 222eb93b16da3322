// An image of the server folder, shown only under the type its own bytes announce.
import { useRef } from "react";
import { useLandingFocus } from "../../hooks/useLandingFocus";
import { InfoNotice } from "../ErrorNotice";
import { ScreenHero } from "../ScreenHero";
import { lastPart } from "./paths";

export interface Preview {
  path: string;
  type: string | null;
  base64: string;
}

// The image type the bytes themselves announce; nothing for anything else (SVG included, which
// could carry script and is never shown).
export function imageType(base64: string): string | null {
  let head: string;
  try {
    head = atob(base64.slice(0, 24));
  } catch {
    return null;
  }
  const starts = (text: string, at = 0) => head.slice(at, at + text.length) === text;
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  if (starts("\x00\x00\x01\x00")) return "image/x-icon";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return null;
}

export function ImagePreview({ preview, onClose }: { preview: Preview; onClose: () => void }) {
  // The way back is the one control of a preview: the keyboard starts there.
  const screen = useRef<HTMLDivElement>(null);
  useLandingFocus(() => screen.current?.querySelector<HTMLElement>(".hero .btn"));
  return (
    <div className="screen files" ref={screen}>
      <ScreenHero title={lastPart(preview.path)} subtitle={preview.path} onBack={onClose} backLabel="Back to files" />
      <section className="card card-body">
        {preview.type ? (
          <img className="file-preview" alt={preview.path} src={`data:${preview.type};base64,${preview.base64}`} />
        ) : (
          <InfoNotice tone="warn" title="VARN can't show this image">
            <p>It is not a PNG, JPEG, GIF, BMP, ICO or WebP picture. Open it from the server folder instead.</p>
          </InfoNotice>
        )}
      </section>
    </div>
  );
}
