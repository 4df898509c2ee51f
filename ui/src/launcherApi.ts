import { invoke, listen, type Unlisten } from "./bridge";

export interface AuthTokens {
  access: string;
  refresh: string;
}

export interface UpdateStatus {
  version: string;
  up_to_date: boolean;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
}

type NoArgs = Record<string, never>;

// Every native command the page may send: its argument object and its result.
export interface Commands {
  login: { args: { username: string; password: string }; result: AuthTokens };
  load_saved_session: { args: NoArgs; result: AuthTokens | null };
  save_saved_session: { args: { tokens: AuthTokens }; result: null };
  sign_out: { args: NoArgs; result: null };
  check_update: { args: { accessToken: string }; result: UpdateStatus };
  download_and_install: { args: { accessToken: string }; result: null };
  launch_game: { args: { tokens: AuthTokens }; result: null };
}

function call<K extends keyof Commands>(cmd: K, args: Commands[K]["args"]): Promise<Commands[K]["result"]> {
  return invoke(cmd, args) as Promise<Commands[K]["result"]>;
}

// The only place in the page that names commands or events.
export const launcherApi = {
  login: (username: string, password: string) => call("login", { username, password }),
  loadSavedSession: () => call("load_saved_session", {}),
  saveSession: (tokens: AuthTokens) => call("save_saved_session", { tokens }),
  signOut: () => call("sign_out", {}),
  checkUpdate: (accessToken: string) => call("check_update", { accessToken }),
  downloadAndInstall: (accessToken: string) => call("download_and_install", { accessToken }),
  launchGame: (tokens: AuthTokens) => call("launch_game", { tokens }),
  onDownloadProgress: (handler: (progress: DownloadProgress) => void): Promise<Unlisten> =>
    listen<DownloadProgress>("download-progress", (e) => handler(e.payload)),
};

export type LauncherApi = typeof launcherApi;
