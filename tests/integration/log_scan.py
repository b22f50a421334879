#!/usr/bin/env python3
"""The scan of the logs the test suite's programs wrote.

Usage: log_scan.py clear DIR   empties DIR (the suite's first test)
       log_scan.py scan DIR    checks every log in DIR (its last test)

tests/integration/support/process.cpp keeps, for every run of kestrun-agent
or kestrun-relay, NAME.args (its arguments and environment changes),
NAME.out and NAME.err. The secrets a test gave its programs are read from
those: the value of every flag or environment variable whose name speaks
of a token, a secret, a password or a credential, the password of every URL
with one, and the secret of every pairing invite any program printed. None
may show in a log line or an error text (standard error), and no relay
token, password or key material in standard output either; the invites a
program prints for its user on standard output are its work, not a log.
"""
import base64
import os
import re
import shutil
import sys
import urllib.parse

SECRET_NAME = re.compile(r"token|secret|passw|credential", re.I)
FLAG = re.compile(r"^--?([A-Za-z][\w-]*)(?:=(.*))?$", re.S)
USERINFO = re.compile(r"[a-z][a-z0-9+.-]*://([^/@\s:]*):([^/@\s]+)@", re.I)
INVITE = re.compile(r"kestrun-pair:1\?[^\s\"'<>]*")
KEY_MARKERS = ("PRIVATE KEY", "-----BEGIN")
# Shorter values (a test's "-token a") would match ordinary text.
MIN_SECRET = 8


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def url_passwords(text):
    out = set()
    for m in USERINFO.finditer(text):
        out.add(urllib.parse.unquote(m.group(2)))
        out.add(m.group(2))
    return out


def invite_secrets(text):
    out = set()
    for uri in INVITE.findall(text):
        query = uri.split("?", 1)[1]
        for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True):
            if key != "s" or not value:
                continue
            out.add(value)
            try:
                raw = base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))
            except ValueError:
                continue
            out.add(base64.b64encode(raw).decode())
            out.add(base64.b64encode(raw).decode().rstrip("="))
            out.add(raw.hex())
    return out


def given_secrets(lines):
    """Flag and environment values that are secrets, from an .args file."""
    out = set()
    args = [l[4:] for l in lines if l.startswith("arg ")]
    env = [l[4:] for l in lines if l.startswith("env ")]
    for i, a in enumerate(args):
        out |= url_passwords(a)
        m = FLAG.match(a)
        if not m or not SECRET_NAME.search(m.group(1)):
            continue
        if m.group(2) is not None:
            out.add(m.group(2))
        elif i + 1 < len(args):
            out.add(args[i + 1])
    for e in env:
        name, _, value = e.partition("=")
        out |= url_passwords(value)
        if SECRET_NAME.search(name):
            out.add(value)
    return out


def scan(d):
    runs = sorted({f.rsplit(".", 1)[0] for f in os.listdir(d) if f.endswith(".args")})
    given, invites = set(), set()
    for r in runs:
        given |= given_secrets(read(os.path.join(d, r + ".args")).splitlines())
        for ext in (".out", ".err"):
            p = os.path.join(d, r + ext)
            if os.path.exists(p):
                invites |= invite_secrets(read(p))
    given = {s for s in given if len(s) >= MIN_SECRET}
    invites = {s for s in invites if len(s) >= MIN_SECRET}
    found = []
    lines = 0
    for r in runs:
        for ext, secrets in ((".err", given | invites), (".out", given)):
            p = os.path.join(d, r + ext)
            if not os.path.exists(p):
                continue
            for n, line in enumerate(read(p).splitlines(), 1):
                lines += 1
                for s in secrets:
                    if s in line:
                        kind = "invite secret" if s in invites else "given secret"
                        shown = line.replace(s, "<" + kind + ">")
                        found.append(f"{r}{ext}:{n}: {kind} {s[:4]}…: {shown[:200]}")
                for marker in KEY_MARKERS:
                    if marker in line:
                        found.append(f"{r}{ext}:{n}: key material ({marker}): {line[:200]}")
    print(f"log scan: {len(runs)} program runs, {lines} lines, {len(given)} given secrets, "
          f"{len(invites)} invite secrets, {len(found)} leaks")
    for f in found[:50]:
        print(f)
    return 1 if found else 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("clear", "scan"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    d = sys.argv[2]
    if sys.argv[1] == "clear":
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return 0
    if not os.path.isdir(d):
        print(f"log scan: no directory {d}", file=sys.stderr)
        return 1
    return scan(d)


if __name__ == "__main__":
    sys.exit(main())
