// Runs in the page before its module script: answers the bridge per scene
// (?scene=NAME), for looking at the panels without the native side.
(() => {
  const scene = new URLSearchParams(location.search).get("scene");
  const never = new Promise(() => {});
  const tokens = { access: "a", refresh: "r" };
  const outdated = { version: "2.0.1", up_to_date: false };
  const current = { version: "1.4.0", up_to_date: true };
  const table = {
    login: { load_saved_session: null },
    "login-error": { load_saved_session: tokens, check_update: Error("server returned 503 Service Unavailable: maintenance until 18:00") },
    "signing-in": { load_saved_session: null, login: never },
    checking: { load_saved_session: tokens, check_update: never },
    "progress-unknown": { load_saved_session: tokens, check_update: outdated, download_and_install: never },
    progress: { load_saved_session: tokens, check_update: outdated, download_and_install: never, progress: { downloaded: 49807360, total: 157286400 } },
    ready: { load_saved_session: tokens, check_update: current },
    "ready-error": { load_saved_session: tokens, check_update: current, launch_game: Error("game executable not found at /home/player/.local/share/com.plenthar.korrinlauncher/game/Korrin"), click: "button.play" },
    launching: { load_saved_session: tokens, check_update: current, launch_game: never, click: "button.play" },
  }[scene];
  let handler = null;
  window.__SHELL__ = {
    invoke(cmd) {
      const v = table[cmd];
      if (v instanceof Promise) return v;
      if (v instanceof Error) return Promise.reject(v.message);
      return Promise.resolve(v === undefined ? null : v);
    },
    listen(_event, h) {
      handler = h;
      if (table.progress) setTimeout(() => handler({ event: "download-progress", payload: table.progress }), 100);
      return Promise.resolve(() => { handler = null; });
    },
  };
  const act = () => {
    if (table.click) document.querySelector(table.click)?.click();
    if (scene === "signing-in") {
      const [user, pass] = document.querySelectorAll("input");
      for (const [el, v] of [[user, "ana@example.com"], [pass, "hunter22"]]) {
        el.value = v;
        el.dispatchEvent(new Event("input", { bubbles: true }));
      }
      setTimeout(() => document.querySelector("button.primary").click(), 50);
    }
  };
  setTimeout(act, 300);
})();
