#!/usr/bin/env python3
"""The notifications page as a browser and its page script use it, one step per call, for the
whole-program push tests. The site's cookies are kept in a file between calls, so one login
serves a whole test. Each call prints one JSON object.

  notifications_client.py login --name N --password P
  notifications_client.py page
      {"status", "key" (data-key), "csrf" (data-csrf), "devices", "switch" (On/Off), "notice"}
  notifications_client.py subscribe --endpoint E --p256dh K --auth A
  notifications_client.py unsubscribe --endpoint E
      as the page script posts them, with the token of data-csrf: {"status", "body"}
  notifications_client.py press test|forget|settings [--enabled on|off]
      a button's form posted from the page, then the page it leads to:
      {"status", "location", "notice"}
  notifications_client.py data
      the account's data download: {"status", "disposition", "body"}

Common options: --address A --ca CA_FILE --cookies FILE. Test code only."""

import argparse
import html
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_client import HOST, Browser, form_body  # noqa: E402

NOTICE = re.compile(r'<p class="notice (good|bad)" role="status">([^<]*)</p>')


def load_cookies(browser, path):
    if os.path.exists(path):
        with open(path) as f:
            browser.cookies = json.load(f)


def save_cookies(browser, path):
    with open(path, "w") as f:
        json.dump(browser.cookies, f)


def attribute(body, name):
    found = re.search(r'id="push"[^>]* ' + name + r'="([^"]*)"', body)
    return html.unescape(found.group(1)) if found else None


def notice_of(body):
    found = NOTICE.search(body)
    return html.unescape(found.group(2)) if found else None


def page(browser):
    answer = browser.get("/notifications")
    body = answer.body
    devices = re.search(r"<h2>All devices</h2><p>([^<]*)</p>", body)
    switch = re.search(r'<h2>Friend started playing <span class="status[^"]*">(On|Off)</span>', body)
    return {
        "status": answer.status,
        "key": attribute(body, "data-key"),
        "csrf": attribute(body, "data-csrf"),
        "devices": devices.group(1) if devices else None,
        "switch": switch.group(1) if switch else None,
        "notice": notice_of(body),
        "none": "This server does not send notifications." in body,
    }


def script_post(browser, path, fields):
    """What the page script's fetch sends: the form type, same-origin, the token of data-csrf."""
    csrf = page(browser)["csrf"] or ""
    headers = {"Content-Type": "application/x-www-form-urlencoded", "Origin": f"https://{HOST}"}
    answer = browser.request("POST", path, body=form_body([("csrf", csrf)] + fields), headers=headers)
    return {"status": answer.status, "body": answer.body}


def press(browser, action, enabled):
    fields = [("enabled", enabled)] if enabled else []
    answer = browser.post(f"/notifications/{action}", fields, "/notifications")
    location = answer.header("location")
    shown = browser.get(location).body if answer.status == 303 and location else ""
    return {"status": answer.status, "location": location, "notice": notice_of(shown)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command")
    parser.add_argument("action", nargs="?")
    parser.add_argument("--address", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--cookies", required=True)
    parser.add_argument("--name")
    parser.add_argument("--password")
    parser.add_argument("--endpoint", default="")
    parser.add_argument("--p256dh", default="")
    parser.add_argument("--auth", default="")
    parser.add_argument("--enabled")
    args = parser.parse_args()
    browser = Browser(args.address, args.ca)
    load_cookies(browser, args.cookies)
    if args.command == "login":
        answer = browser.log_in(args.name, args.password)
        result = {"status": answer.status, "location": answer.header("location")}
    elif args.command == "page":
        result = page(browser)
    elif args.command == "subscribe":
        result = script_post(browser, "/notifications/subscribe",
                             [("endpoint", args.endpoint), ("p256dh", args.p256dh), ("auth", args.auth)])
    elif args.command == "unsubscribe":
        result = script_post(browser, "/notifications/unsubscribe", [("endpoint", args.endpoint)])
    elif args.command == "press":
        result = press(browser, args.action, args.enabled)
    elif args.command == "data":
        answer = browser.get("/account/data")
        result = {"status": answer.status, "disposition": answer.header("content-disposition"), "body": answer.body}
    else:
        print(__doc__, file=sys.stderr)
        return 2
    save_cookies(browser, args.cookies)
    browser.close()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
