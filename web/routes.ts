// The routes of the static export. Each route is one HTML entry of the build, written to
// ROUTE/index.html in the export; the not-found page is written a second time as /404.html.
export const routes = [
  "/",
  "/overlay",
  "/notification",
  "/ask-pellix-panel",
  "/ask-pellix",
  "/auth/desktop",
  "/auth/arcade",
  "/login",
  "/settings",
  "/meetings",
  "/meetings/detail",
  "/404",
] as const;

export type Route = (typeof routes)[number];

// The HTML entry files of the build, relative to web/: "index.html", "overlay/index.html", ...
// plus "404.html".
export function entryFiles(): string[] {
  const files = routes.map((r) => (r === "/" ? "index.html" : `${r.slice(1)}/index.html`));
  files.push("404.html");
  return files;
}
