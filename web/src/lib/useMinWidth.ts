// The width at which the pages switch to their wide layout, and a hook that follows it.
import { useEffect, useState } from "react";

export const kWideLayoutPx = 1024;

// True while the window is at least `px` wide.
export function useMinWidth(px: number): boolean {
  const query = `(min-width: ${px}px)`;
  const read = () => (typeof window.matchMedia === "function" ? window.matchMedia(query).matches : window.innerWidth >= px);
  const [matches, setMatches] = useState(read);
  useEffect(() => {
    const onResize = () => setMatches(read());
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [px]);
  return matches;
}
