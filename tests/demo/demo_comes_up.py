#!/usr/bin/python3
"""scripts/demo as a new user runs it: it must come up with the website on https://localhost:8443
(certificate verified against the demo's authority), the redirect on port 8080, the tunnel that
valdrome-check plays a whole visit through with the second demo account, and, when the server
sends notifications, the push for the first demo account printed by the push sink. Then SIGTERM
(what Ctrl-C does to the demo's shell) must stop every process and free the ports.

The demo uses its fixed ports on 127.0.0.1, so the test runs in a network namespace of its own
(it re-runs itself under `unshare -n`); it exits 77 (skipped) where no namespace can be made.

  demo_comes_up.py --source DIR --build DIR
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
INSIDE = "VALDROME_DEMO_TEST_NAMESPACE"


def enter_namespace():
    """Runs this script again inside a new network namespace with loopback up."""
    if os.environ.get(INSIDE):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return None
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: cannot make a network namespace:", probe.stderr.decode().strip())
        return SKIP
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(["unshare", "-n", sys.executable] + sys.argv, env=env).returncode


class Output:
    """The demo's output, collected by a thread, waited on line by line."""

    def __init__(self, stream):
        self.text = ""
        self.lock = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in iter(stream.readline, ""):
            with self.lock:
                self.text += line
                self.lock.notify_all()

    def wait_for(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                found = re.search(pattern, self.text, re.MULTILINE)
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)


def https_get(ca, path):
    context = ssl.create_default_context(cafile=ca)
    connection = http.client.HTTPSConnection("localhost", 8443, context=context, timeout=10)
    connection.request("GET", path)
    response = connection.getresponse()
    response.read()
    connection.close()
    return response


def http_get(path):
    connection = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
    connection.request("GET", path, headers={"host": "localhost:8080"})
    response = connection.getresponse()
    response.read()
    connection.close()
    return response


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def run(source, build):
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)
            print("FAILED:", what)
        return condition

    work = tempfile.mkdtemp(prefix="valdrome-demo-test-")
    state = os.path.join(work, "demo-state")
    demo = subprocess.Popen([os.path.join(source, "scripts", "demo"), "--state", state, "--build", build],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=work,
                            start_new_session=True)
    out = Output(demo.stdout)
    try:
        ready = out.wait_for(r"^A game client of your own", 90)
        if not expect(ready, "the demo printed what to open"):
            return failures, out.text
        found = out.wait_for(r"^ *DemoRival +password (\S+) ", 1)
        password = found.group(1) if found else ""
        ca = os.path.join(state, "ca.pem")

        page = https_get(ca, "/")
        expect(page.status == 200, f"https://localhost:8443/ answers 200 (got {page.status})")
        expect(page.getheader("strict-transport-security"), "the website sends its security headers")
        moved = http_get("/friends?m=x")
        expect(moved.status == 301 and moved.getheader("location") == "https://localhost:8443/friends?m=x",
               f"port 8080 redirects to the website (got {moved.status} {moved.getheader('location')})")

        check = subprocess.run([os.path.join(build, "valdrome-check"), "localhost", "--tls", "--ca", ca,
                                "--account", "DemoRival", "--timeout", "10"],
                               input=password + "\n", capture_output=True, text=True, timeout=120)
        expect(check.returncode == 0 and "every step passed" in check.stdout,
               "valdrome-check plays a whole visit through the tunnel:\n" + check.stdout + check.stderr)

        # The add-account line the demo prints works while the demo's server runs, and the
        # account stays after the server's next save.
        server = os.path.join(build, "valdrome-server")
        accounts = os.path.join(state, "accounts.txt")
        added = subprocess.run([server, "add-account", "DemoThird", "--accounts", accounts],
                               input="demo-third-pass\n", capture_output=True, text=True, timeout=30)
        expect(added.returncode == 0 and "by the running server" in added.stdout,
               "the printed add-account line goes through the running server:\n" + added.stdout + added.stderr)
        listed = subprocess.run([server, "admin", "--accounts", accounts, "--json", "status"],
                                capture_output=True, text=True, timeout=30)
        expect(listed.returncode == 0 and '"ok":true' in listed.stdout,
               "the printed admin status answers:\n" + listed.stdout + listed.stderr)
        banned = subprocess.run([server, "admin", "--accounts", accounts, "ban", "DemoThird", "--for", "1h"],
                                capture_output=True, text=True, timeout=30)
        expect(banned.returncode == 0, "the printed ban works:\n" + banned.stdout + banned.stderr)
        with open(accounts) as file:
            expect(re.search(r"^DemoThird \d+ ", file.read(), re.MULTILINE), "DemoThird is in the accounts file")

        if "push subscriptions loaded" in out.text:
            arrived = out.wait_for(r"^\[sink\] POST /demo-browser/DemoRacer: .* with a VAPID signature", 30)
            expect(arrived, "the push for DemoRacer reached the sink when DemoRival signed in")
            if arrived and "not opened" not in out.text:
                expect(out.wait_for(r"^\[sink\]   title 'DemoRival is playing Cindral Valdrome'", 5),
                       "the sink opened the push and it names DemoRival")
        else:
            print("note: this server does not send notifications yet; the push sink was not checked")
    finally:
        if demo.poll() is None:
            demo.send_signal(signal.SIGTERM)
        try:
            status = demo.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            status = demo.wait()
            failures.append("the demo did not stop within 30 s of SIGTERM")
    expect(status == 0, f"the demo stops with status 0 (got {status})")
    expect(out.wait_for(r"^demo: stopping$", 5), "the demo says it is stopping")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not all(port_free(p) for p in (8443, 8080, 21841)):
        time.sleep(0.1)
    expect(all(port_free(p) for p in (8443, 8080, 21841)), "every port is free after the demo stopped")
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return failures, out.text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    outer = enter_namespace()
    if outer is not None:
        return outer
    failures, text = run(os.path.abspath(args.source), os.path.abspath(args.build))
    if failures:
        print("--- the demo's output\n" + text)
        return 1
    print("the demo came up, served, and stopped cleanly")
    return 0


if __name__ == "__main__":
    sys.exit(main())
