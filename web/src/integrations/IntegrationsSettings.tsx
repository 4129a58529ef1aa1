// The settings' integrations: the service's registry of tools with their connection state. A
// connection is finished in the browser; while it is pending the registry is read again every
// 2.5 s until the entry reads "connected", for at most 3 minutes, and the row says what it
// waits for and until when, then when it stopped waiting.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { CheckCircle2, Plug } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useAuth } from "../auth/AuthProvider";
import { openExternalUrl } from "../app/external";
import { useLocaleSetting, useT } from "../i18n/LocaleProvider";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { Spinner } from "../ui/Spinner";
import {
  clockTime,
  fetchRegistry,
  kRegistryKey,
  kRegistryPendingLimitMs,
  kRegistryPollMs,
  pollUntil,
  requestIntegrationConnection,
  type Integration,
} from "./integrationsApi";

type RowState =
  | { kind: "requesting" }
  | { kind: "waiting"; until: number }
  | { kind: "stopped"; at: number }
  | { kind: "failed" };

const isConnected = (entry: Integration | undefined) => entry?.status === "connected";

export function IntegrationsSettings() {
  const t = useT();
  const { isAuthenticated } = useAuth();
  const client = useQueryClient();
  const registry = useQuery({ queryKey: kRegistryKey, queryFn: fetchRegistry, enabled: isAuthenticated });
  const [rows, setRows] = useState<Record<string, RowState>>({});
  const polls = useRef(new Map<string, () => void>());

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    const running = polls.current;
    return () => {
      mounted.current = false;
      for (const stop of running.values()) stop();
      running.clear();
    };
  }, []);

  const setRow = useCallback((id: string, state: RowState | null) => {
    setRows((all) => {
      const next = { ...all };
      if (state) next[id] = state;
      else delete next[id];
      return next;
    });
  }, []);

  const connect = async (entry: Integration) => {
    polls.current.get(entry.id)?.();
    polls.current.delete(entry.id);
    setRow(entry.id, { kind: "requesting" });
    let url: string | null;
    try {
      url = await requestIntegrationConnection(entry.id);
    } catch (error) {
      console.error("[IntegrationsSettings] Failed to connect", entry.id, error);
      setRow(entry.id, { kind: "failed" });
      return;
    }
    if (!mounted.current) return;
    setRow(entry.id, { kind: "waiting", until: Date.now() + kRegistryPendingLimitMs });
    const stop = pollUntil({
      intervalMs: kRegistryPollMs,
      limitMs: kRegistryPendingLimitMs,
      check: async () => {
        const list = await client.fetchQuery({ queryKey: kRegistryKey, queryFn: fetchRegistry, staleTime: 0 });
        return isConnected(list.find((e) => e.id === entry.id));
      },
      onEnd: (end) => {
        polls.current.delete(entry.id);
        setRow(entry.id, end === "done" ? null : { kind: "stopped", at: Date.now() });
      },
    });
    polls.current.set(entry.id, stop);
    if (url) await openExternalUrl(url);
  };

  return (
    <Card className="flex flex-col gap-4" data-testid="integrations-settings">
      <div>
        <h2 className="text-base font-semibold text-ink">{t("integrations.title")}</h2>
        <p className="mt-1 text-sm text-muted">{t("integrations.description")}</p>
      </div>
      {registry.isPending ? (
        <Spinner label={t("common.loading")} />
      ) : registry.isError ? (
        <div className="flex flex-wrap items-center gap-3">
          <p className="text-sm text-error" role="alert">
            {t("integrations.loadFailed")}
          </p>
          <Button variant="outline" size="sm" onClick={() => void registry.refetch()}>
            {t("integrations.retry")}
          </Button>
        </div>
      ) : registry.data.length === 0 ? (
        <p className="text-sm text-muted">{t("integrations.empty")}</p>
      ) : (
        <ul className="flex flex-col divide-y divide-line">
          {registry.data.map((entry) => (
            <IntegrationRow key={entry.id} entry={entry} state={isConnected(entry) ? undefined : rows[entry.id]} onConnect={() => void connect(entry)} />
          ))}
        </ul>
      )}
    </Card>
  );
}

function IntegrationRow({ entry, state, onConnect }: { entry: Integration; state: RowState | undefined; onConnect: () => void }) {
  const t = useT();
  const { locale } = useLocaleSetting();
  const connected = isConnected(entry);
  const note =
    state?.kind === "waiting"
      ? t("integrations.waiting", { name: entry.name, time: clockTime(state.until, locale) })
      : state?.kind === "stopped"
        ? t("integrations.stopped", { name: entry.name, time: clockTime(state.at, locale) })
        : state?.kind === "failed"
          ? t("integrations.connectFailed", { name: entry.name })
          : null;
  return (
    <li className="flex flex-wrap items-center gap-3 py-3" data-integration={entry.id} data-state={connected ? "connected" : (state?.kind ?? "not_connected")}>
      <div className="flex size-9 shrink-0 items-center justify-center rounded-full bg-raised">
        <Plug className="size-4 text-muted" aria-hidden="true" />
      </div>
      <div className="min-w-0 flex-1">
        <p className="text-sm font-medium text-ink">{entry.name}</p>
        {entry.description ? <p className="text-sm text-muted">{entry.description}</p> : null}
        {note ? (
          <p className={state?.kind === "failed" ? "mt-1 text-sm text-error" : "mt-1 text-sm text-ink"} role="status">
            {note}
          </p>
        ) : null}
      </div>
      {connected ? (
        <span className="flex items-center gap-1 text-sm font-medium text-success">
          <CheckCircle2 className="size-4" aria-hidden="true" />
          {t("integrations.connected")}
        </span>
      ) : (
        <Button variant={state?.kind === "waiting" ? "outline" : "primary"} size="sm" onClick={onConnect} disabled={state?.kind === "requesting"} busy={state?.kind === "requesting"}>
          {t(state?.kind === "waiting" || state?.kind === "stopped" || state?.kind === "failed" ? "integrations.connectAgain" : "integrations.connect")}
        </Button>
      )}
    </li>
  );
}
