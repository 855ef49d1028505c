// The real poster, drawn at the desktop size it is designed for and scaled to the room
// the page gives it, so the preview is exactly what a 1920 x 1080 display shows.

import { useLayoutEffect, useRef, useState } from "react";
import type { Snapshot } from "../shared/snapshot/types";
import { LivePoster } from "../wallpaper/LivePoster";
import { BASE_HEIGHT, BASE_WIDTH } from "../wallpaper/sceneSize";

export function PosterPreview({ snapshot, label }: { snapshot: Snapshot; label: string }) {
  const frameRef = useRef<HTMLDivElement>(null);
  const [scale, setScale] = useState(0.3);
  useLayoutEffect(() => {
    const frame = frameRef.current;
    if (!frame || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const width = entries[entries.length - 1]!.contentRect.width;
      if (width > 0) setScale(width / BASE_WIDTH);
    });
    observer.observe(frame);
    return () => observer.disconnect();
  }, []);
  const asset = snapshot.assets[0];
  return (
    <div ref={frameRef} className="preview-frame" role="img" aria-label={label} style={{ height: BASE_HEIGHT * scale }}>
      <div className="preview-stage" style={{ width: BASE_WIDTH, height: BASE_HEIGHT, transform: `scale(${scale})` }}>
        <LivePoster config={snapshot.config} backgroundImage={asset ? asset.dataUrl : null} />
      </div>
    </div>
  );
}
