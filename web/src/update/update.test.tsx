import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole, renderWithProviders } from "../test/render";
import { UpdateButton, kUpdateCheckIntervalMs } from "./UpdateButton";
import { chooseUpdateGate, useMinVersionCheck, type VersionCheckState } from "./useMinVersionCheck";
import { VersionGate } from "./VersionGate";

let shell: FakeShell;
let log: ReturnType<typeof quietConsole>;

beforeEach(() => {
  vi.useFakeTimers();
  log = quietConsole();
  shell = installFakeShell();
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("update gate", () => {
  it.each([
    [false, true, false, "app"],
    [false, true, true, "app"],
    [true, true, false, "dialog"],
    [true, true, true, "banner"],
    [true, true, undefined, "app"],
    [true, false, false, "app"],
    [true, false, true, "app"],
  ] as const)("main %s, requires update %s, recording %s: %s", (isMain, requires, recording, gate) => {
    expect(chooseUpdateGate(requires, recording, isMain)).toBe(gate);
  });

  it("a check answering after 7 s is ignored; the pages load as supported", async () => {
    let state: VersionCheckState | undefined;
    function Probe() {
      state = useMinVersionCheck();
      return null;
    }
    shell.on("check_min_version", () => new Promise((resolve) => setTimeout(() => resolve({ supported: false, min_version: "9.0.0" }), 8000)));
    renderWithProviders(<Probe />);
    expect(state?.isChecking).toBe(true);
    await advance(7000);
    expect(state).toEqual({ requiresUpdate: false, isChecking: false, minVersion: null });
    expect(log.logged("[ForceUpdate] Version check failed:")).toBe(true);
    // Not as an error, which the program's log would take: its start-up check logs it once.
    expect(log.error).not.toHaveBeenCalledWith("[ForceUpdate] Version check failed:", expect.anything());
    await advance(2000);
    expect(state?.requiresUpdate).toBe(false);
  });

  it("version-unsupported during a recording shows the banner, then the dialog once it is finalized", async () => {
    let recording = true;
    shell.on("check_min_version", () => ({ supported: true, min_version: "1.0.0" }));
    shell.on("is_recording", () => recording);
    renderWithProviders(
      <VersionGate>
        <p>the pages</p>
      </VersionGate>,
    );
    await advance(0);
    expect(screen.getByText("the pages")).toBeTruthy();
    shell.emit("version-unsupported", "2.0.0");
    await advance(0);
    expect(screen.getByText(/You can finish your meeting first/)).toBeTruthy();
    expect(screen.getByText("the pages")).toBeTruthy();
    recording = false;
    shell.emit("recording-finalized", { transcription_id: "m-1" });
    await advance(0);
    expect(screen.getByText("Update Required")).toBeTruthy();
    expect(screen.getByText(/update to version 2.0.0 or later/)).toBeTruthy();
    expect(screen.queryByText("the pages")).toBeNull();
  });

  it("the dialog refuses while recording and reports a missing update", async () => {
    let recording = false;
    shell.on("check_min_version", () => ({ supported: false, min_version: "2.0.0" }));
    shell.on("is_recording", () => recording);
    shell.on("plugin:updater|check", () => null);
    renderWithProviders(
      <VersionGate>
        <p>the pages</p>
      </VersionGate>,
    );
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    await advance(0);
    expect(screen.getByRole("alert").textContent).toBe("No update available yet. Please try again in a few minutes.");
    recording = true;
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    await advance(0);
    expect(screen.getByRole("alert").textContent).toBe("Please finish your meeting before updating.");
    expect(shell.names()).not.toContain("restart_after_update");
  });
});

describe("update button", () => {
  function updater({ downloadFails = false } = {}) {
    let rid = 10;
    shell.on("is_recording", () => false);
    shell.on("is_paused", () => false);
    shell.on("plugin:updater|check", () => ({ rid: ++rid, currentVersion: "1.1.0", version: "1.2.0", date: null, body: null, rawJson: {} }));
    shell.on("plugin:updater|download", () => {
      if (downloadFails) throw "network down";
      return 99;
    });
    shell.on("plugin:updater|install", () => null);
    shell.on("plugin:updater|download_and_install", () => null);
    shell.on("plugin:resources|close", () => null);
    shell.on("restart_after_update", () => null);
  }

  it("downloads in the background, then offers restart and installs", async () => {
    updater();
    renderWithProviders(<UpdateButton />);
    await advance(0);
    const button = screen.getByRole("button", { name: "Restart to update" });
    fireEvent.click(button);
    await advance(0);
    expect(shell.names()).toContain("plugin:updater|install");
    expect(shell.names().at(-1)).toBe("restart_after_update");
  });

  it("a failed download offers a manual update; a newer find replaces and closes the old handle", async () => {
    updater({ downloadFails: true });
    renderWithProviders(<UpdateButton />);
    await advance(0);
    expect(screen.getByRole("button", { name: "Update Pellix" })).toBeTruthy();
    await advance(kUpdateCheckIntervalMs);
    expect(shell.argsOf("plugin:resources|close")).toEqual([{ rid: 11 }]);
  });

  it("a recording started during the install defers the restart", async () => {
    updater({ downloadFails: true });
    renderWithProviders(<UpdateButton />);
    await advance(0);
    // A recording starts while the package installs.
    shell.on("is_recording", () => shell.names().includes("plugin:updater|download_and_install"));
    fireEvent.click(screen.getByRole("button", { name: "Update Pellix" }));
    await advance(0);
    expect(shell.names()).toContain("plugin:updater|download_and_install");
    expect(shell.names()).not.toContain("restart_after_update");
    expect(log.logged("[UpdateButton] Recording started during update; deferring restart")).toBe(true);
    expect(screen.getByRole("button", { name: "Update Pellix" })).toBeTruthy();
  });

  it("is hidden while a recording runs and closes its handle on unmount", async () => {
    updater();
    shell.on("is_recording", () => true);
    shell.on("get_recording_state", () => ({ is_recording: true, is_paused: false, transcription_id: "m-1", active_mic_name: null }));
    const view = renderWithProviders(<UpdateButton />);
    await advance(0);
    expect(screen.queryByRole("button")).toBeNull();
    act(() => view.unmount());
    await advance(0);
    expect(shell.argsOf("plugin:resources|close")).toEqual([{ rid: 11 }]);
  });
});
