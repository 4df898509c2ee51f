import { act } from "@testing-library/preact";
import { vi } from "vitest";
import type { ShellBridge, ShellEvent } from "../src/bridge";

export interface PendingCall {
  cmd: string;
  args: Record<string, unknown>;
  settled: boolean;
  resolve(value?: unknown): void;
  reject(error: unknown): void;
}

export interface PendingListen {
  event: string;
  handler: (e: ShellEvent) => void;
  unlisten: ReturnType<typeof vi.fn>;
  settled: boolean;
  register(): void;
  reject(error: unknown): void;
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Stands in for the shell's bridge: records every call and leaves it pending
// until the test settles it.
export class FakeShell implements ShellBridge {
  calls: PendingCall[] = [];
  listens: PendingListen[] = [];

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    const d = deferred<unknown>();
    const call: PendingCall = {
      cmd,
      args: args ?? {},
      settled: false,
      resolve: (v = null) => {
        call.settled = true;
        d.resolve(v);
      },
      reject: (e) => {
        call.settled = true;
        d.reject(e);
      },
    };
    this.calls.push(call);
    return d.promise;
  }

  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void> {
    const d = deferred<() => void>();
    const entry: PendingListen = {
      event,
      handler,
      unlisten: vi.fn(),
      settled: false,
      register: () => {
        entry.settled = true;
        d.resolve(entry.unlisten as unknown as () => void);
      },
      reject: (e) => {
        entry.settled = true;
        d.reject(e);
      },
    };
    this.listens.push(entry);
    return d.promise;
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  // The oldest unsettled call of a command; failing loudly when there is none
  // tells the test which call the page did not make.
  pending(cmd: string): PendingCall {
    const call = this.calls.find((c) => c.cmd === cmd && !c.settled);
    if (!call) throw new Error(`no pending ${cmd} call; calls so far: ${this.names().join(", ")}`);
    return call;
  }

  pendingListen(): PendingListen {
    const entry = this.listens.find((l) => !l.settled);
    if (!entry) throw new Error("no pending listen");
    return entry;
  }
}

export function installFakeShell(): FakeShell {
  const fake = new FakeShell();
  window.__SHELL__ = fake;
  return fake;
}

// Lets every promise continuation and the re-render it causes run.
export async function settle(action: () => void = () => {}) {
  await act(async () => {
    action();
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}
