// The notification window's page: one card at the top right that slides in, counts down 15
// seconds of time without the pointer on it, can be swiped away to the right, and offers the
// action of its kind.
import { X } from "lucide-react";
import type { CSSProperties, ReactNode } from "react";
import { useT } from "../i18n/LocaleProvider";
import { useDocumentStyle } from "../overlay/transparentDocument";
import { cardKindOf, refusedStartCard } from "./cardKind";
import { useNotificationCard } from "./useNotificationCard";

export const kNotificationFont = '-apple-system, BlinkMacSystemFont, "SF Pro Text", system-ui, sans-serif';

// The route's layout: a transparent, unpadded document in the notification font.
export function NotificationLayout({ children }: { children: ReactNode }) {
  useDocumentStyle({ background: true, htmlSpacing: true, bodySpacing: true });
  return (
    <div data-notification-window="" style={{ fontFamily: kNotificationFont }}>
      {children}
    </div>
  );
}

export function NotificationPage() {
  const t = useT();
  const card = useNotificationCard();
  useDocumentStyle({ overflow: "html-and-body", bodySpacing: true });

  if (!card.payload) return <div className="pellix-notification-root" style={rootStyle} />;
  const kind = card.refusal !== null ? refusedStartCard(card.refusal, t) : cardKindOf(card.payload, t);

  const transition = card.dragging
    ? "none"
    : card.closing
      ? "transform 0.3s ease-in-out, opacity 0.3s ease-out"
      : "transform 0.3s cubic-bezier(0.34, 1.56, 0.64, 1), opacity 0.3s ease-out";
  const cardStyle: CSSProperties = {
    position: "absolute",
    top: "0.5rem",
    right: "3rem",
    width: "24rem",
    pointerEvents: "auto",
    userSelect: "none",
    WebkitUserSelect: "none",
    transform: card.visible ? `translateX(${card.dragOffset}px)` : "translateX(100%)",
    opacity: card.visible ? 1 : 0,
    transition,
  };

  return (
    <div className="pellix-notification-root" style={rootStyle}>
      <div
        role="alert"
        className="pellix-notification-card"
        data-testid="notification-card"
        data-kind={kind.kind}
        data-visible={card.visible ? "true" : "false"}
        style={cardStyle}
        onMouseEnter={() => card.setHovered(true)}
        onMouseLeave={() => card.setHovered(false)}
        onMouseDown={(e) => {
          if (e.button !== 0 || (e.target as Element).closest("button")) return;
          e.preventDefault();
          card.startDrag(e.clientX);
        }}
      >
        <div
          className="pellix-notification-surface relative overflow-hidden shadow-lg"
          // The card is opaque, so a backdrop blur would show nothing; the engine leaves a
          // blurred layer's rounded corner unclipped in a transparent window (a dark notch).
          // Its own layer (isolation) keeps the rounded clip on the progress bar too.
          style={{ borderRadius: "1rem", background: "#F0F0F0", isolation: "isolate", transform: "translateZ(0)" }}
        >
          <div className="flex items-center gap-3" style={{ padding: "1rem" }}>
            <img src="/pellix-logo-orange.svg" alt={t("overlay.logo")} width={26} height={26} draggable={false} style={{ width: 26, height: 26 }} />
            {/* The title keeps its whole width and a long button label wraps instead; the
                subtitle (an application's name, of any length) claims no width of its own and
                is cut short where it runs out of room. */}
            <div className="flex-1">
              <p className="truncate text-sm font-semibold" style={{ color: "#111827" }}>
                {kind.title}
              </p>
              <p className="truncate text-xs" style={{ color: "#6B7280", width: 0, minWidth: "100%" }} title={kind.kind === "start-refused" ? kind.subtitle : undefined}>
                {kind.subtitle}
              </p>
            </div>
            <button
              type="button"
              disabled={card.busy}
              onClick={() => void card.act(kind.action)}
              className="pellix-notification-action rounded-lg border px-3 py-1.5 text-center text-xs font-medium shadow-sm transition-colors"
              style={{
                borderColor: "#E5E7EB",
                color: card.busy ? "#9CA3AF" : "#111827",
                cursor: card.busy ? "not-allowed" : "pointer",
              }}
            >
              {card.busy && kind.busyLabel ? kind.busyLabel : kind.button}
            </button>
          </div>
          <div className="absolute inset-x-0 bottom-0" style={{ height: "0.25rem", background: "#E5E7EB" }}>
            <div
              data-testid="notification-progress"
              style={{
                height: "100%",
                width: `${card.progress}%`,
                background: "#9CA3AF",
                borderRadius: 9999,
                transition: "width 100ms linear",
              }}
            />
          </div>
        </div>
        <button
          type="button"
          aria-label={t("notification.card.close")}
          onClick={card.dismiss}
          className="pellix-notification-close absolute flex items-center justify-center rounded-full border shadow-sm"
          style={{
            top: "-0.5rem",
            left: "-0.5rem",
            width: 24,
            height: 24,
            background: "#F4F4F5",
            borderColor: "#E4E4E7",
            color: "#71717A",
            opacity: card.hovered ? 1 : 0,
            transform: card.hovered ? "scale(1)" : "scale(0.9)",
            transition: "opacity 0.5s, transform 0.5s",
          }}
        >
          <X size={12} strokeWidth={2.5} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}

const rootStyle: CSSProperties = {
  position: "fixed",
  inset: 0,
  background: "transparent",
  pointerEvents: "none",
  overflow: "hidden",
};
