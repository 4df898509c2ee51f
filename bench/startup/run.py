#!/usr/bin/env python3
"""Start-up and event throughput of the launcher.

Start-up and idle memory: the launcher and a bare WebKitGTK window showing
the same page are started in turn (A B A B ...) under one private X
server; first-paint times each from process start to the painted sign-in
form and, idle on it, reads the memory of the process and its WebKit
helpers (PSS, and PSS as it would be with nothing else on the machine
sharing pages: see footprint.hpp). Ratios are taken pair by pair, so drift
of the machine's speed and load cancels out.

Events: in an automation build, a worker emits a burst of events and the
page counts them in one handler; the rate is events over the time from the
request to the last handler call.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402


# The left end of the sign-in button's gradient: on screen only once the
# form itself has painted, not with the page's background alone.
FORM_COLOUR = "7dd3fc"
IDLE_MS = 3000  # on the painted form before the memory is read


def first_paint(probe, program, env):
    out = subprocess.run([probe, "--until-colour", FORM_COLOUR, "--settle-ms", str(IDLE_MS), "--", program],
                         env=env, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError(f"{program}: {out.stderr.strip()}")
    return json.loads(out.stdout)


def spread(values, digits=1):
    return (f"median {statistics.median(values):8.{digits}f}   min {min(values):8.{digits}f}"
            f"   max {max(values):8.{digits}f}")


def startup(args):
    with tempfile.TemporaryDirectory(prefix="bench-startup-") as home:
        xvfb = harness.Xvfb(os.path.join(home, "xvfb.log"))
        env = harness.headless_env(home)
        # The tests turn WebKit's DMA-BUF renderer off for both programs; a
        # player's desktop does not, and the yardstick is the bare window
        # as it runs there.
        env.pop("WEBKIT_DISABLE_DMABUF_RENDERER", None)
        env["DISPLAY"] = xvfb.start()
        try:
            for program in (args.launcher, args.bare):  # warm the page cache
                first_paint(args.probe, program, env)
            runs = {"launcher": [], "bare": []}
            for i in range(args.runs):
                order = [("launcher", args.launcher), ("bare", args.bare)]
                if i % 2:
                    order.reverse()
                for name, program in order:
                    runs[name].append(first_paint(args.probe, program, env))
        finally:
            xvfb.stop()
    pairs = list(zip(runs["launcher"], runs["bare"]))
    print(f"start-up to the painted sign-in form, {args.runs} pairs (ms)")
    for name in ("launcher", "bare"):
        print(f"  {name:9} {spread([r['first_paint_ms'] for r in runs[name]])}")
    print(f"  ratio     {spread([a['first_paint_ms'] / b['first_paint_ms'] for a, b in pairs], 3)}"
          "   (launcher/bare, pair by pair)")
    print(f"memory of all the program's processes, idle on the form {IDLE_MS / 1000:.0f} s after it painted"
          " (MiB, median)")
    for key, what in (("pss_kib", "PSS"), ("alone_kib", "PSS alone (each distinct page once, shared with"
                                                       " nothing else)")):
        print(f"  {what}")
        for name in ("launcher", "bare"):
            print(f"    {name:9} {spread([r['total'][key] / 1024 for r in runs[name]])}")
        ratios = [a["total"][key] / b["total"][key] for a, b in pairs]
        print(f"    ratio     {spread(ratios, 3)}   (launcher/bare, pair by pair)")
    print("  PSS by process (median)")
    for name in ("launcher", "bare"):
        each = {"main": [r["main"]["pss_kib"] / 1024 for r in runs[name]]}
        for r in runs[name]:
            for h in r["helpers"]:
                each.setdefault(h["name"], []).append(h["pss_kib"] / 1024)
        detail = ", ".join(f"{k} {statistics.median(v):.1f}" for k, v in each.items())
        print(f"    {name:9} {detail}")


EVENTS_SCRIPT = """
    const n = args[0];
    let seen = 0, last = 0, bad = 0;
    const stop = await window.__SHELL__.listen('bench-events', (e) => {
      if (e.payload.seq !== seen) bad++;
      seen++;
      last = performance.now();
    });
    const started = performance.now();
    await window.__SHELL__.invoke('test:emit', {event: 'bench-events', count: n});
    await new Promise((ok, fail) => {
      const poll = () => seen >= n ? ok() : performance.now() - started > 60000 ? fail('timed out') : setTimeout(poll, 1);
      poll();
    });
    stop();
    return {seconds: (last - started) / 1000, bad};
"""


def events(args):
    rates = []
    with harness.LauncherSession("bench-events") as s:
        s.binary = args.launcher
        s.driver.set_script_timeout(120)
        for _ in range(args.event_runs):
            result = s.run_async(EVENTS_SCRIPT, args.events)
            if not result["ok"] or result["value"]["bad"]:
                raise RuntimeError(f"event run failed: {result}")
            rates.append(args.events / result["value"]["seconds"])
    print(f"events from a worker to a page handler, {args.events} per run, {args.event_runs} runs")
    print(f"  events/s  median {statistics.median(rates):,.0f}   min {min(rates):,.0f}   max {max(rates):,.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--events", type=int, default=200000)
    parser.add_argument("--event-runs", type=int, default=5)
    parser.add_argument("--skip-startup", action="store_true")
    parser.add_argument("--skip-events", action="store_true")
    args = parser.parse_args()
    if not args.skip_startup:
        startup(args)
    if not args.skip_events:
        os.environ["LAUNCHER_BINARY"] = args.launcher
        events(args)


if __name__ == "__main__":
    main()
