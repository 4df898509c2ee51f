import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen } from "../src/bridge";
import { launcherApi } from "../src/launcherApi";
import { installFakeShell } from "./fakeShell";

afterEach(() => {
  delete window.__SHELL__;
});

const tokens = { access: "a", refresh: "r" };

describe("launcherApi", () => {
  it.each([
    ["login", () => launcherApi.login("ana", "pw"), "login", { username: "ana", password: "pw" }],
    ["loadSavedSession", () => launcherApi.loadSavedSession(), "load_saved_session", {}],
    ["saveSession", () => launcherApi.saveSession(tokens), "save_saved_session", { tokens }],
    ["signOut", () => launcherApi.signOut(), "sign_out", {}],
    ["checkUpdate", () => launcherApi.checkUpdate("a"), "check_update", { accessToken: "a" }],
    ["downloadAndInstall", () => launcherApi.downloadAndInstall("a"), "download_and_install", { accessToken: "a" }],
    ["launchGame", () => launcherApi.launchGame(tokens), "launch_game", { tokens }],
  ] as const)("%s sends %s with its argument object", async (_, send, cmd, args) => {
    const fake = installFakeShell();
    const result = send();
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([[cmd, args]]);
    fake.calls[0]!.resolve({ passed: "through" });
    await expect(result).resolves.toEqual({ passed: "through" });
  });

  it("passes a rejection on as the bare string", async () => {
    const fake = installFakeShell();
    const result = launcherApi.login("ana", "pw");
    fake.calls[0]!.reject("invalid credentials");
    await expect(result).rejects.toBe("invalid credentials");
  });

  it("subscribes to download progress and hands the handler the payload", async () => {
    const fake = installFakeShell();
    const handler = vi.fn();
    const subscribed = launcherApi.onDownloadProgress(handler);
    const entry = fake.pendingListen();
    expect(entry.event).toBe("download-progress");
    entry.register();
    expect(await subscribed).toBe(entry.unlisten);
    entry.handler({ event: "download-progress", payload: { downloaded: 1, total: 2 } });
    expect(handler).toHaveBeenCalledWith({ downloaded: 1, total: 2 });
  });
});

describe("bridge", () => {
  it("looks the shell up at call time and sends an empty object when given none", () => {
    const first = installFakeShell();
    void invoke("a");
    const second = installFakeShell();
    void invoke("b", { x: 1 });
    expect(first.calls.map((c) => [c.cmd, c.args])).toEqual([["a", {}]]);
    expect(second.calls.map((c) => [c.cmd, c.args])).toEqual([["b", { x: 1 }]]);
  });

  it("rejects with a string when there is no shell or it throws", async () => {
    await expect(invoke("login")).rejects.toBeTypeOf("string");
    await expect(listen("download-progress", () => {})).rejects.toBeTypeOf("string");
    window.__SHELL__ = {
      invoke: () => {
        throw new TypeError("broken");
      },
      listen: () => {
        throw "refused";
      },
    };
    await expect(invoke("login")).rejects.toBe("TypeError: broken");
    await expect(listen("download-progress", () => {})).rejects.toBe("refused");
  });
});
