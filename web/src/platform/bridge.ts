// The page side of the native bridge, as the rest of the pages use it: the shell's page library
// plus the one test the log forwarding needs. Everything here runs on the page's single script
// thread.
import { shellGlobals } from "../shell/globals.ts";

export {
  currentWindowLabel,
  emit,
  emitTo,
  invoke,
  invokeAll,
  isDesktopShell,
  listen,
  type EventMessage,
  type ListenOptions,
  type UnlistenFn,
} from "../shell/index.ts";

// True when the internals object is present: the log forwarding needs it to send anything.
export function hasShellInternals(): boolean {
  return shellGlobals().__PELLIX_INTERNALS__ !== undefined;
}
