import { useEffect, useRef, useState } from "preact/hooks";
import type { Unlisten } from "./bridge";
import { launcherApi as api, type AuthTokens } from "./launcherApi";
import { CheckingPanel, LoginForm, ProgressPanel, ReadyPanel } from "./panels";

export type Screen = "loading" | "login" | "checking" | "updating" | "ready";

// One run of the update flow. Its flag goes up once the app goes away or the
// held tokens are replaced; from then on the run changes nothing on screen.
interface Run {
  cancelled: boolean;
}

function release(unlisten: Unlisten) {
  try {
    const pending: unknown = unlisten();
    // Nobody waits for the release; a failing one must not surface as an
    // unhandled rejection.
    if (pending instanceof Promise) pending.catch(() => {});
  } catch {
    // The registration is gone from the page either way.
  }
}

export function LauncherApp() {
  const [screen, setScreen] = useState<Screen>("loading");
  const [version, setVersion] = useState("");
  const [progress, setProgress] = useState({ downloaded: 0, total: 0 });
  const [signingIn, setSigningIn] = useState(false);
  const [launching, setLaunching] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Read by asynchronous flows, so held outside render state; nothing on
  // screen depends on them directly.
  const tokens = useRef<AuthTokens | null>(null);
  const run = useRef<Run | null>(null);
  const busy = useRef({ signingIn: false, launching: false });
  const alive = useRef(true);

  const holdTokens = (next: AuthTokens | null) => {
    if (run.current) run.current.cancelled = true;
    run.current = null;
    tokens.current = next;
  };

  const runUpdate = async (held: AuthTokens, self: Run) => {
    const access = held.access;
    try {
      const status = await api.checkUpdate(access);
      if (self.cancelled) return;
      setVersion(status.version);
      if (status.up_to_date) {
        setScreen("ready");
        return;
      }
      setScreen("updating");
      setProgress({ downloaded: 0, total: 0 });
      const unlisten = await api.onDownloadProgress(({ downloaded, total }) => {
        if (!self.cancelled) setProgress({ downloaded, total });
      });
      if (self.cancelled) {
        // Starting a download nobody will see would only overlap the next run's.
        release(unlisten);
        return;
      }
      try {
        await api.downloadAndInstall(access);
      } finally {
        release(unlisten);
      }
      if (!self.cancelled) setScreen("ready");
    } catch (e) {
      if (self.cancelled) return;
      setError(String(e));
      setScreen("login");
    } finally {
      if (run.current === self) run.current = null;
    }
  };

  const startChecking = (held: AuthTokens) => {
    if (!alive.current) return;
    holdTokens(held);
    const self: Run = { cancelled: false };
    run.current = self;
    setScreen("checking");
    void runUpdate(held, self);
  };

  useEffect(() => {
    api.loadSavedSession().then(
      (saved) => {
        if (saved) startChecking(saved);
        else setScreen("login");
      },
      () => setScreen("login"),
    );
    return () => {
      alive.current = false;
      holdTokens(null);
    };
  }, []);

  const setFlag = { signingIn: setSigningIn, launching: setLaunching };

  // Sign-in and Play: a flag while the attempt runs, which also turns away a
  // second attempt; the error text cleared at the start and set on failure.
  const attempt = async (flag: keyof typeof setFlag, action: () => Promise<unknown>) => {
    if (busy.current[flag]) return;
    busy.current[flag] = true;
    setFlag[flag](true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(String(e));
    } finally {
      busy.current[flag] = false;
      setFlag[flag](false);
    }
  };

  const signIn = (username: string, password: string, remember: boolean) =>
    attempt("signingIn", async () => {
      const received = await api.login(username, password);
      if (remember) await api.saveSession(received);
      startChecking(received);
    });

  const play = () => {
    const held = tokens.current;
    if (held) void attempt("launching", () => api.launchGame(held));
  };

  const signOut = async () => {
    try {
      await api.signOut();
    } catch {
      // Forgetting the remembered session is best effort; the player leaves either way.
    }
    holdTokens(null);
    setVersion("");
    setScreen("login");
  };

  return <main class="launcher">{panel()}</main>;

  function panel() {
    switch (screen) {
      case "loading":
      case "checking":
        return <CheckingPanel />;
      case "login":
        return <LoginForm onSubmit={signIn} busy={signingIn} error={error} />;
      case "updating":
        return <ProgressPanel label="Downloading update..." downloaded={progress.downloaded} total={progress.total} />;
      case "ready":
        return <ReadyPanel version={version} onPlay={play} onSignOut={signOut} launching={launching} error={error} />;
    }
  }
}
