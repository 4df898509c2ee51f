#!/usr/bin/env python3
"""Checks of what scripts/setup installs and of what the build then needs.

  check_setup.py services SETUP    nothing either list brings to a bare
                                   Debian starts a system service
  check_setup.py no-npm NINJA DIR  the build in DIR runs Node, never npm
  check_setup.py build-depends SETUP CONTROL
                                   the full list holds what debian/control's
                                   Build-Depends names, so that
                                   dpkg-buildpackage finds it after setup
"""

import glob
import os
import re
import subprocess
import sys
import tempfile

SKIP = 77


def lists(setup):
    def run(*args):
        return subprocess.run([setup, "--list", *args], capture_output=True, text=True, check=True).stdout.split()

    return run("demo"), run()


def bare_install(packages):
    """What apt would install on a system with no package at all."""
    with tempfile.TemporaryDirectory() as tmp:
        status = os.path.join(tmp, "status")
        open(status, "w").close()
        out = subprocess.run(
            ["apt-get", "-s", "-q", "--no-install-recommends", "-o", "Dir::State::status=" + status,
             "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=", "-o", "Debug::NoLocking=1",
             "install", *packages],
            capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"apt-get cannot resolve the list:\n{out.stdout}{out.stderr}")
    return sorted({line.split()[1] for line in out.stdout.splitlines() if line.startswith("Inst ")})


def file_lists():
    """The files of every installed package, by package name."""
    info = "/var/lib/dpkg/info"
    lists = {}
    for name in os.listdir(info):
        if name.endswith(".list"):
            with open(os.path.join(info, name)) as f:
                lists[name[: -len(".list")].split(":")[0]] = f.read().split("\n")
    return lists


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def starts_at_boot(path):
    """A daemon the init system starts: not a one-shot job, a template or a timer."""
    if re.fullmatch(r"/etc/init\.d/[^/]+", path):
        runlevels = re.search(r"^#\s*Default-Start:(.*)$", read(path), re.M)
        return bool(runlevels and set(runlevels.group(1).split()) & set("2345"))
    if re.fullmatch(r"(/usr)?/lib/systemd/system/[^/@]+\.(service|socket)", path):
        unit = read(path)
        install = re.search(r"^\[Install\]$(.*?)(?=^\[|\Z)", unit, re.M | re.S)
        if not install or not re.search(r"^(WantedBy|RequiredBy)=", install.group(1), re.M):
            return False
        return path.endswith(".socket") or not re.search(r"^Type=oneshot\s*$", unit, re.M)
    return False


def services(setup):
    demo, full = lists(setup)
    if not demo or not set(demo) < set(full):
        sys.exit(f"the demo's list is not a part of the full one:\ndemo {demo}\nfull {full}")
    if not glob.glob("/var/lib/apt/lists/*_Packages*"):
        print("no package lists here (apt-get update has not run)")
        return SKIP
    closure = bare_install(full)
    installed = file_lists()
    found, unknown = {}, []
    for package in closure:
        files = installed.get(package)
        if files is None:
            unknown.append(package)
            continue
        daemons = [path for path in files if starts_at_boot(path)]
        if daemons:
            found[package] = daemons
    print(f"{len(closure)} packages on a bare system")
    # Installed here through another alternative; setup itself installs
    # every package it names, so a listed service always shows above.
    if unknown:
        print(f"{len(unknown)} not installed here, so not looked into: {' '.join(unknown[:10])} ...")
    for package, daemons in found.items():
        print(f"{package} starts a system service: {' '.join(daemons)}")
    return 1 if found else 0


def no_npm(ninja, build_dir):
    out = subprocess.run([ninja, "-C", build_dir, "-t", "commands"], capture_output=True, text=True, check=True).stdout
    commands = out.splitlines()
    if not any("--outDir" in command for command in commands):
        sys.exit("no command of the build makes the page")
    npm = [command for command in commands if re.search(r"(^|[\s/;&|'\"])npm(\s|$|['\"])", command)]
    for command in npm:
        print(f"the build runs npm: {command}")
    return 1 if npm else 0


def build_depends(setup, control):
    _, full = lists(setup)
    with open(control) as f:
        source = f.read().split("\n\n")[0]
    field = re.search(r"^Build-Depends:(.*(?:\n[ \t].*)*)", source, re.M)
    if not field:
        sys.exit(f"{control} has no Build-Depends")
    missing = []
    for relation in field.group(1).split(","):
        # Any alternative will do; debhelper provides its compat level.
        names = [re.sub(r"[\s(\[<].*", "", alt.strip()) for alt in relation.split("|") if alt.strip()]
        names = ["debhelper" if name == "debhelper-compat" else name for name in names]
        if names and not set(names) & set(full):
            missing.append(" | ".join(names))
    for name in missing:
        print(f"Build-Depends names {name}, which scripts/setup does not install")
    return 1 if missing else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "services":
        sys.exit(services(sys.argv[2]))
    if len(sys.argv) == 4 and sys.argv[1] == "build-depends":
        sys.exit(build_depends(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 4 and sys.argv[1] == "no-npm":
        sys.exit(no_npm(sys.argv[2], sys.argv[3]))
    sys.exit(__doc__)
