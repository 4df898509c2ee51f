import { cleanup, fireEvent, render } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { LauncherApp } from "../src/LauncherApp";
import { installFakeShell, settle, type FakeShell } from "./fakeShell";

type Screen = "loading" | "login" | "checking" | "updating" | "ready";

const remembered = { access: "acc-1", refresh: "ref-1" };
// An extra member the page must pass on untouched.
const signedIn = { access: "acc-2", refresh: "ref-2", expires_in: 3600 };
const upToDate = { version: "1.4.0", up_to_date: true };
const outdated = { version: "2.0.1", up_to_date: false };

type Check = (fake: FakeShell) => void;
type Step =
  | ["ok", string, unknown?]
  | ["fail", string, string]
  | ["register"]
  | ["refuse", string]
  | ["emit", { downloaded: number; total: number }]
  | ["submit", string, string, boolean?]
  | ["click", string]
  | ["check", Check];

interface Row {
  name: string;
  steps: Step[];
  trail: Screen[];
  error: string | null;
  calls?: [string, Record<string, unknown>][];
}

function panel(): Element {
  const main = document.querySelector("main.launcher");
  expect(main?.children).toHaveLength(1);
  return main!.children[0]!;
}

// The loading and checking screens share one panel; they differ in whether
// an update check is under way.
function shownScreen(fake: FakeShell): Screen {
  const p = panel();
  if (p.tagName === "FORM") return "login";
  const subtitle = p.querySelector(".subtitle")?.textContent ?? "";
  if (subtitle === "Downloading update...") return "updating";
  if (subtitle.startsWith("Orrindel")) return "ready";
  expect(subtitle).toBe("Checking for updates...");
  return fake.calls.some((c) => c.cmd === "check_update" && !c.settled) ? "checking" : "loading";
}

function shownError(): string | null {
  return document.querySelector(".error")?.textContent ?? null;
}

function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll("button")].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

function inputs() {
  const [user, pass, remember] = [...document.querySelectorAll("form input")] as HTMLInputElement[];
  return { user: user!, pass: pass!, remember: remember! };
}

async function perform(fake: FakeShell, step: Step) {
  switch (step[0]) {
    case "ok":
      return settle(() => fake.pending(step[1]).resolve(step[2] ?? null));
    case "fail":
      return settle(() => fake.pending(step[1]).reject(step[2]));
    case "register":
      return settle(() => fake.pendingListen().register());
    case "refuse":
      return settle(() => fake.pendingListen().reject(step[1]));
    case "emit": {
      const payload = step[1];
      return settle(() => fake.listens.at(-1)!.handler({ event: "download-progress", payload }));
    }
    case "submit": {
      const [, username, password, remember = true] = step;
      const f = inputs();
      fireEvent.input(f.user, { target: { value: username } });
      fireEvent.input(f.pass, { target: { value: password } });
      if (f.remember.checked !== remember) fireEvent.click(f.remember);
      return settle(() => fireEvent.submit(document.querySelector("form")!));
    }
    case "click":
      return settle(() => fireEvent.click(button(step[1])));
    case "check":
      return step[1](fake);
  }
}

async function play(row: Row) {
  const fake = installFakeShell();
  render(<LauncherApp />);
  const trail: Screen[] = [shownScreen(fake)];
  for (const step of row.steps) {
    await perform(fake, step);
    const now = shownScreen(fake);
    if (trail.at(-1) !== now) trail.push(now);
  }
  return { fake, trail };
}

const toLogin: Step[] = [["ok", "load_saved_session", null]];
const toReady: Step[] = [
  ["ok", "load_saved_session", null],
  ["submit", "ana", "pw", false],
  ["ok", "login", signedIn],
  ["ok", "check_update", upToDate],
];
const toUpdating: Step[] = [
  ["ok", "load_saved_session", remembered],
  ["ok", "check_update", outdated],
];

const rows: Row[] = [
  {
    name: "a remembered session goes straight to the update check",
    steps: [
      ["ok", "load_saved_session", remembered],
      ["ok", "check_update", upToDate],
    ],
    trail: ["loading", "checking", "ready"],
    error: null,
    calls: [
      ["load_saved_session", {}],
      ["check_update", { accessToken: "acc-1" }],
    ],
  },
  {
    name: "nothing remembered shows the form",
    steps: toLogin,
    trail: ["loading", "login"],
    error: null,
    calls: [["load_saved_session", {}]],
  },
  {
    name: "a failing session load shows the form without its text",
    steps: [["fail", "load_saved_session", "unreadable"]],
    trail: ["loading", "login"],
    error: null,
  },
  {
    name: "a rejected check after a remembered session shows a fresh form with the text",
    steps: [
      ["ok", "load_saved_session", remembered],
      ["fail", "check_update", "server returned 503 Service Unavailable: down"],
      [
        "check",
        () => {
          const f = inputs();
          expect([f.user.value, f.pass.value, f.remember.checked]).toEqual(["", "", true]);
          expect(document.activeElement).toBe(f.user);
        },
      ],
    ],
    trail: ["loading", "checking", "login"],
    error: "server returned 503 Service Unavailable: down",
  },
  {
    name: "sign-in with remember ticked saves, then checks, with the texts untrimmed",
    steps: [
      ...toLogin,
      ["submit", " ana@example.com ", " secret "],
      ["ok", "login", signedIn],
      ["check", (fake) => expect(fake.names()).not.toContain("check_update")],
      ["ok", "save_saved_session"],
    ],
    trail: ["loading", "login", "checking"],
    error: null,
    calls: [
      ["load_saved_session", {}],
      ["login", { username: " ana@example.com ", password: " secret " }],
      ["save_saved_session", { tokens: signedIn }],
      ["check_update", { accessToken: "acc-2" }],
    ],
  },
  {
    name: "sign-in with remember unticked stores nothing and removes nothing",
    steps: [...toLogin, ["submit", "ana", "pw", false], ["ok", "login", signedIn]],
    trail: ["loading", "login", "checking"],
    error: null,
    calls: [
      ["load_saved_session", {}],
      ["login", { username: "ana", password: "pw" }],
      ["check_update", { accessToken: "acc-2" }],
    ],
  },
  {
    name: "an empty user name does nothing",
    steps: [
      ...toLogin,
      ["submit", "", "pw"],
      ["check", () => expect(button("Sign In").disabled).toBe(false)],
    ],
    trail: ["loading", "login"],
    error: null,
    calls: [["load_saved_session", {}]],
  },
  {
    name: "an empty password does nothing",
    steps: [...toLogin, ["submit", "ana", ""]],
    trail: ["loading", "login"],
    error: null,
    calls: [["load_saved_session", {}]],
  },
  {
    name: "a rejected sign-in keeps the form and the typed values",
    steps: [
      ...toLogin,
      ["submit", "ana", "wrong"],
      ["fail", "login", "invalid credentials"],
      [
        "check",
        () => {
          const f = inputs();
          expect([f.user.value, f.pass.value, f.user.disabled]).toEqual(["ana", "wrong", false]);
          expect(button("Sign In").disabled).toBe(false);
        },
      ],
    ],
    trail: ["loading", "login"],
    error: "invalid credentials",
  },
  {
    name: "a failing save keeps the player on the form and the tokens unused",
    steps: [
      ...toLogin,
      ["submit", "ana", "pw"],
      ["ok", "login", signedIn],
      ["fail", "save_saved_session", "Permission denied (os error 13)"],
    ],
    trail: ["loading", "login"],
    error: "Permission denied (os error 13)",
    calls: [
      ["load_saved_session", {}],
      ["login", { username: "ana", password: "pw" }],
      ["save_saved_session", { tokens: signedIn }],
    ],
  },
  {
    name: "the next attempt clears the previous failure text at its start",
    steps: [
      ...toLogin,
      ["submit", "ana", "wrong"],
      ["fail", "login", "invalid credentials"],
      ["submit", "ana", "right"],
      ["check", () => expect(shownError()).toBeNull()],
      ["ok", "login", signedIn],
      ["ok", "save_saved_session"],
    ],
    trail: ["loading", "login", "checking"],
    error: null,
  },
  {
    name: "an outdated build subscribes, waits for the registration, downloads and is ready",
    steps: [
      ...toUpdating,
      [
        "check",
        (fake) => {
          expect(fake.pendingListen().event).toBe("download-progress");
          expect(fake.names()).not.toContain("download_and_install");
        },
      ],
      ["register"],
      ["emit", { downloaded: 1572864, total: 157286400 }],
      ["check", (fake) => expect(fake.listens[0]!.unlisten).not.toHaveBeenCalled()],
      ["ok", "download_and_install"],
      [
        "check",
        (fake) => {
          expect(fake.listens[0]!.unlisten).toHaveBeenCalledTimes(1);
          expect(panel().querySelector(".subtitle")!.textContent).toBe("Orrindel \u00b7 Up to date \u00b7 2.0.1");
        },
      ],
    ],
    trail: ["loading", "checking", "updating", "ready"],
    error: null,
    calls: [
      ["load_saved_session", {}],
      ["check_update", { accessToken: "acc-1" }],
      ["download_and_install", { accessToken: "acc-1" }],
    ],
  },
  {
    name: "a refused subscription sends the player to the form and downloads nothing",
    steps: [...toUpdating, ["refuse", "listen refused"]],
    trail: ["loading", "checking", "updating", "login"],
    error: "listen refused",
    calls: [
      ["load_saved_session", {}],
      ["check_update", { accessToken: "acc-1" }],
    ],
  },
  {
    name: "a failing download releases the subscription and shows the text on the form",
    steps: [
      ...toUpdating,
      ["register"],
      ["fail", "download_and_install", "No space left on device (os error 28)"],
      ["check", (fake) => expect(fake.listens[0]!.unlisten).toHaveBeenCalledTimes(1)],
    ],
    trail: ["loading", "checking", "updating", "login"],
    error: "No space left on device (os error 28)",
  },
  {
    name: "Play launches with the whole record and is enabled again after success",
    steps: [
      ...toReady,
      ["click", "Play"],
      [
        "check",
        () => {
          expect(button("Launching...").disabled).toBe(true);
          expect(button("Sign out").disabled).toBe(true);
        },
      ],
      ["ok", "launch_game"],
      [
        "check",
        () => {
          expect(button("Play").disabled).toBe(false);
          expect(button("Sign out").disabled).toBe(false);
        },
      ],
    ],
    trail: ["loading", "login", "checking", "ready"],
    error: null,
    calls: [
      ["load_saved_session", {}],
      ["login", { username: "ana", password: "pw" }],
      ["check_update", { accessToken: "acc-2" }],
      ["launch_game", { tokens: signedIn }],
    ],
  },
  {
    name: "a failed launch is shown, and still shown on the form after Sign out",
    steps: [
      ...toReady,
      ["click", "Play"],
      ["fail", "launch_game", "game executable not found at /x/Korrin"],
      ["check", () => expect(shownError()).toBe("game executable not found at /x/Korrin")],
      ["click", "Sign out"],
      ["ok", "sign_out"],
    ],
    trail: ["loading", "login", "checking", "ready", "login"],
    error: "game executable not found at /x/Korrin",
  },
  {
    name: "a failing sign-out still reaches the form and shows nothing",
    steps: [...toReady, ["click", "Sign out"], ["fail", "sign_out", "Read-only file system (os error 30)"]],
    trail: ["loading", "login", "checking", "ready", "login"],
    error: null,
  },
];

afterEach(() => {
  cleanup();
  delete window.__SHELL__;
});

describe("LauncherApp transitions", () => {
  it.each(rows)("$name", async (row) => {
    const { fake, trail } = await play(row);
    expect(trail).toEqual(row.trail);
    expect(shownError()).toBe(row.error);
    if (row.calls) expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual(row.calls);
  });
});

describe("LauncherApp during a download", () => {
  it("starts indeterminate and lets every event replace both counters", async () => {
    const { fake } = await play({ name: "", steps: [...toUpdating, ["register"]], trail: [], error: null });
    const fill = () => panel().querySelector(".progress-track > div") as HTMLElement;
    const label = () => panel().querySelector(".progress-label")!.textContent;
    expect([fill().className, label()]).toEqual(["progress-fill indeterminate", "Please wait..."]);

    await perform(fake, ["emit", { downloaded: 524288, total: 1048576 }]);
    expect([fill().className, fill().style.width, label()]).toEqual(["progress-fill", "50%", "0.5 MB / 1.0 MB (50%)"]);

    await perform(fake, ["emit", { downloaded: 600000, total: 0 }]);
    expect([fill().className, fill().style.width, label()]).toEqual([
      "progress-fill indeterminate",
      "",
      "Please wait...",
    ]);
  });

  it("starts a later run indeterminate again", async () => {
    const { fake } = await play({
      name: "",
      steps: [
        ...toUpdating,
        ["register"],
        ["emit", { downloaded: 10, total: 100 }],
        ["fail", "download_and_install", "connection reset"],
        ["submit", "ana", "pw", false],
        ["ok", "login", signedIn],
        ["ok", "check_update", outdated],
      ],
      trail: [],
      error: null,
    });
    expect(fake.listens).toHaveLength(2);
    expect(panel().querySelector(".progress-label")!.textContent).toBe("Please wait...");
  });
});

// Two presses before the page has re-rendered must still start one attempt.
describe("LauncherApp double actions", () => {
  it("turns away a second submission while signing in", async () => {
    const { fake } = await play({ name: "", steps: [...toLogin], trail: [], error: null });
    const f = inputs();
    fireEvent.input(f.user, { target: { value: "ana" } });
    fireEvent.input(f.pass, { target: { value: "pw" } });
    await settle(() => {
      const form = document.querySelector("form")!;
      form.dispatchEvent(new Event("submit", { cancelable: true }));
      form.dispatchEvent(new Event("submit", { cancelable: true }));
    });
    expect(fake.names()).toEqual(["load_saved_session", "login"]);
    expect(button("Signing in...").disabled).toBe(true);
  });

  it("turns away a second Play while launching", async () => {
    const { fake } = await play({ name: "", steps: toReady, trail: [], error: null });
    await settle(() => {
      const b = button("Play");
      b.click();
      b.click();
    });
    expect(fake.names().filter((n) => n === "launch_game")).toHaveLength(1);
  });
});

// Once the app goes away, a run under way must not carry on with commands.
describe("LauncherApp after it goes away", () => {
  const cases: { name: string; before: Step[]; then: Step; calls: string[]; listens: number; released?: true }[] = [
    {
      name: "an update check answered later starts no download",
      before: [["ok", "load_saved_session", remembered]],
      then: ["ok", "check_update", outdated],
      calls: ["load_saved_session", "check_update"],
      listens: 0,
    },
    {
      name: "a registration arriving later is released and starts no download",
      before: toUpdating,
      then: ["register"],
      calls: ["load_saved_session", "check_update"],
      listens: 1,
      released: true,
    },
    {
      name: "a download settling later still releases its subscription",
      before: [...toUpdating, ["register"]],
      then: ["fail", "download_and_install", "aborted"],
      calls: ["load_saved_session", "check_update", "download_and_install"],
      listens: 1,
      released: true,
    },
    {
      name: "a sign-in answered later starts no update check",
      before: [...toLogin, ["submit", "ana", "pw", false]],
      then: ["ok", "login", signedIn],
      calls: ["load_saved_session", "login"],
      listens: 0,
    },
  ];

  it.each(cases)("$name", async ({ before, then, calls, listens, released }) => {
    const { fake } = await play({ name: "", steps: before, trail: [], error: null });
    cleanup();
    await perform(fake, then);
    expect(fake.names()).toEqual(calls);
    expect(fake.listens).toHaveLength(listens);
    if (released) expect(fake.listens[0]!.unlisten).toHaveBeenCalledTimes(1);
  });
});
