// The step-by-step permission guide. It has no close button: it closes only once both
// permissions are granted.
import { Check, Mic } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useT } from "../i18n/LocaleProvider";
import type { MessageKey } from "../i18n/messages/en";
import { call } from "../platform/commands";
import { cx } from "../ui/cx";

export interface PermissionSetupGuideProps {
  isOpen: boolean;
  onClose: () => void;
  onPermissionGranted: () => void;
}

export const kAutoRequestDelayMs = 500;
export const kScreenCheckDelayMs = 1000;
export const kCompleteAfterOpenMs = 1500;
export const kCompleteAfterRequestMs = 2000;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function PermissionSetupGuide({ isOpen, onClose, onPermissionGranted }: PermissionSetupGuideProps) {
  const t = useT();
  const [step, setStep] = useState<1 | 2 | 3>(1);
  const [requesting, setRequesting] = useState(false);
  const [mic, setMic] = useState(false);
  const [screen, setScreen] = useState(false);
  const done = useRef({ onClose, onPermissionGranted });
  done.current = { onClose, onPermissionGranted };
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const finishLater = useCallback((ms: number) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      done.current.onPermissionGranted();
      done.current.onClose();
    }, ms);
    timers.current.add(timer);
  }, []);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  // On opening: where the user stands.
  useEffect(() => {
    if (!isOpen) return;
    let alive = true;
    setStep(1);
    void (async () => {
      try {
        const micGranted = (await call("check_microphone_permission")) === true;
        if (!alive) return;
        setMic(micGranted);
        if (!micGranted) return;
        const screenGranted = (await call("check_screen_capture_permission")) === true;
        if (!alive) return;
        setScreen(screenGranted);
        if (screenGranted) {
          setStep(3);
          finishLater(kCompleteAfterOpenMs);
        } else {
          setStep(2);
        }
      } catch {
        if (alive) setStep(1);
      }
    })();
    return () => {
      alive = false;
    };
  }, [isOpen, finishLater]);

  const requestMic = useCallback(async () => {
    setRequesting(true);
    try {
      await call("trigger_microphone_permission_request");
      if ((await call("check_microphone_permission")) === true) {
        setMic(true);
        setStep(2);
      }
    } catch (error) {
      console.error("Microphone permission request failed:", error);
    } finally {
      setRequesting(false);
    }
  }, []);

  const requestScreen = useCallback(async () => {
    setRequesting(true);
    try {
      await call("trigger_screen_capture_permission_request");
      await sleep(kScreenCheckDelayMs);
      if ((await call("check_screen_capture_permission")) === true) {
        setScreen(true);
        setStep(3);
        finishLater(kCompleteAfterRequestMs);
      }
    } catch (error) {
      console.error("Screen capture permission request failed:", error);
    } finally {
      setRequesting(false);
    }
  }, [finishLater]);

  // The automatic request, 500 ms after the last change.
  useEffect(() => {
    if (!isOpen || requesting) return;
    const timer = setTimeout(() => {
      if (step === 1 && !mic) void requestMic();
      else if (step === 2 && mic && !screen) void requestScreen();
    }, kAutoRequestDelayMs);
    return () => clearTimeout(timer);
  }, [isOpen, requesting, step, mic, screen, requestMic, requestScreen]);

  if (!isOpen) return null;

  const steps: Array<{ n: 1 | 2 | 3; title: MessageKey; description: MessageKey; completed: boolean }> = [
    { n: 1, title: "guide.step1.title", description: "guide.step1.description", completed: mic },
    { n: 2, title: "guide.step2.title", description: "guide.step2.description", completed: screen },
    { n: 3, title: "guide.step3.title", description: "guide.step3.description", completed: mic && screen },
  ];
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/30 p-4" role="dialog" aria-modal="true" aria-labelledby="pellix-guide-title">
      <div className="w-full max-w-sm rounded-2xl bg-white p-6 text-neutral-900 shadow-xl">
        <div className="mx-auto flex size-12 items-center justify-center rounded-full bg-brand/15">
          <Mic className="size-6 text-brand" aria-hidden="true" />
        </div>
        <h2 id="pellix-guide-title" className="mt-3 text-center text-lg">
          {t("guide.title")}
        </h2>
        <p className="mt-1 text-center text-sm text-neutral-600">{t("guide.subtitle")}</p>
        <ol className="mt-5 space-y-3">
          {steps.map((s) => {
            const current = s.n === step;
            const highlighted = current && !s.completed;
            return (
              <li
                key={s.n}
                data-step={s.n}
                aria-current={current ? "step" : undefined}
                className={cx("flex gap-3 rounded-xl border p-3", highlighted ? "border-brand/40 bg-brand-soft" : "border-transparent")}
              >
                <span
                  className={cx(
                    "flex size-7 shrink-0 items-center justify-center rounded-full text-sm font-semibold",
                    s.completed || current ? "bg-brand text-white" : "bg-neutral-200 text-neutral-600",
                  )}
                >
                  {s.completed ? <Check className="size-4" aria-label={t("guide.completed")} /> : s.n}
                </span>
                <div className="min-w-0">
                  <p className={cx("text-sm font-medium", s.completed || current ? "text-brand" : "")}>{t(s.title)}</p>
                  <p className="mt-0.5 text-sm text-neutral-600">{t(s.description)}</p>
                  {highlighted && s.n === 1 ? (
                    <button type="button" className="mt-1 text-sm font-medium text-brand underline-offset-2 hover:underline" onClick={() => void call("open_microphone_settings").catch(() => undefined)}>
                      {t("guide.step1.link")}
                    </button>
                  ) : null}
                  {highlighted && s.n === 2 ? (
                    <button type="button" className="mt-1 text-sm font-medium text-brand underline-offset-2 hover:underline" onClick={() => void call("open_screen_capture_settings").catch(() => undefined)}>
                      {t("guide.step2.link")}
                    </button>
                  ) : null}
                </div>
              </li>
            );
          })}
        </ol>
      </div>
    </div>
  );
}
