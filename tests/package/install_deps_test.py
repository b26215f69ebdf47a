#!/usr/bin/python3
"""scripts/install-deps as a production host and as a test machine see it: without options
it brings what building and running need and none of the test tools (a browser, nginx, whose
Debian service takes port 80, testssl.sh, wrk, clang, lintian); --test brings them all. The
README still opens with its two commands, the second with --test, and .ci/run runs that one.
Reads the lists the script prints with --list; installs nothing.

  install_deps_test.py --source DIR
"""

import argparse
import os
import subprocess
import sys

TEST_TOOLS = {"nginx", "chromium", "chromium-driver", "python3-selenium", "testssl.sh", "wrk", "clang",
              "clang-16", "libclang-rt-16-dev", "lintian", "man-db", "python3-cryptography", "nodejs", "argon2"}
BUILD_AND_RUN = {"g++", "cmake", "ninja-build", "libssl-dev", "libargon2-dev", "libb2-dev", "libcurl4-openssl-dev",
                 "libfmt-dev", "node-llhttp", "zlib1g-dev", "libgtest-dev", "libbenchmark-dev", "openssl", "python3"}
PACKAGING = {"debhelper", "scdoc", "dpkg-dev"}


def listed(source, *options):
    ran = subprocess.run([os.path.join(source, "scripts", "install-deps"), "--list", *options],
                         capture_output=True, text=True, timeout=30)
    if ran.returncode != 0:
        raise SystemExit(f"install-deps --list {' '.join(options)} failed: {ran.stderr}")
    return set(ran.stdout.split())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    source = parser.parse_args().source
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    base, package, test = listed(source), listed(source, "--package"), listed(source, "--test")
    expect(not base & TEST_TOOLS, f"install-deps alone installs no test tool (found {sorted(base & TEST_TOOLS)})")
    expect(not base & PACKAGING, "install-deps alone installs no packaging tool")
    expect(BUILD_AND_RUN <= base, f"install-deps alone has what the build needs (missing {sorted(BUILD_AND_RUN - base)})")
    expect(base | PACKAGING <= package and not package & TEST_TOOLS, "--package adds debhelper and scdoc, no test tool")
    expect(package | TEST_TOOLS <= test, f"--test adds every test tool (missing {sorted(TEST_TOOLS - test)})")

    readme = open(os.path.join(source, "README.md")).read().splitlines()
    expect(readme[:4] == ["```", "scripts/install-deps && scripts/build build && build/valdrome-server serve",
                          "scripts/install-deps --test && scripts/test build", "```"],
           "the README opens with its two commands, the second installing the test tools")
    ci = open(os.path.join(source, ".ci", "run")).read()
    expect("scripts/install-deps --test && scripts/test build" in ci, ".ci/run runs the README's test command")
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
