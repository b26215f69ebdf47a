#!/usr/bin/python3
"""The Debian package's units, made from the hand-installed ones in packaging/systemd: the
programs in /usr/bin, the server's options and the check's arguments read from
/etc/default/valdrome-server (EnvironmentFile=), the manual page as documentation. Everything
else (hardening, limits, restarts, the unit's type) stays as packaging/systemd has it, so a
change there reaches the package too.

  package_units.py SOURCE_DIR OUT_DIR
"""

import pathlib
import re
import sys

DEFAULTS = "/etc/default/valdrome-server"

SERVER_HEADER = """\
# valdrome-server as a system service, from the Debian package: its own user (valdrome), its
# state in /var/lib/valdrome-server, ports 443 and 80 without root, restarted when it fails,
# its output in the journal. Its options are VALDROME_SERVER_OPTIONS in
# /etc/default/valdrome-server; once they are set:
#
#   systemctl enable --now valdrome-server
#   journalctl -u valdrome-server -f
#
# /usr/share/doc/valdrome-server/operating.md explains every line.
"""

CHECK_NOTE = """\
# From the Debian package: the arguments are VALDROME_CHECK_ARGS in /etc/default/valdrome-server.
"""


class UnitError(Exception):
    pass


def drop_leading_comments(text):
    """The unit from its first section on: the hand-install notes above it do not apply."""
    start = text.find("[Unit]")
    if start < 0:
        raise UnitError("no [Unit] section")
    return text[start:]


def replace_exec_start(text, replacement):
    """Replaces the one ExecStart= (with its continuation lines) by `replacement`."""
    lines = text.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.startswith("ExecStart=")]
    if len(starts) != 1:
        raise UnitError(f"expected one ExecStart=, found {len(starts)}")
    end = starts[0]
    while lines[end].rstrip("\n").endswith("\\"):
        end += 1
    return "".join(lines[: starts[0]]) + replacement + "".join(lines[end + 1 :])


def server_unit(text):
    text = SERVER_HEADER + drop_leading_comments(text)
    text = re.sub(r"^Documentation=.*$", "Documentation=man:valdrome-server(8) "
                  "file:/usr/share/doc/valdrome-server/operating.md", text, count=1, flags=re.M)
    text = replace_exec_start(text, f"EnvironmentFile={DEFAULTS}\n"
                              "ExecStart=/usr/bin/valdrome-server serve $VALDROME_SERVER_OPTIONS\n")
    return text.replace("/usr/local/bin/", "/usr/bin/")


def check_unit(text):
    start = text.find("[Unit]")
    if start < 0:
        raise UnitError("no [Unit] section")
    text = text[:start] + CHECK_NOTE + text[start:]
    text = re.sub(r"^(Description=.*\n)", r"\1Documentation=man:valdrome-check(1)\n", text, count=1, flags=re.M)
    exec_start = re.search(r"^ExecStart=.*valdrome-check (.*?) <", text, flags=re.M)
    if not exec_start:
        raise UnitError("no ExecStart= running valdrome-check with its password on standard input")
    line = exec_start.group(0).replace(exec_start.group(1), "${VALDROME_CHECK_ARGS}")
    text = text.replace(exec_start.group(0), f"EnvironmentFile={DEFAULTS}\n{line}")
    return text.replace("/usr/local/bin/", "/usr/bin/")


def main(source, out):
    source, out = pathlib.Path(source), pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    made = {
        "valdrome-server.service": server_unit,
        "valdrome-check.service": check_unit,
        "valdrome-check.timer": lambda text: text,
    }
    for name, make in made.items():
        try:
            (out / name).write_text(make((source / name).read_text()))
        except (OSError, UnitError) as error:
            print(f"package_units: {source / name}: {error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
