/// <reference types="vitest/config" />
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { pageShell } from "./page-shell.ts";
import { entryFiles } from "./routes.ts";

const here = fileURLToPath(new URL(".", import.meta.url));

// A multi-page static export, which the native build packs into the program. The native build
// passes its own folder (--outDir <build tree>/out); a plain `npm run build` writes ../out. Development builds of the program load the same pages from the dev server on :3118.
export default defineConfig({
  root: here,
  base: "/",
  plugins: [react(), tailwindcss(), pageShell()],
  server: { port: 3118, strictPort: true },
  build: {
    outDir: resolve(here, "../out"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: Object.fromEntries(entryFiles().map((f) => [f.replace(/\.html$/, ""), resolve(here, f)])),
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // Tests run on virtual time; the limit only bounds a hung test on a loaded machine.
    testTimeout: 30000,
  },
});
