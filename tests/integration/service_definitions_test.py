#!/usr/bin/env python3
"""Checks the service definitions in deploy/.

  service_definitions_test.py plist PLIST
  service_definitions_test.py unit UNIT AGENT
  service_definitions_test.py relay-unit UNIT RELAY

"plist" parses the launch daemon's property list and checks what launchd is
told: the bundled agent with "service", as root, started at load and kept
alive, its output in the log directory. "unit" checks the systemd unit's
settings (its ExecStart, the directories systemd makes for it) and has systemd-analyze verify a copy whose ExecStart names the
built AGENT (exit 77, a skip, when systemd-analyze is not installed).
"relay-unit" does the same for the relay's unit: kestrun-relay without
privileges, draining on stop, with room for many connections.
"""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile

LOG_DIR = "/Library/Logs/Kestrun/"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def check_plist(path):
    with open(path, "rb") as f:
        p = plistlib.load(f)
    label = p.get("Label", "")
    check(isinstance(label, str) and label.count(".") >= 2, "Label is a reverse-DNS name: %r" % label)
    check(os.path.basename(path) == label + ".plist", "file named after its Label")
    check(p.get("BundleProgram") == "Contents/MacOS/kestrun-agent", "BundleProgram is the bundled agent")
    args = p.get("ProgramArguments", [])
    check(len(args) == 2 and os.path.basename(args[0]) == "kestrun-agent" and args[1] == "service",
          "ProgramArguments run the agent with 'service' alone: %r" % args)
    check(p.get("UserName", "root") == "root", "runs as root")
    check(p.get("RunAtLoad") is True, "RunAtLoad")
    check(p.get("KeepAlive") is True, "KeepAlive")
    for key in ("StandardOutPath", "StandardErrorPath"):
        v = p.get(key, "")
        check(v.startswith(LOG_DIR) and not v.endswith("/agent.log"),
              "%s in the log directory, beside agent.log: %r" % (key, v))


def unit_settings(text):
    settings = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def seconds(text):
    t = text.strip()
    for unit, scale in (("ms", 0.001), ("min", 60), ("s", 1)):
        if t.endswith(unit):
            return float(t[: -len(unit)]) * scale
    return float(t)


def check_unit(path, agent):
    with open(path) as f:
        text = f.read()
    s = unit_settings(text)
    one = lambda key: (s.get(("Service", key)) or [""])[-1]
    exec_start = one("ExecStart").split()
    check(len(exec_start) == 2 and os.path.basename(exec_start[0]) == "kestrun-agent" and exec_start[1] == "service",
          "ExecStart runs the agent with 'service' alone: %r" % exec_start)
    check(one("User") in ("", "root"), "runs as root")
    check(one("Restart") == "on-failure", "Restart=on-failure")
    check(one("RestartSec") != "" and 0 < seconds(one("RestartSec")) <= 10, "a short RestartSec")
    check(one("NoNewPrivileges") == "yes", "NoNewPrivileges=yes")
    check(exec_start[:1] == ["/usr/bin/kestrun-agent"], "ExecStart at the installed path: %r" % exec_start)
    # systemd makes the service's directories, with the modes it keeps.
    for kind, mode in (("State", "0700"), ("Logs", "0755"), ("Runtime", "0750")):
        check(one(kind + "Directory") == "kestrun-agent", "%sDirectory=kestrun-agent" % kind)
        check(one(kind + "DirectoryMode") == mode, "%sDirectoryMode=%s" % (kind, mode))
    check(one("ProtectSystem") == "strict", "ProtectSystem=strict (the directories above stay writable)")
    check(one("StandardError") == "journal", "standard error on the journal")
    check(("Install", "WantedBy") in s, "an [Install] section")

    tool = shutil.which("systemd-analyze")
    if tool is None:
        print("SKIP: systemd-analyze is not installed; the unit's settings were checked, not verified")
        return 77
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "kestrun-agent.service")
        with open(copy, "w") as f:
            f.write(text.replace("ExecStart=" + exec_start[0], "ExecStart=" + agent, 1))
        r = subprocess.run([tool, "verify", "--man=no", copy], capture_output=True, text=True, timeout=60)
        out = (r.stdout + r.stderr).strip()
        # Only what concerns this unit counts (the host's own units may warn).
        ours = [l for l in out.splitlines() if "kestrun-agent.service" in l]
        check(r.returncode == 0 and not ours, "systemd-analyze verify: %s" % (out or r.returncode))
    return 0


def verify(text, name, binary, built):
    """systemd-analyze verify on a copy of the unit that runs the built program."""
    tool = shutil.which("systemd-analyze")
    if tool is None:
        print("SKIP: systemd-analyze is not installed; the unit's settings were checked, not verified")
        return 77
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, name)
        with open(copy, "w") as f:
            f.write(text.replace("ExecStart=" + binary, "ExecStart=" + built, 1))
        r = subprocess.run([tool, "verify", "--man=no", copy], capture_output=True, text=True, timeout=60)
        out = (r.stdout + r.stderr).strip()
        ours = [l for l in out.splitlines() if name in l]
        check(r.returncode == 0 and not ours, "systemd-analyze verify: %s" % (out or r.returncode))
    return 0


def check_relay_unit(path, relay):
    with open(path) as f:
        text = f.read()
    s = unit_settings(text)
    one = lambda key: (s.get(("Service", key)) or [""])[-1]
    exec_start = one("ExecStart").split()
    check(exec_start and os.path.basename(exec_start[0]) == "kestrun-relay", "ExecStart runs kestrun-relay")
    flags = exec_start[1:]
    for flag in ("-listen", "-metrics", "-drain"):
        check(flag in flags and flags.index(flag) + 1 < len(flags), "ExecStart gives %s a value" % flag)
    check(one("DynamicUser") == "yes" or one("User") not in ("", "root"), "runs without root")
    check(one("NoNewPrivileges") == "yes", "NoNewPrivileges=yes")
    check(("Service", "CapabilityBoundingSet") in s and one("CapabilityBoundingSet") == "", "no capabilities")
    check(one("ProtectSystem") == "strict", "ProtectSystem=strict")
    check(one("Restart") == "on-failure", "Restart=on-failure")
    check(one("KillSignal") in ("", "SIGTERM"), "stopped by SIGTERM, which drains")
    drain = flags[flags.index("-drain") + 1] if "-drain" in flags and flags.index("-drain") + 1 < len(flags) else "0"
    check(one("TimeoutStopSec") != "" and seconds(one("TimeoutStopSec")) > seconds(drain),
          "TimeoutStopSec leaves the drain time")
    check(one("LimitNOFILE").isdigit() and int(one("LimitNOFILE")) >= 65536, "LimitNOFILE for many connections")
    check(("Install", "WantedBy") in s, "an [Install] section")
    return verify(text, "kestrun-relay.service", exec_start[0] if exec_start else "", relay)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "plist":
        rc = check_plist(sys.argv[2]) or 0
    elif len(sys.argv) == 4 and sys.argv[1] == "unit":
        rc = check_unit(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "relay-unit":
        rc = check_relay_unit(sys.argv[2], sys.argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    if rc == 0:
        print("ok")
    return rc


if __name__ == "__main__":
    sys.exit(main())
