#!/usr/bin/python3
"""The notifications page in a real browser: headless Chromium driven over WebDriver
(python3-selenium with chromium-driver).

1. What the page script says where the browser cannot subscribe: without Push support, on an
   iPhone that did not start the site from the Home Screen, and with notifications blocked.
2. The page script turning notifications on and off against the server, with a stand-in for the
   browser's push service (headless Chromium has none it can reach: its own subscribe never
   settles here): a push service that refuses, a subscription the server refuses (422, and the
   browser is unsubscribed again), and one the server stores and the "Stop" button removes.
3. What the service worker shows for a push: Chromium's DevTools protocol delivers a payload to
   the worker (ServiceWorker.deliverPushMessage) and the page reads back the notification the
   worker showed (ServiceWorkerRegistration.getNotifications), for the server's own payload and
   for payloads that need the defaults.

Starts its own server on 127.0.13.30 with a certificate made by openssl; the browser reaches it
by the site's name through a host-resolver rule. Exits 77 (skipped) only when Chromium or its
driver is not installed at all."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_flow  # noqa: E402

ADDRESS = "127.0.13.30"
ORIGIN = "https://valdrome.test"
NAME = "Push_Browser"
PASSWORD = "push-browser-1"
SKIP = 77
IPHONE = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
          "Version/17.4 Mobile/15E148 Safari/604.1")
CHECKING = "Checking this browser\u2026"

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def expect(condition, message):
    if not condition:
        fail(message)
    return condition


def start_server(binary, workdir):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=valdrome.test", "-addext", "subjectAltName=DNS:valdrome.test",
                    "-keyout", "key.pem", "-out", "chain.pem"], cwd=workdir, check=True, capture_output=True)
    subprocess.run([binary, "add-account", NAME], input=PASSWORD + "\n", text=True, cwd=workdir, check=True,
                   capture_output=True)
    out = open(os.path.join(workdir, "server.out"), "w")
    err = open(os.path.join(workdir, "server.err"), "w")
    server = subprocess.Popen([binary, "serve", "--bind", ADDRESS, "--tls-cert", "chain.pem", "--tls-key", "key.pem",
                               "--web-origin", ORIGIN, "--web-redirect-port", "0"],
                              cwd=workdir, stdout=out, stderr=err)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(os.path.join(workdir, "server.out")) as f:
            if "(HTTPS)" in f.read():
                return server
        if server.poll() is not None:
            break
        time.sleep(0.05)
    server.kill()
    with open(os.path.join(workdir, "server.err")) as f:
        raise SystemExit("the server did not start: " + f.read())


def wait_until(driver, condition, seconds=20):
    from selenium.webdriver.support.ui import WebDriverWait
    return WebDriverWait(driver, seconds).until(condition)


def log_in(driver):
    from selenium.webdriver.common.by import By
    driver.get(ORIGIN + "/login")
    driver.find_element(By.NAME, "name").send_keys(NAME)
    driver.find_element(By.NAME, "password").send_keys(PASSWORD)
    driver.find_element(By.CSS_SELECTOR, "main button[type=submit]").click()
    wait_until(driver, lambda d: d.current_url == ORIGIN + "/friends")


def status_text(driver):
    return driver.execute_script("return document.getElementById('push-status').textContent;")


def buttons_shown(driver):
    return driver.execute_script(
        "return [!document.getElementById('push-on').hidden, !document.getElementById('push-off').hidden];")


def settled_status(driver):
    """The status once the page script has decided (it starts with "Checking this browser…")."""
    try:
        wait_until(driver, lambda d: status_text(d) not in ("", CHECKING))
    except Exception:  # noqa: BLE001 - the text is checked by the caller
        pass
    return status_text(driver)


def cannot_subscribe(driver, shots):
    """The page's texts for browsers that cannot subscribe."""
    cases = [
        ("no-push", {"source": "delete window.PushManager;"}, None, None,
         "This browser cannot receive notifications."),
        ("iphone", {"source": "delete window.PushManager;"}, IPHONE, None,
         "On iPhone and iPad, add this site to your Home Screen first (see below), then open it from there."),
        ("blocked", None, None, "denied", "Notifications are blocked for this site in your browser settings."),
    ]
    for label, script, agent, permission, text in cases:
        added = None
        if script:
            added = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", script)["identifier"]
        if agent:
            driver.execute_cdp_cmd("Emulation.setUserAgentOverride", {"userAgent": agent, "platform": "iPhone"})
        if permission:
            driver.execute_cdp_cmd("Browser.setPermission", {"permission": {"name": "notifications"},
                                                             "setting": permission, "origin": ORIGIN})
        driver.get(ORIGIN + "/notifications")
        shown = settled_status(driver)
        expect(shown == text, f"{label}: the page says {shown!r}")
        expect(buttons_shown(driver) == [False, False], f"{label}: buttons shown {buttons_shown(driver)}")
        driver.save_screenshot(os.path.join(shots, f"notifications-{label}.png"))
        if added:
            driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": added})
        if agent:
            driver.execute_cdp_cmd("Emulation.setUserAgentOverride", {"userAgent": ""})
        if permission:
            driver.execute_cdp_cmd("Browser.resetPermissions", {})



# The browser's push manager replaced before the page script runs: subscribing gives a
# subscription at ENDPOINT with the keys of RFC 8291's example browser, or fails as a push
# service that refuses does; getSubscription reports what this page subscribed.
FAKE_PUSH_MANAGER = """
(function () {
  var current = null;
  var endpoint = %s;
  PushManager.prototype.subscribe = function () {
    if (endpoint === null) {
      return Promise.reject(new DOMException("Registration failed - push service error", "AbortError"));
    }
    current = {
      endpoint: endpoint,
      toJSON: function () {
        return {endpoint: endpoint, keys: {
          p256dh: "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4",
          auth: "BTBZMqHH6r4Tts7J_aSIgg"}};
      },
      unsubscribe: function () { current = null; return Promise.resolve(true); }
    };
    return Promise.resolve(current);
  };
  PushManager.prototype.getSubscription = function () { return Promise.resolve(current); };
})();
"""


def devices_text(driver):
    driver.get(ORIGIN + "/notifications")
    settled_status(driver)
    return driver.execute_script(
        "var cards = document.querySelectorAll('section.card');"
        "for (var i = 0; i < cards.length; i += 1) {"
        "  if (cards[i].querySelector('h2').textContent === 'All devices') {"
        "    return cards[i].querySelector('p').textContent; } }"
        "return null;")


def press_and_wait(driver, button, text):
    from selenium.webdriver.common.by import By
    driver.find_element(By.ID, button).click()
    try:
        wait_until(driver, lambda d: status_text(d) == text and not d.find_element(By.ID, button).get_attribute(
            "disabled"))
    except Exception:  # noqa: BLE001 - the text is checked by the caller
        pass
    return status_text(driver)


def script_against_the_server(driver, shots, server_err):
    """The page script's turning on and off, with a stand-in for the browser's push service, and
    the server's answers to what it posts."""
    driver.execute_cdp_cmd("Browser.grantPermissions", {"origin": ORIGIN, "permissions": ["notifications"]})
    cases = [
        ("service-refuses", None, "Could not turn notifications on: Registration failed - push service error"),
        ("server-refuses", "https://push.example.test/send/headless", "This browser's push service is not supported."),
        ("accepted", "https://fcm.googleapis.com/fcm/send/headless", "This device gets notifications."),
    ]
    for label, endpoint, text in cases:
        added = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                       {"source": FAKE_PUSH_MANAGER % json.dumps(endpoint)})["identifier"]
        driver.get(ORIGIN + "/notifications")
        shown = settled_status(driver)
        expect(shown == "This device does not get notifications yet.", f"{label}: before, the page says {shown!r}")
        expect(buttons_shown(driver) == [True, False], f"{label}: before, buttons shown {buttons_shown(driver)}")
        shown = press_and_wait(driver, "push-on", text)
        expect(shown == text, f"{label}: after pressing, the page says {shown!r}")
        driver.save_screenshot(os.path.join(shots, f"notifications-{label}.png"))
        if label == "server-refuses":
            expect(buttons_shown(driver) == [True, False], f"{label}: buttons shown {buttons_shown(driver)}")
            expect("[web] push subscription refused for user 1: endpoint is not a known push service\n" in server_err(),
                   f"{label}: the server's refusal is not logged")
        if label == "accepted":
            expect(buttons_shown(driver) == [False, True], f"{label}: buttons shown {buttons_shown(driver)}")
            expect("[web] user 1 subscribed via fcm.googleapis.com\n" in server_err(), f"{label}: not stored")
            shown = press_and_wait(driver, "push-off", "This device does not get notifications yet.")
            expect(shown == "This device does not get notifications yet.", f"{label}: after stopping: {shown!r}")
        driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": added})
    expect(devices_text(driver) == "No devices registered.", f"devices left: {devices_text(driver)!r}")
    expect(server_err().count("subscribed via") == 1, "subscriptions stored: " + server_err())


def registration_id(driver):
    """The worker's registration id, as DevTools numbers it: ids count up from 0 in a fresh
    profile, so the first that takes a message is the one."""
    for candidate in range(0, 16):
        try:
            driver.execute_cdp_cmd("ServiceWorker.deliverPushMessage",
                                   {"origin": ORIGIN, "registrationId": str(candidate),
                                    "data": '{"title":"probe","tag":"probe"}'})
            return str(candidate)
        except Exception:  # noqa: BLE001 - an id with no registration is refused
            continue
    return None


def notifications_shown(driver, tag):
    return driver.execute_async_script(
        "var done = arguments[arguments.length - 1];"
        "var tag = arguments[0];"
        "navigator.serviceWorker.ready.then(function (r) { return r.getNotifications({tag: tag}); })"
        ".then(function (list) {"
        "  done(list.map(function (n) { return {title: n.title, body: n.body, tag: n.tag, icon: n.icon,"
        "    badge: n.badge, data: n.data}; }));"
        "}, function (e) { done({error: String(e)}); });", tag)


def close_all_notifications(driver):
    return driver.execute_async_script(
        "var done = arguments[arguments.length - 1];"
        "navigator.serviceWorker.ready.then(function (r) { return r.getNotifications(); }).then(function (list) {"
        "  list.forEach(function (n) { n.close(); }); done(list.length);"
        "}, function (e) { done(String(e)); });")


def shown_for_payloads(driver):
    """What the service worker shows for pushed payloads."""
    driver.execute_cdp_cmd("Browser.grantPermissions", {"origin": ORIGIN, "permissions": ["notifications"]})
    driver.get(ORIGIN + "/notifications")
    settled_status(driver)
    ready = driver.execute_async_script(
        "var done = arguments[arguments.length - 1];"
        "navigator.serviceWorker.ready.then(function (r) { done(r.active ? r.active.state : 'none'); },"
        " function (e) { done(String(e)); });")
    expect(ready == "activated", f"the service worker is {ready!r}")
    driver.execute_cdp_cmd("ServiceWorker.enable", {})
    registration = registration_id(driver)
    if not expect(registration is not None, "DevTools delivered no push message to the worker"):
        return
    friend = {"title": "Ben_Push is playing Cindral Valdrome",
              "body": "Ben_Push just signed in online. Take Valdrome City by storm together!",
              "url": "/friends", "tag": "online-2"}
    cases = [
        (json.dumps(friend, separators=(",", ":")), "online-2",
         {"title": friend["title"], "body": friend["body"], "tag": "online-2", "url": "/friends"}),
        ('{"title":"Only a title","tag":"only-title","url":7}', "only-title",
         {"title": "Only a title", "body": "", "tag": "only-title", "url": "/friends"}),
        ("not json at all", "valdrome",
         {"title": "Cindral Valdrome", "body": "", "tag": "valdrome", "url": "/friends"}),
    ]
    for payload, tag, wanted in cases:
        close_all_notifications(driver)
        expect(notifications_shown(driver, tag) == [], f"{tag}: a notification is left from before")
        shown = []
        deadline = time.monotonic() + 30
        next_delivery = 0
        while time.monotonic() < deadline:
            # A message that meets the worker while it is being stopped or started can be lost
            # inside the browser; it is delivered again until its notification shows.
            if time.monotonic() >= next_delivery:
                driver.execute_cdp_cmd("ServiceWorker.deliverPushMessage",
                                       {"origin": ORIGIN, "registrationId": registration, "data": payload})
                next_delivery = time.monotonic() + 5
            shown = notifications_shown(driver, tag)
            if isinstance(shown, list) and shown and shown[-1]["title"] == wanted["title"]:
                break
            time.sleep(0.1)
        if not expect(isinstance(shown, list) and shown, f"no notification shown for {payload!r}: {shown}"):
            continue
        got = shown[-1]
        print(f"shown for {payload!r}: {got}")
        expect(got["title"] == wanted["title"], f"{tag}: title {got['title']!r}")
        expect(got["body"] == wanted["body"], f"{tag}: body {got['body']!r}")
        expect(got["tag"] == wanted["tag"], f"{tag}: tag {got['tag']!r}")
        expect(got["icon"] == ORIGIN + "/icon-192.png", f"{tag}: icon {got['icon']!r}")
        expect(got["badge"] == ORIGIN + "/icon-192.png", f"{tag}: badge {got['badge']!r}")
        expect(got["data"] == {"url": wanted["url"]}, f"{tag}: data {got['data']!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if site_flow.chromium_binary() is None or not (shutil.which("chromedriver") or
                                                   os.path.exists("/usr/lib/chromium/chromedriver")):
        print("Chromium or chromedriver is not installed: skipped")
        return SKIP
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("python3-selenium is not installed: skipped")
        return SKIP
    os.makedirs(args.out, exist_ok=True)
    site_flow.ADDRESS = ADDRESS  # the driver's host-resolver rule points here
    with tempfile.TemporaryDirectory() as workdir:
        server = start_server(os.path.abspath(args.server), workdir)

        def server_err():
            with open(os.path.join(workdir, "server.err")) as f:
                return f.read()
        try:
            for step in (lambda d: cannot_subscribe(d, args.out),
                         lambda d: script_against_the_server(d, args.out, server_err), shown_for_payloads):
                driver = site_flow.make_driver(tempfile.mkdtemp(dir=workdir))
                try:
                    log_in(driver)
                    step(driver)
                    for entry in driver.get_log("browser"):
                        text = entry.get("message", "")
                        if "Content Security Policy" in text or "Refused to" in text:
                            fail(f"console: {text}")
                finally:
                    driver.quit()
        finally:
            server.terminate()
            server.wait(timeout=10)
    print(f"screenshots in {args.out}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
