import { useEffect, useRef, useState } from "preact/hooks";
import { formatMegabytes, percentage } from "./format";

function Title() {
  return <h1 class="title">Corvane</h1>;
}

// Failure texts come as the native side wrote them: a long path with no space
// to break at, or a whole error page from the service with its line breaks.
// Unbounded, either pushes the card out of the fixed window.
const errorBox = { overflowWrap: "anywhere", whiteSpace: "pre-wrap", maxHeight: "160px", overflowY: "auto" } as const;

function ErrorText({ error }: { error: string | null | undefined }) {
  return error ? (
    <p class="error" style={errorBox}>
      {error}
    </p>
  ) : null;
}

export interface LoginFormProps {
  onSubmit: (username: string, password: string, remember: boolean) => void;
  busy: boolean;
  error?: string | null;
}

export function LoginForm({ onSubmit, busy, error }: LoginFormProps) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(true);
  const usernameInput = useRef<HTMLInputElement>(null);

  useEffect(() => usernameInput.current?.focus(), []);

  const submit = (e: Event) => {
    e.preventDefault();
    if (username === "" || password === "" || busy) return;
    onSubmit(username, password, remember);
  };

  return (
    <form class="panel" onSubmit={submit}>
      <Title />
      <p class="subtitle">Sign in to play</p>
      <label class="field">
        <span>Username or email</span>
        <input
          ref={usernameInput}
          type="text"
          value={username}
          disabled={busy}
          onInput={(e) => setUsername(e.currentTarget.value)}
        />
      </label>
      <label class="field">
        <span>Password</span>
        <input
          type="password"
          value={password}
          disabled={busy}
          onInput={(e) => setPassword(e.currentTarget.value)}
        />
      </label>
      <label class="checkbox">
        <input
          type="checkbox"
          checked={remember}
          disabled={busy}
          onChange={(e) => setRemember(e.currentTarget.checked)}
        />
        <span>Remember me</span>
      </label>
      <ErrorText error={error} />
      <button type="submit" class="primary" disabled={busy}>
        {busy ? "Signing in..." : "Sign In"}
      </button>
    </form>
  );
}

export function CheckingPanel() {
  return (
    <div class="panel">
      <Title />
      <p class="subtitle">Checking for updates...</p>
    </div>
  );
}

export interface ProgressPanelProps {
  label: string;
  downloaded: number;
  total: number;
}

export function ProgressPanel({ label, downloaded, total }: ProgressPanelProps) {
  const known = total > 0;
  const p = percentage(downloaded, total);
  return (
    <div class="panel">
      <Title />
      <p class="subtitle">{label}</p>
      <div class="progress-track">
        {/* Keyed apart: reusing the sliding fill for the measured one made it
            glide down from the sliding fill's 40 % to the first real width. */}
        {known ? (
          <div key="measured" class="progress-fill" style={{ width: `${p}%` }} />
        ) : (
          <div key="sliding" class="progress-fill indeterminate" />
        )}
      </div>
      <p class="progress-label">
        {known ? `${formatMegabytes(downloaded)} / ${formatMegabytes(total)} (${p}%)` : "Please wait..."}
      </p>
    </div>
  );
}

export interface ReadyPanelProps {
  version: string;
  onPlay: () => void;
  onSignOut: () => void;
  launching: boolean;
  error?: string | null;
}

export function ReadyPanel({ version, onPlay, onSignOut, launching, error }: ReadyPanelProps) {
  return (
    <div class="panel">
      <Title />
      <p class="subtitle">{"Orrindel \u00b7 Up to date \u00b7 " + version}</p>
      <ErrorText error={error} />
      <button type="button" class="primary play" disabled={launching} onClick={onPlay}>
        {launching ? "Launching..." : "Play"}
      </button>
      <button type="button" class="link" disabled={launching} onClick={onSignOut}>
        Sign out
      </button>
    </div>
  );
}
