import { cleanup, fireEvent, render } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CheckingPanel, LoginForm, ProgressPanel, ReadyPanel } from "../src/panels";

afterEach(cleanup);

// One line per child element: tag, classes, and the text or type that matters.
function outline(el: Element): string[] {
  return [...el.children].map((c) => {
    const cls = c.className ? "." + c.className.split(" ").join(".") : "";
    const input = c as HTMLInputElement;
    if (c.tagName === "INPUT") return `input[${input.type}]`;
    if (c.tagName === "LABEL") return `label${cls}(${outline(c).join(", ")})`;
    if (c.tagName === "BUTTON") return `button[${(c as HTMLButtonElement).type}]${cls} ${c.textContent}`;
    const inner = c.children.length ? `(${outline(c).join(", ")})` : ` ${c.textContent}`;
    return `${c.tagName.toLowerCase()}${cls}${inner}`;
  });
}

function root(container: Element): HTMLElement {
  expect(container.children).toHaveLength(1);
  return container.children[0] as HTMLElement;
}

describe("LoginForm", () => {
  const fields = (form: HTMLElement) => [...form.querySelectorAll("input, button")] as HTMLInputElement[];

  it.each([
    ["no error", null, []],
    ["an empty error", "", []],
    ["an error", "invalid credentials", ["p.error invalid credentials"]],
  ])("lays out its elements with %s", (_, error, errorLine) => {
    const form = root(render(<LoginForm onSubmit={() => {}} busy={false} error={error} />).container);
    expect([form.tagName, form.className]).toEqual(["FORM", "panel"]);
    expect(outline(form)).toEqual([
      "h1.title Corvane",
      "p.subtitle Sign in to play",
      "label.field(span Username or email, input[text])",
      "label.field(span Password, input[password])",
      "label.checkbox(input[checkbox], span Remember me)",
      ...errorLine,
      "button[submit].primary Sign In",
    ]);
    const [user, , remember] = fields(form);
    expect(document.activeElement).toBe(user);
    expect(remember!.checked).toBe(true);
  });

  it("disables every control while busy and enables them afterwards", () => {
    const onSubmit = vi.fn();
    const view = render(<LoginForm onSubmit={onSubmit} busy={true} />);
    const form = root(view.container);
    expect(fields(form).map((f) => f.disabled)).toEqual([true, true, true, true]);
    expect(form.querySelector("button")!.textContent).toBe("Signing in...");

    fireEvent.input(fields(form)[0]!, { target: { value: "ana" } });
    fireEvent.input(fields(form)[1]!, { target: { value: "pw" } });
    fireEvent.submit(form);
    expect(onSubmit).not.toHaveBeenCalled();

    view.rerender(<LoginForm onSubmit={onSubmit} busy={false} />);
    expect(fields(form).map((f) => f.disabled)).toEqual([false, false, false, false]);
    expect(form.querySelector("button")!.textContent).toBe("Sign In");
  });

  it("hands over the texts as typed and the remember flag, and stops the page submission", () => {
    const onSubmit = vi.fn();
    const form = root(render(<LoginForm onSubmit={onSubmit} busy={false} />).container);
    const [user, pass, remember, submit] = fields(form);
    fireEvent.input(user!, { target: { value: "  Ana " } });
    fireEvent.input(pass!, { target: { value: "p w" } });
    fireEvent.click(remember!);
    const event = new Event("submit", { bubbles: true, cancelable: true });
    form.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(onSubmit).toHaveBeenCalledWith("  Ana ", "p w", false);
    expect(submit!.disabled).toBe(false);
  });
});

describe("CheckingPanel", () => {
  it("shows the heading and the checking text", () => {
    const panel = root(render(<CheckingPanel />).container);
    expect([panel.tagName, panel.className]).toEqual(["DIV", "panel"]);
    expect(outline(panel)).toEqual(["h1.title Corvane", "p.subtitle Checking for updates..."]);
  });
});

describe("ProgressPanel", () => {
  it.each([
    [0, 0, "progress-fill indeterminate", "", "Please wait..."],
    [5000, -1, "progress-fill indeterminate", "", "Please wait..."],
    [0, 1048576, "progress-fill", "0%", "0 MB / 1.0 MB (0%)"],
    [1572864, 157286400, "progress-fill", "1%", "1.5 MB / 150.0 MB (1%)"],
    [1, 200, "progress-fill", "1%", "0.0 MB / 0.0 MB (1%)"],
    [3145728, 2097152, "progress-fill", "100%", "3.0 MB / 2.0 MB (100%)"],
  ])("%d of %d bytes", (downloaded, total, fillClass, width, label) => {
    const panel = root(
      render(<ProgressPanel label="Downloading update..." downloaded={downloaded} total={total} />).container,
    );
    expect([panel.tagName, panel.className]).toEqual(["DIV", "panel"]);
    expect(outline(panel)).toEqual([
      "h1.title Corvane",
      "p.subtitle Downloading update...",
      `div.progress-track(div.${fillClass.split(" ").join(".")} )`,
      `p.progress-label ${label}`,
    ]);
    const fill = panel.querySelector(".progress-track")!.children[0] as HTMLElement;
    expect(fill.className).toBe(fillClass);
    expect(fill.style.width).toBe(width);
  });
});

describe("ReadyPanel", () => {
  const make = (props: Partial<Parameters<typeof ReadyPanel>[0]> = {}) => {
    const handlers = { onPlay: vi.fn(), onSignOut: vi.fn() };
    const panel = root(render(<ReadyPanel version="1.4.0" launching={false} {...handlers} {...props} />).container);
    return { panel, ...handlers };
  };

  it.each([
    ["1.4.0", null, []],
    ["", "", []],
    ["1.4.0", "Permission denied (os error 13)", ["p.error Permission denied (os error 13)"]],
  ])("version %j with error %j", (version, error, errorLine) => {
    const { panel } = make({ version, error });
    expect([panel.tagName, panel.className]).toEqual(["DIV", "panel"]);
    expect(outline(panel)).toEqual([
      "h1.title Corvane",
      `p.subtitle Orrindel \u00b7 Up to date \u00b7 ${version}`,
      ...errorLine,
      "button[button].primary.play Play",
      "button[button].link Sign out",
    ]);
  });

  it("reports clicks on Play and Sign out", () => {
    const { panel, onPlay, onSignOut } = make();
    const [play, signOut] = [...panel.querySelectorAll("button")];
    fireEvent.click(play!);
    expect([onPlay.mock.calls.length, onSignOut.mock.calls.length]).toEqual([1, 0]);
    fireEvent.click(signOut!);
    expect([onPlay.mock.calls.length, onSignOut.mock.calls.length]).toEqual([1, 1]);
  });

  it("disables both buttons while launching", () => {
    const { panel, onPlay } = make({ launching: true });
    const buttons = [...panel.querySelectorAll("button")];
    expect(buttons.map((b) => [b.textContent, b.disabled])).toEqual([
      ["Launching...", true],
      ["Sign out", true],
    ]);
    fireEvent.click(buttons[0]!);
    expect(onPlay).not.toHaveBeenCalled();
  });
});

describe("the error paragraph", () => {
  const text = "server returned 404 Not Found: <html>\n  <body>/a/very/long/path/without/any/space</body>\n</html>";
  it.each([
    ["LoginForm", () => <LoginForm onSubmit={() => {}} busy={false} error={text} />],
    ["ReadyPanel", () => <ReadyPanel version="" onPlay={() => {}} onSignOut={() => {}} launching={false} error={text} />],
  ])("on %s keeps a long text whole but inside the card", (_, make) => {
    const p = render(make()).container.querySelector(".error") as HTMLElement;
    expect(p.textContent).toBe(text);
    const { overflowWrap, whiteSpace, maxHeight, overflowY } = p.style;
    expect({ overflowWrap, whiteSpace, maxHeight, overflowY }).toEqual({
      overflowWrap: "anywhere",
      whiteSpace: "pre-wrap",
      maxHeight: "160px",
      overflowY: "auto",
    });
  });
});
