// `platformServices`: the page's access to storage and to the recording commands, chosen once
// per page load by whether the page runs inside the desktop shell.
//
// Storage rule inside the shell: "pellix_auth_token" stands for the native sign-in record.
// Reading it asks the native side for the stored sign-in; removing it clears that record;
// writing it is refused without touching page storage, so the user token never lands in the
// page's local storage. Every other key uses local storage. Outside the shell every key does.
import { isDesktopShell } from "./bridge";
import { call } from "./commands";

export const kAuthTokenKey = "pellix_auth_token";

export interface PlatformStorage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
  clear(): Promise<void>;
}

export interface PlatformRecording {
  start(): Promise<null>;
  stop(): Promise<null>;
  pause(): Promise<null>;
  resume(): Promise<null>;
  discard(): Promise<null>;
  isRecording(): Promise<boolean>;
  isPaused(): Promise<boolean>;
}

export interface PlatformServices {
  isDesktop: boolean;
  storage: PlatformStorage;
  recording: PlatformRecording;
}

const webStorage: PlatformStorage = {
  async getItem(key) {
    return localStorage.getItem(key);
  },
  async setItem(key, value) {
    localStorage.setItem(key, value);
  },
  async removeItem(key) {
    localStorage.removeItem(key);
  },
  async clear() {
    localStorage.clear();
  },
};

const desktopStorage: PlatformStorage = {
  async getItem(key) {
    try {
      if (key !== kAuthTokenKey) return localStorage.getItem(key);
      const stored = await call("get_stored_auth");
      const token = Array.isArray(stored) ? stored[0] : null;
      return typeof token === "string" && token !== "" ? token : null;
    } catch (error) {
      console.error(`Failed to get item ${key} from store:`, error);
      return null;
    }
  },
  async setItem(key, value) {
    try {
      if (key === kAuthTokenKey) {
        throw new Error(`${kAuthTokenKey} is kept by the desktop app and cannot be written by pages`);
      }
      localStorage.setItem(key, value);
    } catch (error) {
      console.error(`Failed to set item ${key} in store:`, error);
      throw error;
    }
  },
  async removeItem(key) {
    try {
      if (key === kAuthTokenKey) await call("clear_auth");
      else localStorage.removeItem(key);
    } catch (error) {
      console.error(`Failed to remove item ${key} from store:`, error);
      throw error;
    }
  },
  async clear() {
    localStorage.clear();
  },
};

const unavailable = () => Promise.reject(new Error("recording is only available in the desktop app"));

const desktopRecording: PlatformRecording = {
  start: () => call("start_recording"),
  stop: () => call("stop_recording"),
  pause: () => call("pause_recording"),
  resume: () => call("resume_recording"),
  discard: () => call("discard_recording"),
  isRecording: () => call("is_recording"),
  isPaused: () => call("is_paused"),
};

const webRecording: PlatformRecording = {
  start: unavailable,
  stop: unavailable,
  pause: unavailable,
  resume: unavailable,
  discard: unavailable,
  isRecording: async () => false,
  isPaused: async () => false,
};

let chosen: PlatformServices | undefined;

// The services of this page load, chosen on first use.
export function platformServices(): PlatformServices {
  if (!chosen) {
    const desktop = isDesktopShell();
    chosen = desktop
      ? { isDesktop: true, storage: desktopStorage, recording: desktopRecording }
      : { isDesktop: false, storage: webStorage, recording: webRecording };
  }
  return chosen;
}

// Tests switch between shell and browser within one module instance.
export function resetPlatformServicesForTests(): void {
  chosen = undefined;
}
