// Screenshots into the chat input. The pages read a picture file only when the program handed
// that exact path over (a capture's answer, the pending screenshot, "screenshot-ready" or a
// context capture), and only inside the program's "screenshots" directory: a path from
// anywhere else, or one that climbs out with "..", is refused without reading it.
import { useEffect, useRef } from "react";
import { isDesktopShell } from "../platform/bridge";
import { call, subscribe } from "../platform/commands";

const handedOver = new Set<string>();

function segments(path: string): string[] {
  return path.split(/[\\/]+/);
}

// True for a path the program may hand over: absolute, no "." or ".." component, and directly
// inside a directory named "screenshots".
export function isScreenshotPath(path: string): boolean {
  if (typeof path !== "string" || path === "") return false;
  const absolute = path.startsWith("/") || /^[A-Za-z]:[\\/]/.test(path);
  const parts = segments(path);
  if (!absolute || parts.some((p) => p === "." || p === "..")) return false;
  return parts.length >= 2 && parts[parts.length - 2] === "screenshots" && parts[parts.length - 1] !== "";
}

// Notes a path that came from the program; answers whether it can be read.
export function acceptHandedOverPath(path: unknown): path is string {
  if (typeof path !== "string" || !isScreenshotPath(path)) {
    console.warn("[injectScreenshotFile] Ignoring a screenshot path outside the screenshots directory:", path);
    return false;
  }
  handedOver.add(path);
  return true;
}

// The file's own name: the last component of the path, "/" or "\" separated.
export function screenshotFileName(path: string): string {
  const last = segments(path).pop();
  return last ? last : "screenshot.png";
}

// Reads a handed-over picture through the file-system plug-in as a PNG file.
export async function readScreenshotFile(path: string, name = screenshotFileName(path)): Promise<File> {
  if (!handedOver.has(path)) throw new Error(`not a screenshot handed over by the app: ${path}`);
  const bytes = await call("plugin:fs|read_file", { path });
  const data = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : Uint8Array.from(bytes as number[]);
  return new File([data], name, { type: "image/png" });
}

// Reads the screenshot and adds it to the input's attachments, which uploads it.
export async function injectScreenshotFile(path: string, addFiles: (files: File[]) => void): Promise<void> {
  try {
    addFiles([await readScreenshotFile(path)]);
  } catch (error) {
    console.error("[injectScreenshotFile] Failed to read screenshot file:", error);
  }
}

// Delivers the pending screenshot at mount and every "screenshot-ready" to `onPath`; a path
// equal to the last one delivered to this view is ignored.
export function useScreenshotCapturedEvent(onPath: (path: string) => void, enabled = true): void {
  const last = useRef<string | null>(null);
  const latest = useRef(onPath);
  latest.current = onPath;
  useEffect(() => {
    if (!enabled || !isDesktopShell()) return;
    let alive = true;
    const take = (path: unknown) => {
      if (!alive || typeof path !== "string" || path === "" || path === last.current) return;
      if (!acceptHandedOverPath(path)) return;
      last.current = path;
      latest.current(path);
    };
    call("get_pending_screenshot").then(take, (error) =>
      console.error("[useScreenshotCapturedEvent] mount-time pending check failed:", error),
    );
    const remove = subscribe("screenshot-ready", take, "[useScreenshotCapturedEvent]", undefined, {
      failure: "failed to register listener:",
    });
    return () => {
      alive = false;
      remove();
    };
  }, [enabled]);
}
