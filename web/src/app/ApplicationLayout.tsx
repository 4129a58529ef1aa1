// The frame of the general pages: the top bar with the navigation, the recording controls, the
// update button and the account menu, and the move to the Ask chat when a chat comes over from
// the Ask panel.
import { useQueryClient } from "@tanstack/react-query";
import * as Menu from "@radix-ui/react-dropdown-menu";
import { ChevronLeft, ChevronRight, CircleHelp, ExternalLink, Home, ListVideo, LogOut, Mail, Settings } from "lucide-react";
import { useEffect, type MouseEvent, type ReactNode } from "react";
import { useAuth } from "../auth/AuthProvider";
import { isDesktopShell } from "../platform/bridge";
import { subscribe } from "../platform/commands";
import { RecordingNavbarControls } from "../recording/RecordingNavbarControls";
import { useAskPanelRestriction } from "../settings/useAskPanelRestriction";
import { UpdateButton } from "../update/UpdateButton";
import { Button } from "../ui/Button";
import { cx } from "../ui/cx";
import { useLocaleSetting, useT } from "../i18n/LocaleProvider";
import { accountMenuLinks } from "./externalLinks";
import { openExternalUrl } from "./external";
import type { MessageKey } from "../i18n/messages/en";
import { goBack, goForward, navigateClientSide, pagePath, useHistoryPosition, useRoutePath } from "../lib/navigation";
import { kWideLayoutPx, useMinWidth } from "../lib/useMinWidth";

export function useNavigateToAskPellix(navigate: (route: string) => void = navigateClientSide): void {
  useEffect(() => {
    if (!isDesktopShell()) return;
    return subscribe(
      "navigate-to-ask-pellix",
      () => {
        if (window.location.pathname !== "/ask-pellix") navigate("/ask-pellix");
      },
      "[ApplicationLayout]",
    );
  }, [navigate]);
}

export function AccountDropdownMenu() {
  const { logout, isAuthenticated } = useAuth();
  const queryClient = useQueryClient();
  const t = useT();
  if (!isAuthenticated) return null;
  const onSignOut = async () => {
    try {
      await logout();
      queryClient.clear();
    } catch (error) {
      console.error("Sign out failed:", error);
      queryClient.clear();
      navigateClientSide("/login");
    }
  };
  return (
    <nav className="pellix-account-menu flex items-center gap-1" aria-label={t("nav.account")}>
      <AccountLinksMenu />
      <Button variant="ghost" size="sm" onClick={onSignOut} icon={<LogOut className="size-4" aria-hidden="true" />}>
        {t("nav.signOut")}
      </Button>
    </nav>
  );
}

// The help, download and legal pages, each opened in the user's browser.
function AccountLinksMenu() {
  const t = useT();
  const { locale } = useLocaleSetting();
  const item = "flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-sm text-ink outline-none select-none data-[highlighted]:bg-raised";
  return (
    <Menu.Root modal={false}>
      <Menu.Trigger
        aria-label={t("account.menu")}
        title={t("account.menu")}
        className="inline-flex size-8 items-center justify-center rounded-md text-muted hover:bg-raised hover:text-ink data-[state=open]:bg-raised"
      >
        <CircleHelp className="size-4" aria-hidden="true" />
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content align="end" sideOffset={6} className="z-50 min-w-56 rounded-lg border border-line bg-surface p-1 shadow-lg" data-testid="account-links">
          {accountMenuLinks(locale).map((group, index) => (
            <Menu.Group key={index} className={cx(index > 0 && "mt-1 border-t border-line pt-1")}>
              {group.map((link) => (
                <Menu.Item key={link.key} className={item} data-link={link.key} onSelect={() => void openExternalUrl(link.url)}>
                  {link.url.startsWith("mailto:") ? <Mail className="size-4 text-muted" aria-hidden="true" /> : <ExternalLink className="size-4 text-muted" aria-hidden="true" />}
                  {t(link.label)}
                </Menu.Item>
              ))}
            </Menu.Group>
          ))}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

const kNavLinks: { href: string; label: MessageKey; Icon: typeof Home }[] = [
  { href: "/", label: "nav.home", Icon: Home },
  { href: "/meetings", label: "nav.meetings", Icon: ListVideo },
  { href: "/settings", label: "nav.settings", Icon: Settings },
];

// A plain click on a link of the top bar moves within the window; a click that asks for
// something else (a modifier, another button) keeps the browser's own handling.
function followInWindow(href: string) {
  return (event: MouseEvent<HTMLAnchorElement>) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    navigateClientSide(href);
  };
}

// Back and forward through the window's own history; each is disabled at its end.
function HistoryButtons() {
  const t = useT();
  const { canGoBack, canGoForward } = useHistoryPosition();
  const button =
    "inline-flex size-8 items-center justify-center rounded-md text-muted hover:bg-raised hover:text-ink disabled:pointer-events-none disabled:opacity-40";
  return (
    <div className="flex items-center gap-0.5">
      <button type="button" aria-label={t("nav.back")} title={t("nav.back")} disabled={!canGoBack} onClick={goBack} className={button}>
        <ChevronLeft className="size-4" aria-hidden="true" />
      </button>
      <button type="button" aria-label={t("nav.forward")} title={t("nav.forward")} disabled={!canGoForward} onClick={goForward} className={button}>
        <ChevronRight className="size-4" aria-hidden="true" />
      </button>
    </div>
  );
}

// `route`: the route whose page the window shows, which marks the top bar's link to it (Home for
// an address whose page is Home); by default the address's own.
export function ApplicationLayout({ children, route }: { children: ReactNode; route?: string }) {
  useNavigateToAskPellix();
  useAskPanelRestriction();
  const wide = useMinWidth(kWideLayoutPx);
  const t = useT();
  const address = pagePath(useRoutePath());
  const here = route ?? address;
  return (
    <div className="pellix-app-layout flex min-h-screen flex-col bg-page text-ink">
      <header className="pellix-top-bar sticky top-0 z-30 flex h-14 items-center gap-3 border-b border-line bg-surface/95 px-4 backdrop-blur">
        {isDesktopShell() ? <HistoryButtons /> : null}
        <a href="/" onClick={followInWindow("/")} className="pellix-brand flex items-center gap-2 rounded-md font-semibold text-ink">
          <img src="/pellix-logo.png" alt="" width={24} height={24} className="size-6 rounded" />
          <span>Pellix</span>
        </a>
        <nav aria-label={t("nav.main")} className="ml-2 flex items-center gap-1">
          {kNavLinks.map(({ href, label, Icon }) => (
            <a
              key={href}
              href={href}
              onClick={followInWindow(href)}
              aria-current={here === href ? "page" : undefined}
              title={wide ? undefined : t(label)}
              className={cx(
                "inline-flex h-8 items-center gap-1.5 rounded-md px-2.5 text-sm font-medium",
                here === href ? "bg-raised text-ink" : "text-muted hover:bg-raised hover:text-ink",
              )}
            >
              <Icon className="size-4" aria-hidden="true" />
              {wide ? t(label) : <span className="sr-only">{t(label)}</span>}
            </a>
          ))}
        </nav>
        <div className="ml-auto flex items-center gap-2">
          <UpdateButton />
          {isDesktopShell() ? <RecordingNavbarControls iconOnly={!wide} /> : null}
          <AccountDropdownMenu />
        </div>
      </header>
      <div className="flex-1">{children}</div>
    </div>
  );
}
