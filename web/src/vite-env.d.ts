/// <reference types="vite/client" />

interface ImportMetaEnv {
  // Build settings; each is empty unless set when building.
  readonly VITE_API_URL?: string;
  readonly VITE_SENTRY_DSN?: string;
  readonly VITE_ANALYTICS_TOKEN?: string;
}
