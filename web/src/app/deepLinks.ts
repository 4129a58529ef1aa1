// Deep links: from a link that opened the program to a route of its pages, and the handler that
// follows them in the main window.
//
// A link only ever yields a path of the program's own origin: the leading slashes (and
// backslashes, which browsers read as slashes) of the path are collapsed into one, so that
// "pellix:////elsewhere.example/x" is the route "/elsewhere.example/x" and never a
// protocol-relative address of another host.
import { call, subscribe } from "../platform/commands";
import { kWebAppBaseUrls } from "../platform/urls";
import { currentRoute, navigateClientSide } from "../lib/navigation";

const kAppSchemes = ["pellix://", "com.pellix.io://"];
const kLocalHostPrefix = "http://127.0.0.1";
const kWebAppHosts = new Set(kWebAppBaseUrls.map((u) => new URL(u).host));

function routeOf(path: string, query: string | undefined): string {
  const collapsed = "/" + path.replace(/^[/\\]+/, "");
  const search = new URLSearchParams(query ?? "").toString();
  return search === "" ? collapsed : `${collapsed}?${search}`;
}

// The route a link maps to, or null. Throws when a web link cannot be parsed.
export function mapDeepLink(link: string): string | null {
  const [head, query] = link.split("?");
  for (const scheme of kAppSchemes) {
    if (head.startsWith(scheme)) return routeOf(head.slice(scheme.length), query);
  }
  if (head.startsWith("https://") || head.startsWith(kLocalHostPrefix)) {
    const url = new URL(head);
    if (!kWebAppHosts.has(url.host)) return null;
    return routeOf(url.pathname, query);
  }
  return null;
}

// `mapDeepLink` with a failure to parse logged and mapped to nothing.
export function safeMapDeepLink(link: unknown): string | null {
  if (typeof link !== "string") return null;
  try {
    return mapDeepLink(link);
  } catch (error) {
    console.error("Failed to parse deep link:", link, error);
    return null;
  }
}

// The first link of the list that maps to a route, with that route.
export function firstRoute(links: unknown): { link: string; route: string } | null {
  if (!Array.isArray(links)) return null;
  for (const link of links) {
    const route = safeMapDeepLink(link);
    if (route !== null) return { link, route };
  }
  return null;
}

export type Navigate = (route: string) => void;

// Follows a link inside the window, without loading a new document: the window's providers
// (and its sign-in) stay as they are.
export const navigateInWindow: Navigate = (route) => {
  console.log("[useDeepLinks] Navigating to:", route);
  if (currentRoute() === route) return;
  navigateClientSide(route, { viaLink: true });
};

// The initial links stay the same for the program's whole run, while a window's page may be
// loaded anew (a reload); a window follows them only once, not again on each load.
const kInitialHandledKey = "pellix_deep_link_initial_handled";

function takeInitialLink(link: string): boolean {
  try {
    if (sessionStorage.getItem(kInitialHandledKey) === link) return false;
    sessionStorage.setItem(kInitialHandledKey, link);
  } catch {
    // without session storage the current route check in `navigateInWindow` still applies
  }
  return true;
}

// Installs the handler: follows the first mapping link that opened the program, then the first
// mapping link of every "deep-link://new-url". Resolves with the function that removes the
// listener; rejects when the installation fails.
export async function setupDeepLinkHandler(navigate: Navigate = navigateInWindow): Promise<() => void> {
  try {
    const current = await call("plugin:deep-link|get_current");
    const initial = firstRoute(current);
    if (initial && takeInitialLink(initial.link)) {
      console.log("[Deep Link] Initial URL:", initial.link, "-> navigating to:", initial.route);
      navigate(initial.route);
    }
    return subscribe(
      "deep-link://new-url",
      (links) => {
        const next = firstRoute(links);
        if (!next) return;
        console.log("[Deep Link] Received URL:", next.link, "-> navigating to:", next.route);
        navigate(next.route);
      },
      "[useDeepLinks]",
    );
  } catch (error) {
    console.error("Failed to setup deep link handler:", error);
    throw error;
  }
}
