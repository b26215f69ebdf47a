#!/usr/bin/python3
"""scripts/demo --bind on another address of the machine: what it prints must work as printed.
The website's link and origin name the bound address (the certificate holds it), the redirect
link leads there, and the curl line and the valdrome-check line, run exactly as printed from
where the demo was started, reach the server. Runs in a network namespace of its own, like
demo_comes_up.py (77, skipped, where none can be made).

  demo_follows_bind.py --source DIR --build DIR
"""

import argparse
import http.client
import os
import re
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo_comes_up import Output, enter_namespace  # noqa: E402

BIND = "127.0.0.2"
HTTP_PORT = 8081


def get(url, ca=None):
    match = re.match(r"^(https?)://([^/:]+):(\d+)(/.*)$", url)
    scheme, host, port, path = match.group(1), match.group(2), int(match.group(3)), match.group(4)
    if scheme == "https":
        connection = http.client.HTTPSConnection(host, port, context=ssl.create_default_context(cafile=ca), timeout=10)
    else:
        connection = http.client.HTTPConnection(host, port, timeout=10)
    connection.request("GET", path)
    response = connection.getresponse()
    response.read()
    connection.close()
    return response


def run(source, build):
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)
        return condition

    work = tempfile.mkdtemp(prefix="valdrome-demo-bind-")
    demo = subprocess.Popen([os.path.join(source, "scripts", "demo"), "--state", "demo-state", "--build", build,
                             "--bind", BIND, "--http-port", str(HTTP_PORT)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=work,
                            start_new_session=True)
    out = Output(demo.stdout)
    try:
        if not expect(out.wait_for(r"^A game client of your own", 90), "the demo printed what to open"):
            return failures, out.text
        website = out.wait_for(r"^Website +(https://\S+)/ +\(and (http://\S+), which redirects there\)", 1)
        curl = out.wait_for(r"^ +(curl --cacert \S+ \S+)$", 1)
        check = out.wait_for(r"^ +printf '%s\\n' '(\S+)' \| (\S+ .* --account DemoRival)$", 1)
        if not expect(website and curl and check, "the website's links, the curl line and the check line are printed"):
            return failures, out.text
        origin, redirect = website.group(1), website.group(2)
        ca = os.path.join(work, "demo-state", "ca.pem")
        expect(origin == f"https://{BIND}:8443", f"the website's origin follows --bind ({origin})")

        page = get(origin + "/", ca)
        expect(page.status == 200, f"{origin}/ answers 200 with the demo's certificate (got {page.status})")
        moved = get(redirect + "friends")
        expect(moved.status == 301 and moved.getheader("location") == origin + "/friends",
               f"{redirect} redirects to the website (got {moved.status} {moved.getheader('location')})")

        curled = subprocess.run(shlex.split(curl.group(1)) + ["--silent", "--show-error", "--max-time", "10"],
                                cwd=work, capture_output=True, text=True, timeout=30)
        expect(curled.returncode == 0 and "</html>" in curled.stdout,
               f"the printed curl line fetches the home page: {curl.group(1)} {curled.stderr.strip()}")
        checked = subprocess.run(shlex.split(check.group(2)) + ["--timeout", "10"], input=check.group(1) + "\n",
                                 cwd=work, capture_output=True, text=True, timeout=120)
        expect(checked.returncode == 0 and "every step passed" in checked.stdout,
               f"the printed valdrome-check line plays a whole visit:\n{checked.stdout}{checked.stderr}")
    finally:
        if demo.poll() is None:
            demo.send_signal(signal.SIGTERM)
        try:
            status = demo.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            status = demo.wait()
    expect(status == 0, f"the demo stops with status 0 (got {status})")
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return failures, out.text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    if not shutil.which("curl"):
        print("skipped: no curl here (scripts/install-deps installs it)")
        return 77
    outer = enter_namespace()
    if outer is not None:
        return outer
    failures, text = run(os.path.abspath(args.source), os.path.abspath(args.build))
    if failures:
        print("--- the demo's output\n" + text)
        return 1
    print("0 failed: what the demo printed for --bind works as printed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
