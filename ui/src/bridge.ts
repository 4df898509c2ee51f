// The shell's script bridge, as the shell injects it before this script runs.
export type Unlisten = () => void;

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __SHELL__?: ShellBridge;
  }
}

const missing = "the launcher's native bridge is not available";

// The shell is looked up on every call, never cached, so that tests can put a
// fake in place. Whatever goes wrong reaches the caller as a rejection with a
// plain string, the same shape the shell itself rejects with.
function forward<R>(call: (s: ShellBridge) => Promise<R>): Promise<R> {
  const s = typeof window === "undefined" ? undefined : window.__SHELL__;
  if (!s) return Promise.reject(missing);
  try {
    return call(s);
  } catch (e) {
    return Promise.reject(typeof e === "string" ? e : String(e));
  }
}

export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return forward((s) => s.invoke(cmd, args));
}

export function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> {
  return forward((s) => s.listen(event, handler as (e: ShellEvent) => void));
}
