// The desktop block of the settings page: a notice where the global shortcuts do not work, the
// three switches, the test notification of the development back end, and the version label.
import { Bell } from "lucide-react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useToast } from "../lib/toasts";
import { useT } from "../i18n/LocaleProvider";
import { call } from "../platform/commands";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { Spinner } from "../ui/Spinner";
import { Switch } from "../ui/Switch";
import { kLocalApiHost } from "./environments";
import { ShortcutsNotice } from "./ShortcutsNotice";
import { VersionDisplay } from "./VersionDisplay";

export const kTestNotificationDelayMs = 2000;
export const kDesktopSettingsKey = ["desktop-settings"] as const;

interface DesktopSettingValues {
  autostart: boolean;
  overlay: boolean;
  monitoring: boolean;
  // The test notification is offered only against the local development back end.
  showTest: boolean;
}

const kDefaultDesktopSettings: DesktopSettingValues = { autostart: false, overlay: false, monitoring: false, showTest: false };

async function readDesktopSettings(): Promise<DesktopSettingValues> {
  const [autostart, overlay, monitoring, url] = await Promise.all([
    call("is_auto_start_enabled"),
    call("get_overlay_enabled"),
    call("is_mic_monitoring_active"),
    call("get_current_api_url"),
  ]);
  return {
    autostart: autostart === true,
    overlay: overlay === true,
    monitoring: monitoring === true,
    showTest: typeof url === "string" && url.includes(kLocalApiHost),
  };
}

export function DesktopSettings() {
  const t = useT();
  const toast = useToast();
  const queryClient = useQueryClient();
  // Read once per start of the page and kept while the window moves between pages; the switches
  // here update the kept values. A failed read leaves the switches off.
  const read = useQuery({ queryKey: kDesktopSettingsKey, queryFn: readDesktopSettings, staleTime: Infinity, retry: false, refetchOnWindowFocus: false, refetchOnReconnect: false });
  const values = read.data ?? kDefaultDesktopSettings;
  const setValues = (change: (v: DesktopSettingValues) => DesktopSettingValues) =>
    queryClient.setQueryData<DesktopSettingValues>(kDesktopSettingsKey, (v) => change(v ?? kDefaultDesktopSettings));
  const [busy, setBusy] = useState(false);
  const loading = read.isPending || busy;
  const showTest = values.showTest;
  const [timeLeft, setTimeLeft] = useState(0);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => {
    if (read.error) console.error("Failed to load desktop settings:", read.error);
  }, [read.error]);
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  const toggleAutostart = async () => {
    const on = values.autostart;
    setBusy(true);
    try {
      await call(on ? "disable_auto_start" : "enable_auto_start");
      setValues((v) => ({ ...v, autostart: !on }));
    } catch (error) {
      console.error("Failed to toggle auto-start:", error);
    } finally {
      setBusy(false);
    }
  };
  const toggleOverlay = async (next: boolean) => {
    try {
      await call("set_overlay_enabled", { enabled: next });
      setValues((v) => ({ ...v, overlay: next }));
    } catch (error) {
      console.error("Failed to toggle overlay:", error);
    }
  };
  const toggleMonitoring = async () => {
    const on = values.monitoring;
    try {
      await call(on ? "stop_mic_monitoring" : "start_mic_monitoring");
      setValues((v) => ({ ...v, monitoring: !on }));
    } catch (error) {
      console.error("Failed to toggle microphone monitoring:", error);
    }
  };

  const testNotification = () => {
    if (timeLeft > 0) return;
    setTimeLeft(2);
    timers.current.push(setTimeout(() => setTimeLeft(1), 1000));
    timers.current.push(
      setTimeout(() => {
        call("test_notification_native")
          .catch((error) => {
            console.error("test_notification_native error", error);
            toast.notify({ type: "error", title: t("desktop.test.failedTitle"), message: t("desktop.test.failedMessage") });
          })
          .finally(() => setTimeLeft(0));
      }, kTestNotificationDelayMs),
    );
  };

  return (
    <Card>
      <h2 className="text-lg text-ink">{t("desktop.title")}</h2>
      <p className="mt-1 text-sm text-muted">{t("desktop.subtitle")}</p>
      <ShortcutsNotice />
      {read.isPending ? (
        <div className="flex justify-center py-10" data-testid="desktop-settings-loading">
          <Spinner label={t("common.loading")} />
        </div>
      ) : (
      <div className="mt-3 divide-y divide-line">
        <Switch
          label={t("desktop.autostart.label")}
          description={t("desktop.autostart.description")}
          checked={values.autostart}
          disabled={loading}
          onCheckedChange={() => void toggleAutostart()}
        />
        <Switch
          label={t("desktop.overlay.label")}
          description={t("desktop.overlay.description")}
          checked={values.overlay}
          onCheckedChange={(next) => void toggleOverlay(next)}
        />
        <Switch
          label={t("desktop.monitoring.label")}
          description={t("desktop.monitoring.description")}
          checked={values.monitoring}
          onCheckedChange={() => void toggleMonitoring()}
        />
        {showTest ? (
          <div className="flex items-center justify-between gap-6 py-3" data-testid="test-notification">
            <div>
              <p className="text-sm font-medium text-ink">{t("desktop.test.title")}</p>
              <p className="mt-0.5 text-sm text-muted">{t("desktop.test.description")}</p>
            </div>
            <div className="flex flex-col items-end gap-1">
              <Button size="sm" variant="outline" onClick={testNotification} disabled={timeLeft > 0} icon={<Bell className="size-4" aria-hidden="true" />}>
                {timeLeft > 0 ? t("desktop.test.countdown", { timeLeft }) : t("desktop.test.button")}
              </Button>
              {timeLeft > 0 ? (
                <span className="h-1 w-full overflow-hidden rounded bg-raised">
                  <span className="block h-full animate-[pellix-fill_2s_linear_forwards] bg-brand" />
                </span>
              ) : null}
            </div>
          </div>
        ) : null}
      </div>
      )}
      <div className="mt-4 flex justify-center">
        <VersionDisplay />
      </div>
    </Card>
  );
}
