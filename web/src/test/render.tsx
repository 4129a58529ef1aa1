// Rendering helpers for component tests: the providers every page has, and virtual time.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render } from "@testing-library/react";
import { Profiler, type ReactNode } from "react";
import { vi } from "vitest";
import { AppWithToasts } from "../lib/toasts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

export function renderWithProviders(ui: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrap = (node: ReactNode) => (
    <QueryClientProvider client={client}>
      <AppWithToasts>{node}</AppWithToasts>
    </QueryClientProvider>
  );
  const view = render(wrap(ui));
  // Re-renders with the same providers, so that the component keeps its state.
  return { ...view, rerender: (node: ReactNode) => view.rerender(wrap(node)) };
}

// Renders `ui` with the providers and counts the commits of its tree: `commits()` says how many
// so far (a step that renders nothing leaves it as it was).
export function renderCountingCommits(ui: ReactNode) {
  let count = 0;
  const view = renderWithProviders(
    <Profiler id="counted" onRender={() => count++}>
      {ui}
    </Profiler>,
  );
  return { ...view, commits: () => count };
}

// Silences the console and lets tests read what was logged.
export function quietConsole() {
  const spies = {
    log: vi.spyOn(console, "log").mockImplementation(() => undefined),
    info: vi.spyOn(console, "info").mockImplementation(() => undefined),
    warn: vi.spyOn(console, "warn").mockImplementation(() => undefined),
    error: vi.spyOn(console, "error").mockImplementation(() => undefined),
  };
  return {
    ...spies,
    logged(text: string): boolean {
      return Object.values(spies).some((spy) => spy.mock.calls.some((args) => String(args[0]).includes(text)));
    },
  };
}
