#!/usr/bin/python3
"""The manual pages against the programs' own usage texts: every command and option that a
usage text names is documented in the page as an item (in bold, as scdoc writes *--option*),
and every option the page documents is one the program knows. So a new option without its
documentation, or a page that still describes a removed one, fails here.

  man_pages_cover_usage.py --server BIN --check BIN --pages DIR
"""

import argparse
import os
import re
import subprocess
import sys

OPTION = re.compile(r"--[a-z][a-z0-9-]*")
BOLD_OPTION = re.compile(r"\*(--[a-z][a-z0-9-]*)\*")


def usage_of(binary, *arguments):
    """What the program prints when run without arguments (its usage text), or with the
    arguments that ask for a command's own usage."""
    ran = subprocess.run([binary, *arguments], capture_output=True, text=True, timeout=30)
    text = ran.stdout + ran.stderr
    if "usage" not in text:
        raise SystemExit(f"{binary} printed no usage text:\n{text}")
    return text


def server_commands(usage):
    return set(re.findall(r"^\s*valdrome-server ([a-z][a-z-]*)", usage, flags=re.M))


def compare(page_path, usage, commands):
    page = open(page_path, encoding="utf-8").read()
    problems = []
    named = set(OPTION.findall(usage))
    documented = set(BOLD_OPTION.findall(page))
    for option in sorted(named - documented):
        problems.append(f"{os.path.basename(page_path)}: {option} is in the usage text but not documented (*{option}*)")
    for option in sorted(documented - named):
        problems.append(f"{os.path.basename(page_path)}: documents {option}, which the usage text does not name")
    for command in sorted(commands):
        if f"*{command}*" not in page:
            problems.append(f"{os.path.basename(page_path)}: the command {command} is not documented (*{command}*)")
    return problems, len(named)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--check", required=True)
    parser.add_argument("--pages", required=True)
    args = parser.parse_args()

    # The admin commands have a usage of their own, which the server's page documents too.
    server_usage = usage_of(args.server) + usage_of(args.server, "admin", "help")
    check_usage = usage_of(args.check)
    commands = server_commands(server_usage)
    if not {"serve", "add-account", "capture"} <= commands:
        print(f"FAILED: the server's usage text names the commands {sorted(commands)}")
        return 1
    problems = []
    counted = 0
    for page, usage, page_commands in (("valdrome-server.8.scd", server_usage, commands),
                                       ("valdrome-check.1.scd", check_usage, set())):
        found, options = compare(os.path.join(args.pages, page), usage, page_commands)
        problems += found
        counted += options
    for problem in problems:
        print("FAILED:", problem)
    print(f"{counted} options and {len(commands)} commands checked: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
