#!/usr/bin/python3
"""The guide's backup recipe, taken from docs/operating.md as an operator copies it, run with
`sh` (it sets -e, as a cron job would) on state directories with and without the optional
files: it must succeed whichever optional files are missing, copy every file that exists
byte for byte with its mode, copy no temporary file, and copy the accounts file last.

  backup_recipe_test.py --source DIR
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The files of the recipe's main loop, besides accounts.txt; the token stores' snapshots and
# journals are copied as pairs before it.
OPTIONAL = ["friends.txt", "bans.txt", "user-ids.txt", "recovery-codes.txt", "push-subscriptions.txt", "vapid-key.txt"]
TOKEN_FILES = ["login-tokens.txt", "login-tokens.journal", "web-sessions.txt", "web-sessions.journal"]


def recipe(source):
    guide = open(os.path.join(source, "docs", "operating.md"), encoding="utf-8").read()
    start = guide.index("**Backing up while the server runs**")
    block = re.search(r"```\n(.*?)```", guide[start:], re.S)
    return block.group(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    script = recipe(parser.parse_args().source)
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)
        return condition

    if not expect("state=/var/lib/valdrome-server\n" in script and "backups=/var/backups/valdrome-server\n" in script,
                  "the recipe names the state and backup directories once each, at the top"):
        return 1
    loop = re.search(r"^for f in (.*); do$", script, re.M)
    names = loop.group(1).split() if loop else []
    expect(sorted(names) == sorted(OPTIONAL + ["accounts.txt"]) and names[-1] == "accounts.txt",
           f"the recipe copies every state file, the accounts file last ({names})")
    expect(re.search(r"^for s in login-tokens web-sessions; do$", script, re.M) is not None,
           "the recipe copies both token stores' snapshots and journals as pairs")

    cases = {
        "a server that only ever had accounts": ["accounts.txt"],
        "a server without the website": ["accounts.txt", "login-tokens.txt", "friends.txt"],
        "a journal before its first snapshot": ["accounts.txt", "login-tokens.journal", "user-ids.txt"],
        "a website where nobody turned on notifications": ["accounts.txt", "login-tokens.txt", "friends.txt",
                                                          "web-sessions.txt", "recovery-codes.txt", "vapid-key.txt"],
        "every file": ["accounts.txt"] + OPTIONAL + TOKEN_FILES,
    }
    for what, present in cases.items():
        work = tempfile.mkdtemp(prefix="valdrome-backup-test-")
        try:
            state, backups = os.path.join(work, "state"), os.path.join(work, "backups")
            os.makedirs(state, mode=0o700)
            for name in present + ["accounts.tmp"]:
                with open(os.path.join(state, name), "w") as file:
                    file.write(f"contents of {name}\n")
                os.chmod(os.path.join(state, name), 0o600)
            here = script.replace("state=/var/lib/valdrome-server\n", f"state={state}\n")
            here = here.replace("backups=/var/backups/valdrome-server\n", f"backups={backups}\n")
            ran = subprocess.run(["sh", "-c", here], capture_output=True, text=True, timeout=30)
            copies = os.listdir(backups) if os.path.isdir(backups) else []
            if not expect(ran.returncode == 0 and len(copies) == 1,
                          f"{what}: the recipe succeeds and makes one backup (status {ran.returncode} {ran.stderr})"):
                continue
            made = os.path.join(backups, copies[0])
            expect(os.stat(made).st_mode & 0o777 == 0o700, f"{what}: the backup directory is 0700")
            expect(sorted(os.listdir(made)) == sorted(present), f"{what}: exactly the files present are copied")
            for name in present:
                copied = os.path.join(made, name)
                same = open(copied).read() == f"contents of {name}\n" and os.stat(copied).st_mode & 0o777 == 0o600
                expect(same, f"{what}: {name} is copied whole, still 0600")
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
