#!/usr/bin/python3
"""The Debian package as an operator gets it: scripts/package builds it from the build
directory, lintian finds no error in it (its warnings are printed), and unpacked into a
throw-away root it holds what the package promises: both programs, which run; both manual
pages, which man formats without a warning; the units, which systemd-analyze verifies (where
it is present) with the programs and the defaults file in that root; /etc/default as a
conffile with the options the unit passes; the system user and the 0700 state directory;
the guide, the changelog, a machine-readable copyright file; dependencies computed from the
libraries the programs link. Skipped (77) without debhelper, lintian or man.

  debian_package_test.py --source DIR --build DIR
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
UNITS = ["valdrome-server.service", "valdrome-check.service", "valdrome-check.timer"]
PAGES = ["usr/share/man/man8/valdrome-server.8.gz", "usr/share/man/man1/valdrome-check.1.gz"]


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            self.failures.append(what)
        return condition


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=240, **kwargs)


def deb_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field]).stdout.strip()


def check_lintian(checks, deb):
    linted = run(["lintian", "--display-info", "--fail-on", "error", deb])
    tags = [line for line in linted.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    for line in tags:
        print("  lintian:", line)
    errors = [line for line in tags if line.startswith("E: ")]
    checks.expect(linted.returncode == 0 and not errors,
                  f"lintian reports no error ({len(tags)} tags: "
                  f"{sum(t.startswith('W: ') for t in tags)} warnings)\n{linted.stderr}")


def check_control(checks, deb, version):
    checks.expect(deb_field(deb, "Package") == "valdrome-server", "the package is valdrome-server")
    checks.expect(deb_field(deb, "Version") == version, f"its version is the build's, {version}")
    depends = deb_field(deb, "Depends")
    checks.expect(all(lib in depends for lib in ("libssl3", "libcurl4", "libargon2-1", "libfmt9", "libc6")),
                  f"its dependencies are the libraries it links, as dpkg-shlibdeps found them: {depends}")
    checks.expect("-dev" not in depends and "nginx" not in depends and "chromium" not in depends,
                  "it depends on no development package and no test tool")
    control = tempfile.mkdtemp(prefix="valdrome-deb-control-")
    try:
        run(["dpkg-deb", "-e", deb, control])
        conffiles = open(os.path.join(control, "conffiles")).read().split()
        checks.expect(conffiles == ["/etc/default/valdrome-server"],
                      f"/etc/default/valdrome-server is its one conffile ({conffiles})")
        postinst = open(os.path.join(control, "postinst")).read()
        checks.expect(postinst.find("systemd-sysusers") < postinst.find("systemd-tmpfiles") and
                      "systemd-sysusers" in postinst,
                      "postinst makes the user (sysusers) before the state directory (tmpfiles)")
        checks.expect("enable" not in re.sub(r"was-enabled|deb-systemd-helper enable", "", postinst) and
                      "deb-systemd-invoke start" not in postinst,
                      "installing enables and starts nothing: the server needs its settings first")
    finally:
        shutil.rmtree(control, ignore_errors=True)


def check_files(checks, root):
    def exists(path):
        return os.path.exists(os.path.join(root, path))

    for path in ["usr/bin/valdrome-server", "usr/bin/valdrome-check", "etc/default/valdrome-server",
                 "usr/share/doc/valdrome-server/operating.md", "usr/share/doc/valdrome-server/CHANGELOG.md",
                 "usr/share/doc/valdrome-server/changelog.gz", "usr/share/doc/valdrome-server/copyright",
                 "usr/lib/sysusers.d/valdrome-server.conf", "usr/lib/tmpfiles.d/valdrome-server.conf"] + \
            [f"lib/systemd/system/{unit}" for unit in UNITS] + PAGES:
        checks.expect(exists(path), f"/{path} is in the package")
    sysusers = open(os.path.join(root, "usr/lib/sysusers.d/valdrome-server.conf")).read()
    checks.expect(re.search(r"^u valdrome - \S.* /var/lib/valdrome-server$", sysusers, re.M),
                  "sysusers.d makes the system user valdrome (and its group), at home in the state directory")
    tmpfiles = open(os.path.join(root, "usr/lib/tmpfiles.d/valdrome-server.conf")).read()
    checks.expect(re.search(r"^d /var/lib/valdrome-server 0700 valdrome valdrome -$", tmpfiles, re.M),
                  "tmpfiles.d makes /var/lib/valdrome-server, 0700, the user's")
    copyright_text = open(os.path.join(root, "usr/share/doc/valdrome-server/copyright")).read()
    checks.expect(copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
                  and "License: AGPL-3+" in copyright_text and "GNU AFFERO GENERAL PUBLIC LICENSE" in copyright_text,
                  "the copyright file is machine-readable and holds the licence's text")
    unit = open(os.path.join(root, "lib/systemd/system/valdrome-server.service")).read()
    checks.expect("EnvironmentFile=/etc/default/valdrome-server\n" in unit and
                  "ExecStart=/usr/bin/valdrome-server serve $VALDROME_SERVER_OPTIONS\n" in unit and
                  "/usr/local" not in unit and "StateDirectoryMode=0700" in unit and "User=valdrome" in unit,
                  "the server's unit runs /usr/bin/valdrome-server with the options of /etc/default, as valdrome")
    check_unit = open(os.path.join(root, "lib/systemd/system/valdrome-check.service")).read()
    checks.expect("${VALDROME_CHECK_ARGS}" in check_unit and "/usr/bin/valdrome-check" in check_unit
                  and "/usr/local" not in check_unit, "the check's unit runs /usr/bin/valdrome-check with its arguments from /etc/default")
    defaults = open(os.path.join(root, "etc/default/valdrome-server")).read()
    set_lines = [line for line in defaults.splitlines() if line and not line.startswith("#")]
    checks.expect(set_lines == ['VALDROME_SERVER_OPTIONS="--accounts /var/lib/valdrome-server/accounts.txt"',
                                'VALDROME_CHECK_ARGS="127.0.0.1 --account Monitor --timeout 10"'],
                  f"/etc/default sets the unit's two variables and nothing else: {set_lines}")
    comments = "\n".join(line for line in defaults.splitlines() if line.startswith("#"))
    for setting in ("--bind", "--public-address", "--tls-cert", "--tls-key", "--web-origin"):
        checks.expect(re.search(rf"^#\s+(\S+ \S+ )?{setting} ", comments, re.M),
                      f"/etc/default explains {setting} in a comment")


def check_user_and_state(checks, root):
    """What postinst runs, systemd-sysusers and systemd-tmpfiles, on the package's own files in
    the throw-away root (which gets a passwd and group file holding root alone)."""
    sysusers, tmpfiles = shutil.which("systemd-sysusers"), shutil.which("systemd-tmpfiles")
    if not sysusers or not tmpfiles or os.geteuid() != 0:
        print("note: no systemd-sysusers or systemd-tmpfiles, or not root: the user and directory were not made")
        return
    etc = os.path.join(root, "etc")
    for name, line in (("passwd", "root:x:0:0:root:/root:/bin/sh"), ("group", "root:x:0:"),
                       ("shadow", "root:*:1::::::"), ("gshadow", "root:*::")):
        with open(os.path.join(etc, name), "w") as file:
            file.write(line + "\n")
    made = run([sysusers, f"--root={root}", "valdrome-server.conf"])
    users = open(os.path.join(etc, "passwd")).read()
    user = re.search(r"^valdrome:x:(\d+):(\d+):[^:]*:/var/lib/valdrome-server:(\S+)$", users, re.M)
    checks.expect(made.returncode == 0 and user and int(user.group(1)) < 1000 and user.group(3).endswith("nologin"),
                  f"systemd-sysusers makes valdrome a system user without a login {made.stderr.strip()}")
    made = run([tmpfiles, f"--root={root}", "--create", "valdrome-server.conf"])
    state = os.path.join(root, "var/lib/valdrome-server")
    if checks.expect(made.returncode == 0 and os.path.isdir(state), f"systemd-tmpfiles makes the state directory {made.stderr.strip()}"):
        info = os.stat(state)
        checks.expect(info.st_mode & 0o777 == 0o700 and user and info.st_uid == int(user.group(1)),
                      f"the state directory is 0700 and valdrome's (mode {info.st_mode & 0o777:o}, owner {info.st_uid})")


def check_programs(checks, root):
    # Both programs run from the package's root: the server names its version, the check its usage.
    server = run([os.path.join(root, "usr/bin/valdrome-server"), "--version"])
    checks.expect(server.returncode == 0 and server.stdout.startswith("valdrome-server 0.") and not server.stderr,
                  f"the installed valdrome-server --version names its version (status {server.returncode}: "
                  f"{server.stdout}{server.stderr})")
    check = run([os.path.join(root, "usr/bin/valdrome-check"), "--help"])
    checks.expect(check.returncode == 0 and "usage: valdrome-check HOST" in check.stdout,
                  f"the installed valdrome-check --help prints its usage (status {check.returncode})")


def check_pages(checks, root):
    for page in PAGES:
        formatted = run(["man", "--warnings", "-l", os.path.join(root, page)],
                        env=dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80", LANG="C.UTF-8"))
        name = os.path.basename(page).split(".")[0]
        checks.expect(formatted.returncode == 0 and "NAME" in formatted.stdout and name in formatted.stdout
                      and not formatted.stderr.strip(),
                      f"man -l formats {page} without a warning {formatted.stderr.strip()}")


def check_units(checks, root):
    analyze = shutil.which("systemd-analyze")
    if not analyze or not os.path.isdir("/lib/systemd/system"):
        print("note: no systemd-analyze here; the units were not verified")
        return
    # The root gets the system's own units (targets the ours are ordered against) and a shell
    # for the check's ExecStart; the programs, the defaults and the man pages are the package's.
    units_dir = os.path.join(root, "lib/systemd/system")
    for path in glob.glob("/lib/systemd/system/*"):
        target = os.path.join(units_dir, os.path.basename(path))
        if not os.path.lexists(target):
            if os.path.islink(path):
                os.symlink(os.readlink(path), target)
            elif os.path.isfile(path):
                shutil.copy2(path, target)
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    shutil.copy2(os.path.realpath("/bin/sh"), os.path.join(root, "bin/sh"))
    verified = run([analyze, "verify", f"--root={root}"] + [f"lib/systemd/system/{unit}" for unit in UNITS],
                   cwd=root, env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
    said = (verified.stdout + verified.stderr).strip()
    checks.expect(verified.returncode == 0 and not said, f"systemd-analyze verify passes the units {said}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    for tool in ("dh", "lintian", "man", "dpkg-deb"):
        if not shutil.which(tool):
            print(f"skipped: no {tool} here (scripts/install-deps --test installs it)")
            return SKIP

    checks = Checks()
    out = os.path.join(args.build, "package-test")
    shutil.rmtree(out, ignore_errors=True)
    built = run([os.path.join(args.source, "scripts", "package"), args.build, "--out", out])
    if not checks.expect(built.returncode == 0, f"scripts/package builds the package\n{built.stdout}{built.stderr}"):
        return 1
    deb = built.stdout.strip().splitlines()[-1]
    version = open(os.path.join(args.build, "version.txt")).read().strip()
    checks.expect(os.path.basename(deb) == f"valdrome-server_{version}_amd64.deb",
                  f"it is written as valdrome-server_{version}_amd64.deb ({deb})")

    check_lintian(checks, deb)
    check_control(checks, deb, version)
    root = tempfile.mkdtemp(prefix="valdrome-deb-root-")
    try:
        unpacked = run(["dpkg-deb", "-x", deb, root])
        if checks.expect(unpacked.returncode == 0, f"dpkg-deb -x unpacks it {unpacked.stderr}"):
            check_files(checks, root)
            check_user_and_state(checks, root)
            check_programs(checks, root)
            check_pages(checks, root)
            check_units(checks, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(checks.failures)} failed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
