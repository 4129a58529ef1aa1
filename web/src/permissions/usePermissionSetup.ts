// After sign-in, in every window: check the permissions once, then start the microphone-use
// monitoring; open the set-up guide when one is missing.
import { useCallback, useEffect, useRef, useState } from "react";
import { useToast } from "../lib/toasts";
import { useT } from "../i18n/LocaleProvider";
import { isDesktopShell } from "../platform/bridge";
import { call, kCallTimeLimits, withTimeout } from "../platform/commands";

// Microphone first; screen capture only when the microphone is granted. A failure counts as
// neither granted.
export async function checkBothPermissions(): Promise<{ mic: boolean; screen: boolean }> {
  try {
    const mic = (await call("check_microphone_permission")) === true;
    if (!mic) return { mic: false, screen: false };
    const screen = (await call("check_screen_capture_permission")) === true;
    return { mic, screen };
  } catch {
    return { mic: false, screen: false };
  }
}

export function usePermissionSetup(isAuthenticated: boolean, isRecording: boolean) {
  const [guideShown, setGuideShown] = useState(false);
  const [guideOpen, setGuideOpen] = useState(false);
  const checked = useRef(false);
  const shown = useRef(false);
  const wasAuthenticated = useRef(false);
  const mounted = useRef(true);
  const toast = useToast();
  const t = useT();

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const startMonitoring = useCallback(() => {
    call("start_mic_monitoring_after_permissions").catch(() =>
      toast.notify({ type: "error", title: t("permission.error.title"), message: t("permission.error.message") }),
    );
  }, [toast, t]);

  const markShown = () => {
    shown.current = true;
    if (mounted.current) setGuideShown(true);
  };
  const openGuide = () => {
    if (mounted.current) setGuideOpen(true);
  };

  useEffect(() => {
    // Each sign-in starts over.
    if (isAuthenticated && !wasAuthenticated.current) {
      checked.current = false;
      shown.current = false;
      setGuideShown(false);
    }
    wasAuthenticated.current = isAuthenticated;
    if (!isDesktopShell() || checked.current || !isAuthenticated || isRecording) return;
    if (!shown.current) {
      checked.current = true;
      void (async () => {
        try {
          let mic: boolean;
          try {
            mic = (await withTimeout(call("check_microphone_permission"), kCallTimeLimits.first_check_microphone_permission)) === true;
          } catch {
            mic = false;
          }
          if (!mic) {
            openGuide();
          } else {
            const both = await checkBothPermissions();
            if (both.mic && both.screen) startMonitoring();
            else openGuide();
          }
        } catch {
          openGuide();
        }
        markShown();
      })();
    } else {
      void checkBothPermissions().then((both) => {
        if (both.mic && both.screen) startMonitoring();
      });
    }
  }, [isAuthenticated, isRecording, guideShown, startMonitoring]);

  return {
    guideOpen,
    closeGuide: () => setGuideOpen(false),
    onPermissionGranted: startMonitoring,
  };
}
