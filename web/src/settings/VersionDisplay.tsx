// The version label, and behind it (five quick clicks or a one-second press) the switcher of
// the back end the program talks to.
import { Check, CheckCircle2 } from "lucide-react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { call } from "../platform/commands";
import { kProductionApiUrl } from "../platform/urls";
import { Button } from "../ui/Button";
import { cx } from "../ui/cx";
import { Dialog } from "../ui/Dialog";
import { Spinner } from "../ui/Spinner";
import { useT } from "../i18n/LocaleProvider";
import { currentEnvironmentName, environmentLine, shownEnvironmentName, switchApiEnvironment, versionLabel } from "./environments";

export const kClicksToOpen = 5;
export const kClickResetMs = 2000;
export const kLongPressMs = 1000;
export const kAppVersionKey = ["app-version"] as const;
export const kApiConfigKey = ["api-config"] as const;
const kReadOnce = { staleTime: Infinity, retry: false, refetchOnWindowFocus: false, refetchOnReconnect: false } as const;

interface ApiConfig {
  current: string;
  list: [string, string][];
}

async function readApiConfig(): Promise<ApiConfig> {
  const [current, list] = await Promise.all([call("get_current_api_url"), call("get_available_api_urls")]);
  return { current: typeof current === "string" ? current : "", list: Array.isArray(list) ? list : [] };
}

export function VersionDisplay({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const t = useT();
  const queryClient = useQueryClient();
  // Read once per start of the page; a failed read leaves the defaults ("1.0.0", no list).
  const versionRead = useQuery({ queryKey: kAppVersionKey, queryFn: () => call("plugin:app|version"), ...kReadOnce });
  const configRead = useQuery({ queryKey: kApiConfigKey, queryFn: readApiConfig, ...kReadOnce });
  const version = typeof versionRead.data === "string" ? versionRead.data : "1.0.0";
  const current = configRead.data?.current ?? "";
  const list = configRead.data?.list ?? [];
  const setCurrent = (url: string) => queryClient.setQueryData<ApiConfig>(kApiConfigKey, { current: url, list });
  const [open, setOpen] = useState(false);
  const [switching, setSwitching] = useState<string | null>(null);
  const clicks = useRef(0);
  const clickTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const pressTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (versionRead.error) console.error("Failed to load app version:", versionRead.error);
  }, [versionRead.error]);
  useEffect(() => {
    if (configRead.error) console.error("Failed to load API config:", configRead.error);
  }, [configRead.error]);
  useEffect(
    () => () => {
      clearTimeout(clickTimer.current);
      clearTimeout(pressTimer.current);
    },
    [],
  );
  const loading = versionRead.isPending || configRead.isPending;

  const openDialog = () => {
    clicks.current = 0;
    clearTimeout(clickTimer.current);
    clearTimeout(pressTimer.current);
    setOpen(true);
  };

  const onClick = () => {
    clicks.current += 1;
    clearTimeout(clickTimer.current);
    if (clicks.current >= kClicksToOpen) {
      openDialog();
      return;
    }
    clickTimer.current = setTimeout(() => (clicks.current = 0), kClickResetMs);
  };
  const onPressStart = () => {
    clearTimeout(pressTimer.current);
    pressTimer.current = setTimeout(openDialog, kLongPressMs);
  };
  const onPressEnd = () => clearTimeout(pressTimer.current);

  const choose = async (name: string) => {
    if (switching) return;
    setSwitching(name);
    try {
      setCurrent(await switchApiEnvironment(name));
      setOpen(false);
      reload();
    } catch (error) {
      console.error("Failed to switch API environment:", error);
      setSwitching(null);
    }
  };

  const currentName = currentEnvironmentName(current, list);
  const shownName = (name: string) => shownEnvironmentName(name, t);
  return (
    <>
      <button
        type="button"
        onClick={onClick}
        onPointerDown={onPressStart}
        onPointerUp={onPressEnd}
        onPointerLeave={onPressEnd}
        className="rounded px-1 text-xs text-neutral-500 select-none"
      >
        {loading ? t("common.loading") : versionLabel(version, current, list, t)}
      </button>
      <Dialog
        open={open}
        onOpenChange={(next) => !switching && setOpen(next)}
        title={t("environment.dialogTitle")}
        description={t("environment.dialogDescription")}
      >
        <div className="relative mt-4 space-y-2">
          {list.map(([name, url]) => {
            const selected = name === currentName && url === current;
            return (
              <button
                key={name}
                type="button"
                disabled={switching !== null}
                onClick={() => void choose(name)}
                aria-pressed={selected}
                className={cx(
                  "flex w-full items-center gap-3 rounded-xl border p-3 text-left transition-colors disabled:cursor-not-allowed",
                  selected ? "border-brand bg-brand/10" : "border-line hover:bg-raised",
                )}
              >
                <div className="min-w-0 flex-1">
                  <p className="text-sm font-medium text-ink">{shownName(name)}</p>
                  <p className="truncate text-xs text-muted">{url}</p>
                  <p className="text-xs text-muted">{t(environmentLine(name))}</p>
                </div>
                {selected ? <Check className="size-5 text-brand" aria-label={t("environment.current")} /> : null}
              </button>
            );
          })}
          {current === kProductionApiUrl ? (
            <div className="flex items-start gap-2 rounded-xl bg-success/10 p-3 text-sm text-success">
              <CheckCircle2 className="mt-0.5 size-4" aria-hidden="true" />
              <div>
                <p className="font-medium">{t("environment.onProduction")}</p>
                <p>{t("environment.onProductionDetail")}</p>
              </div>
            </div>
          ) : null}
          {switching ? (
            <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 rounded-xl bg-surface/90" role="status">
              <Spinner size="lg" />
              <p className="text-sm font-medium text-ink">{t("environment.switching", { environment: shownName(switching) })}</p>
              <p className="text-xs text-muted">{t("environment.switchingDetail")}</p>
            </div>
          ) : null}
        </div>
        <div className="mt-4 flex justify-end">
          <Button variant="outline" onClick={() => setOpen(false)} disabled={switching !== null}>
            {t("common.cancel")}
          </Button>
        </div>
      </Dialog>
    </>
  );
}
