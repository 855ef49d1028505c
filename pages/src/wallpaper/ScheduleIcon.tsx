import { memo } from "react";
import { Activity, BookOpen, Circle, Earth, Laptop, NotebookPen, Soup, Video, type LucideIcon } from "lucide-react";

const DRAWINGS: Record<string, LucideIcon> = {
  video: Video,
  globe: Earth,
  laptop: Laptop,
  meal: Soup,
  book: BookOpen,
  activity: Activity,
  notebook: NotebookPen,
  dot: Circle,
};

/** Icon names the poster draws; anything else is drawn as "dot". */
export function knownIconName(name: string): string {
  return Object.hasOwn(DRAWINGS, name) ? name : "dot";
}

export const ScheduleIcon = memo(function ScheduleIcon({ name, className }: { name: string; className?: string }) {
  const Drawing = DRAWINGS[knownIconName(name)]!;
  return (
    <Drawing
      className={className}
      aria-hidden="true"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.55}
      strokeLinecap="round"
      strokeLinejoin="round"
    />
  );
});
