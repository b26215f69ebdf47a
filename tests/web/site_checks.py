#!/usr/bin/env python3
"""Checks of the running website over real HTTPS, for the whole-program tests: every route for a
visitor and for a logged-in player with its status, headers and cookies; the security headers on
every answer, "Bad request." of both ports included; keep-alive up to the 100th request; the
redirect port's 301 and ACME answers. Also the account steps as commands, for tests that mix
the website with a scripted game client.

Each check prints "FAIL: ..." for every fault and exits with status 1 when there was one."""

import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_client  # noqa: E402
from site_client import Browser, raw_exchange  # noqa: E402

ORIGIN = "https://valdrome.test"
SECURITY = {
    "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; worker-src 'self'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'",
    "strict-transport-security": "max-age=63072000; includeSubDomains",
    "x-content-type-options": "nosniff",
    "x-frame-options": "DENY",
    "referrer-policy": "same-origin",
    "cross-origin-opener-policy": "same-origin",
    "cross-origin-resource-policy": "same-origin",
    "permissions-policy": "camera=(), microphone=(), geolocation=(), payment=(), usb=()",
}
SESSION_COOKIE = re.compile(r"^__Host-session=[0-9a-f]{64}; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=1209600$")
ANON_COOKIE = re.compile(r"^__Host-anon=[0-9a-f]{64}; Path=/; Secure; HttpOnly; SameSite=Strict$")
CLEAR_SESSION = "__Host-session=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0"
CLEAR_ANON = "__Host-anon=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def check_security(answer, label):
    for name, value in SECURITY.items():
        values = answer.all(name)
        check(values == [value], f"{label}: {name} is {values}")


def check_security_headers_of_raw(raw, label):
    head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(": ")
        headers.setdefault(name, []).append(value)
    for name, value in SECURITY.items():
        check(headers.get(name) == [value], f"{label}: {name} is {headers.get(name)}")
    return head, headers


SIGN_IN = "/login?m=sign-in-first"
ACTIONS = ["/friends/add", "/friends/accept", "/friends/remove", "/friends/block", "/friends/unblock",
           "/account/password", "/account/recovery", "/account/everywhere", "/notifications/test",
           "/notifications/forget", "/notifications/settings", "/notifications/subscribe",
           "/notifications/unsubscribe", "/account/delete"]
# What the friends' changes answer a player for a form without a name.
FORM_ANSWERS = {"/friends/add": (303, "/friends?m=bad-name")} | {
    path: (303, "/friends?m=unchanged") for path in ACTIONS[1:5]}
# Method, path, (visitor status, extra), (player status, extra); extra is the location of a 303
# or the allow header of a 405. None as a player status: the page's own answer.
ROUTES = [
    ("GET", "/", (200, None), (200, None)),
    ("HEAD", "/", (200, None), (200, None)),
    ("GET", "/login", (200, None), (303, "/friends")),
    ("GET", "/signup", (200, None), (303, "/friends")),
    ("GET", "/forgot", (200, None), (303, "/account")),
    ("GET", "/logout", (405, "POST"), (405, "POST")),
    ("GET", "/account", (303, SIGN_IN), (200, None)),
    ("GET", "/friends", (303, SIGN_IN), (200, None)),
    ("GET", "/notifications", (303, SIGN_IN), (200, None)),
    ("GET", "/account/data", (303, SIGN_IN), (None, None)),
    ("POST", "/account/data", (403, None), (405, "GET, HEAD")),
    ("GET", "/no-such-page", (404, None), (404, None)),
    ("POST", "/", (405, "GET, HEAD"), (405, "GET, HEAD")),
    ("POST", "/account", (403, None), (405, "GET, HEAD")),
    ("POST", "/friends", (403, None), (405, "GET, HEAD")),
    ("POST", "/notifications", (403, None), (405, "GET, HEAD")),
    ("POST", "/no-such-page", (404, None), (404, None)),
] + [("GET", path, (303, SIGN_IN), (404, None)) for path in ACTIONS] + [
    ("POST", path, (403, None), FORM_ANSWERS.get(
        path, (None, None) if path.startswith(("/account/", "/notifications/")) else (404, None)))
    for path in ACTIONS]


def check_route(browser, method, path, expected, label):
    status, extra = expected
    if method == "POST":
        answer = browser.post(path, [])
    else:
        answer = browser.request(method, path)
    check_security(answer, label)
    if status is None:
        return answer
    check(answer.status == status, f"{label}: status {answer.status}, not {status}")
    if status == 303:
        check(answer.header("location") == extra, f"{label}: location {answer.header('location')}")
        check(answer.body == "", f"{label}: a 303 with a body")
    if status == 405:
        check(answer.header("allow") == extra, f"{label}: allow {answer.header('allow')}")
    if status in (200, 403, 404, 405):
        check(answer.header("content-type") == "text/html; charset=utf-8", f"{label}: content-type")
    check(answer.header("cache-control") == "no-store", f"{label}: cache-control {answer.header('cache-control')}")
    if method == "HEAD":
        check(answer.body == "" and int(answer.header("content-length")) > 0, f"{label}: HEAD body or length")
    return answer


def routes(args):
    visitor = Browser(args.address, args.ca)
    first = visitor.get("/")
    cookies = first.all("set-cookie")
    check(len(cookies) == 1 and ANON_COOKIE.match(cookies[0]), f"first visit cookies {cookies}")
    check(visitor.get("/").all("set-cookie") == [], "the anonymous cookie is set again")
    for method, path, as_visitor, _ in ROUTES:
        check_route(visitor, method, path, as_visitor, f"visitor {method} {path}")

    player = Browser(args.address, args.ca)
    signed = player.sign_up(args.name, args.password)
    cookies = signed.all("set-cookie")
    check(any(SESSION_COOKIE.match(c) for c in cookies), f"sign-up cookies {cookies}")
    check(CLEAR_ANON in cookies, f"sign-up does not clear the anonymous cookie: {cookies}")
    check_security(signed, "sign-up")
    for method, path, _, as_player in ROUTES:
        if path in ("/account/everywhere",):
            continue
        check_route(player, method, path, as_player, f"player {method} {path}")
    home = player.get("/")
    check(f"Welcome back, <b>{args.name}</b>." in home.body, "home does not greet the player")

    # Assets keep their own caching and set no cookies.
    for path, cache in (("/style.css", "public, max-age=300"), ("/sw.js", "no-cache"),
                        ("/robots.txt", "public, max-age=300"), ("/icon-512.png", "public, max-age=86400")):
        answer = Browser(args.address, args.ca).get(path)
        check(answer.status == 200, f"{path}: status {answer.status}")
        check(answer.header("cache-control") == cache, f"{path}: cache-control {answer.header('cache-control')}")
        check(answer.all("set-cookie") == [], f"{path}: sets cookies")
        check_security(answer, path)

    # A stale session cookie is cleared; a cross-site form is refused.
    stale = Browser(args.address, args.ca)
    stale.cookies["__Host-session"] = "ab" * 32
    answer = stale.get("/")
    check(CLEAR_SESSION in answer.all("set-cookie"), f"stale session not cleared: {answer.all('set-cookie')}")
    cross = player.post("/account/password", [("current", args.password), ("password", "x" * 10),
                                               ("confirm", "x" * 10)], "/account",
                        extra_headers={"Origin": "https://evil.test"})
    check(cross.status == 403 and "Form expired" in cross.body, f"cross-site POST: {cross.status}")
    # A wrong host.
    wrong = raw_exchange(args.address, 443, b"GET / HTTP/1.1\r\nHost: other.test\r\nConnection: close\r\n\r\n", args.ca)
    check(wrong.startswith(b"HTTP/1.1 421 Misdirected Request\r\n"), f"wrong host: {wrong[:40]!r}")
    check(wrong.endswith(b"This server answers only for its own name.\n"), "wrong host body")

    # Logging out, then everywhere.
    out = player.post("/logout", [])
    check(out.status == 303 and out.header("location") == "/login?m=logged-out", f"logout {out.status}")
    check(CLEAR_SESSION in out.all("set-cookie"), "logout does not clear the session cookie")
    again = Browser(args.address, args.ca)
    check(again.log_in(args.name.upper(), args.password).status == 303, "log in with the name in capitals")
    everywhere = again.post("/account/everywhere", [], "/account")
    # A new recovery code, shown once, replaces any code made before; the page goes on to log in.
    check(everywhere.status == 200 and site_client.recovery_code_of(everywhere.body),
          f"everywhere {everywhere.status}: no new recovery code")
    check('<a class="button" href="/login?m=everywhere">I saved it</a>' in everywhere.body, "everywhere goes on")
    check(CLEAR_SESSION in everywhere.all("set-cookie"), "everywhere does not clear the session cookie")
    check("You are logged out everywhere." in again.get("/login?m=everywhere").body, "everywhere notice")


def keep_alive(args):
    browser = Browser(args.address, args.ca)
    conn = browser._connection()
    for number in range(1, 101):
        conn.request("GET", "/robots.txt")
        response = conn.getresponse()
        response.read()
        expected = "close" if number == 100 else "keep-alive"
        if not check(response.getheader("connection") == expected,
                     f"request {number}: connection {response.getheader('connection')}"):
            return
    # 101 requests in one write: 100 answers, the last saying close, then the end of the stream.
    raw = raw_exchange(args.address, 443, b"GET /robots.txt HTTP/1.1\r\nHost: valdrome.test\r\n\r\n" * 101, args.ca)
    check(raw.count(b"HTTP/1.1 200 OK\r\n") == 100, f"{raw.count(b'HTTP/1.1 200 OK')} answers to 101 requests")
    check(raw.count(b"connection: close\r\n") == 1 and raw.rfind(b"connection: close") > raw.rfind(b"HTTP/1.1 200"),
          "the 100th answer alone says close")
    # Pipelined requests in one write, answered in order.
    raw = raw_exchange(args.address, 443, b"GET /robots.txt HTTP/1.1\r\nHost: valdrome.test\r\n\r\n"
                                          b"GET /nothing HTTP/1.1\r\nHost: valdrome.test\r\nConnection: close\r\n\r\n",
                       args.ca)
    statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", raw)
    check(statuses == [b"200", b"404"], f"pipelined answers {statuses}")


def bad_requests(args):
    cases = [
        (b"GET / HTTP/1.1\nHost: valdrome.test\n\n", b"400"),
        (b"PUT / HTTP/1.1\r\nHost: valdrome.test\r\n\r\n", b"405"),
        (b"POST / HTTP/1.1\r\nHost: valdrome.test\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"501"),
        (b"POST / HTTP/1.1\r\nHost: valdrome.test\r\n\r\n", b"411"),
        (b"GET / HTTP/1.1\r\nHost: valdrome.test\r\nX: " + b"a" * 8200 + b"\r\n\r\n", b"431"),
    ]
    for port, ca in ((443, args.ca), (80, None)):
        for request, status in cases:
            raw = raw_exchange(args.address, port, request, ca)
            label = f"port {port} {request[:30]!r}"
            check(raw.startswith(b"HTTP/1.1 " + status + b" "), f"{label}: {raw[:40]!r}")
            check(raw.endswith(b"\r\n\r\nBad request.\n"), f"{label}: body")
            head, headers = check_security_headers_of_raw(raw, label)
            check(headers.get("connection") == ["close"], f"{label}: connection {headers.get('connection')}")
            check(headers.get("cache-control") == ["no-store"], f"{label}: cache-control")


def redirect_port(args):
    def get80(path):
        raw = raw_exchange(args.address, 80, f"GET {path} HTTP/1.1\r\nHost: valdrome.test\r\n\r\n".encode())
        head = raw.split(b"\r\n\r\n", 1)
        lines = head[0].decode("latin-1").split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        return lines[0], headers, head[1] if len(head) > 1 else b""

    for path, location in (("/friends?m=x", ORIGIN + "/friends?m=x"), ("/", ORIGIN + "/"),
                           ("/a/b?", ORIGIN + "/a/b")):
        status, headers, body = get80(path)
        check(status == "HTTP/1.1 301 Moved Permanently", f"{path}: {status}")
        check(headers.get("location") == location, f"{path}: location {headers.get('location')}")
        check(headers.get("connection") == "close", f"{path}: connection {headers.get('connection')}")
        check(headers.get("x-content-type-options") == "nosniff", f"{path}: nosniff")
        check(headers.get("cache-control") == "no-store", f"{path}: cache-control")
        check("strict-transport-security" not in headers, f"{path}: HSTS over plain HTTP")
        check(body == b"", f"{path}: body")

    challenge_dir = os.path.join(args.acme, ".well-known", "acme-challenge")
    os.makedirs(challenge_dir, exist_ok=True)
    with open(os.path.join(challenge_dir, "tok-EN_1"), "w") as f:
        f.write("tok-EN_1.thumbprint")
    with open(os.path.join(challenge_dir, "big"), "w") as f:
        f.write("x" * 1025)
    with open(os.path.join(challenge_dir, "edge"), "w") as f:
        f.write("y" * 1024)
    with open(os.path.join(args.acme, "secret"), "w") as f:
        f.write("not for you")
    prefix = "/.well-known/acme-challenge/"
    for token, status, body in (("tok-EN_1", 200, b"tok-EN_1.thumbprint"), ("edge", 200, b"y" * 1024),
                                ("big", 404, b"Not found.\n"), ("", 404, b"Not found.\n"),
                                ("missing", 404, b"Not found.\n"), ("a" * 129, 404, b"Not found.\n"),
                                ("tok-EN_1.x", 404, b"Not found.\n"), ("../../secret", 404, b"Not found.\n"),
                                ("..%2F..%2Fsecret", 404, b"Not found.\n")):
        line, headers, got = get80(prefix + token)
        check(line.startswith(f"HTTP/1.1 {status} "), f"acme {token[:20]}: {line}")
        check(got == body, f"acme {token[:20]}: body {got[:30]!r}")
        if status == 200:
            check(headers.get("cache-control") == "no-store", f"acme {token[:20]}: cache-control")
        check(headers.get("x-content-type-options") == "nosniff", f"acme {token[:20]}: nosniff")


def account_command(args):
    """One account step for a test that mixes the site with the game; prints the outcome as JSON."""
    browser = Browser(args.address, args.ca)
    if args.command == "signup":
        answer = browser.sign_up(args.name, args.password)
    elif args.command == "change":
        check(browser.log_in(args.name, args.password).status == 303, "log in before the change")
        answer = browser.change_password(args.password, args.new)
    elif args.command == "reset":
        answer = browser.reset(args.name, args.code, args.new)
    elif args.command == "newcode":
        check(browser.log_in(args.name, args.password).status == 303, "log in before the new code")
        answer = browser.post("/account/recovery", [("current", args.password)], "/account")
    elif args.command == "delete":
        check(browser.log_in(args.name, args.password).status == 303, "log in before deleting")
        answer = browser.post("/account/delete", [("current", args.password), ("understood", "yes")], "/account")
        cleared = answer.all("set-cookie")
        check(CLEAR_SESSION in cleared and CLEAR_ANON in cleared, f"delete does not clear the cookies: {cleared}")
        if answer.status == 303:
            answer = browser.get(answer.header("location"))
    elif args.command == "friends":
        check(browser.log_in(args.name, args.password).status == 303, "log in before the friends page")
        answer = browser.get("/friends")
    else:
        answer = browser.log_in(args.name, args.password)
    body = answer.body
    notice = re.search(r'<p class="notice (good|bad)" role="status">([^<]*)</p>', body)
    print(json.dumps({
        "status": answer.status,
        "location": answer.header("location"),
        "code": site_client.recovery_code_of(body),
        "notice": notice.group(2) if notice else None,
        "session": browser.cookies.get("__Host-session"),
        "title": (re.search(r"<h1>([^<]*)</h1>", body) or [None, None])[1] if body else None,
        "body": body if args.command == "friends" else None,
    }))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check")
    parser.add_argument("--address", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--acme")
    parser.add_argument("--name", default="WebRacer")
    parser.add_argument("--password", default="webpassword")
    parser.add_argument("--new")
    parser.add_argument("--code")
    args = parser.parse_args()
    checks = {"routes": routes, "keep-alive": keep_alive, "bad-requests": bad_requests, "redirect": redirect_port}
    if args.check in checks:
        checks[args.check](args)
    else:
        args.command = args.check
        account_command(args)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
