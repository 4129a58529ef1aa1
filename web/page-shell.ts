// The page shell every exported page shares: language, title, description, icon, the theme
// script that runs before anything renders, and the loading indicator that the route's React
// root replaces. Entry HTML files carry only the markers below; the build fills them in.
import type { Plugin } from "vite";

// Reads the stored "theme" ("light", "dark" or "system", default "system") and puts the class
// and colour scheme on the root element before the first paint. Plain ES5 so it runs as the
// first inline script of the page; storage that cannot be read counts as "system".
export const themeScript =
  '(function(){var t="system";try{t=window.localStorage.getItem("theme")||"system"}catch(e){}' +
  'if(t!=="light"&&t!=="dark"){t=window.matchMedia&&window.matchMedia("(prefers-color-scheme: dark)").matches?"dark":"light"}' +
  'var r=document.documentElement;r.classList.remove("light","dark");r.classList.add(t);r.style.colorScheme=t})();';

const loadingStyle =
  "html,body{margin:0;height:100%}" +
  ".pellix-loading{position:fixed;inset:0;display:flex;align-items:center;justify-content:center}" +
  ".pellix-loading-ring{width:40px;height:40px;box-sizing:border-box;border-radius:50%;" +
  "border:4px solid rgba(128,128,128,.25);border-top-color:#FF5F00;animation:pellix-spin .8s linear infinite}" +
  "@keyframes pellix-spin{to{transform:rotate(360deg)}}";

export interface ShellOptions {
  // The not-found page carries a robots "noindex" instead of the icon.
  notFound: boolean;
}

export function shellHead({ notFound }: ShellOptions): string {
  return [
    `<meta charset="utf-8" />`,
    `<script>${themeScript}</script>`,
    `<meta name="viewport" content="width=device-width, initial-scale=1" />`,
    `<title>Pellix</title>`,
    `<meta name="description" content="AI meeting assistant" />`,
    notFound
      ? `<meta name="robots" content="noindex" />`
      : `<link rel="icon" href="/favicon.ico" type="image/x-icon" sizes="16x16" />`,
    `<style>${loadingStyle}</style>`,
  ].join("\n    ");
}

export const loadingIndicator =
  '<div id="root"><div class="pellix-loading" role="status" aria-label="Loading">' +
  '<div class="pellix-loading-ring"></div></div></div>';

const headMarker = "<!--pellix:head-->";
const bodyMarker = "<!--pellix:loading-->";

// Fills the shell markers of every entry HTML file. An entry without both markers fails the
// build rather than shipping a page without its theme script.
export function pageShell(): Plugin {
  return {
    name: "pellix-page-shell",
    transformIndexHtml: {
      order: "pre",
      handler(html, ctx) {
        if (!html.includes(headMarker) || !html.includes(bodyMarker)) {
          throw new Error(`${ctx.filename}: page shell markers missing`);
        }
        const notFound = /(^|[\\/])404(\.html|[\\/]index\.html)$/.test(ctx.filename);
        return html.replace(headMarker, shellHead({ notFound })).replace(bodyMarker, loadingIndicator);
      },
    },
  };
}
