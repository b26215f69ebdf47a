#!/usr/bin/python3
"""The site as a person uses it, in headless Chromium over WebDriver, at a phone-sized and at a
desktop viewport:

- two players make friends end to end: one signs up, adds the other, who accepts; then a block,
  an unblock and a removal;
- a keyboard-only pass (Tab, Shift+Tab, Enter and typing; no clicks) through sign-up, adding a
  friend and accepting, with a visible focus indicator on every control it reaches;
- axe-core (tests/browser/node_modules, installed by scripts/install-deps from the committed
  lock file) run in every page of the site, logged out and logged in: no serious or critical
  violation;
- on every page: no horizontal scrolling, headings in order, every control with a name, a clean
  console; and a screenshot in the output directory.

Starts its own server on 127.0.12.30 (the site_flow set-up, another address). Exits 77
(skipped) only when Chromium, its driver or Selenium is not installed at all."""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_flow  # noqa: E402

site_flow.ADDRESS = "127.0.12.30"
ORIGIN = site_flow.ORIGIN
SKIP = 77
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules", "axe-core", "axe.min.js")

# What every page must satisfy besides axe: computed in the page.
PAGE_CHECKS = """
const problems = [];
const root = document.documentElement;
if (root.scrollWidth > root.clientWidth) problems.push(`${root.scrollWidth - root.clientWidth}px too wide`);
for (const el of document.querySelectorAll('body *')) {
  const box = el.getBoundingClientRect();
  if (box.width > 0 && box.right > root.clientWidth + 1) {
    problems.push(`${el.tagName.toLowerCase()}.${el.className} reaches ${Math.round(box.right)}px`);
    break;
  }
}
let last = 0;
const headings = [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')];
if (headings.length === 0 || headings[0].tagName !== 'H1') problems.push('the first heading is not a h1');
if (document.querySelectorAll('h1').length !== 1) problems.push('not exactly one h1');
for (const h of headings) {
  const level = Number(h.tagName[1]);
  if (level > last + 1) problems.push(`heading ${h.tagName} "${h.textContent}" skips a level`);
  last = level;
}
for (const input of document.querySelectorAll('input:not([type=hidden]):not([hidden]), button, select, textarea')) {
  const named = input.labels && input.labels.length > 0 || input.getAttribute('aria-label') ||
      (input.tagName === 'BUTTON' && input.textContent.trim());
  if (!named) problems.push(`${input.tagName.toLowerCase()} ${input.name || ''} has no label`);
}
// Targets of at least 24 by 24 pixels; links inside a sentence are exempt.
for (const el of document.querySelectorAll('nav a, a.button, a.brand, button, input:not([type=hidden])')) {
  const box = el.getBoundingClientRect();
  if (el.offsetParent !== null && (box.height < 24 || box.width < 24)) {
    problems.push(`${el.tagName.toLowerCase()} "${(el.textContent || el.name).trim()}" is only ${Math.round(box.width)}x${Math.round(box.height)}px`);
  }
}
return problems;
"""

# The focused element, and whether its focus can be seen: an outline or a ring of at least 2px
# that differs from the unfocused look.
FOCUS = """
const el = document.activeElement;
if (!el || el === document.body) return {tag: 'body', visible: false, text: ''};
const style = getComputedStyle(el);
const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
const ring = style.boxShadow && style.boxShadow !== 'none';
return {tag: el.tagName.toLowerCase(), name: el.getAttribute('name') || '', text: (el.textContent || '').trim(),
        action: el.form ? el.form.getAttribute('action') : '', value: el.value || '',
        href: el.getAttribute('href') || '', visible: outline || ring,
        outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`};
"""


class People(site_flow.Flow):
    """site_flow's page steps, with the checks of this script after every page."""

    def __init__(self, driver, out_dir, width, label):
        super().__init__(driver, out_dir, width)
        self.label = label
        self.pages = set()

    def fail(self, message):
        super().fail(f"{self.label}: {message}")

    def shot(self, name, expected_status=None):
        from selenium.webdriver.common.by import By
        self.step += 1
        for problem in self.console_problems(expected_status):
            self.fail(f"console on {name}: {problem}")
        for problem in self.driver.execute_script(PAGE_CHECKS):
            self.fail(f"{name}: {problem}")
        self.axe(name)
        if not name.startswith("focus-"):
            self.tab_walk(name)
        self.pages.add(name)
        path = os.path.join(self.out_dir, f"{self.width}-{self.label}-{self.step:02d}-{name}.png")
        # The whole page, not only the first screen.
        height = self.driver.execute_script("return document.documentElement.scrollHeight;")
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": self.width, "height": max(height, 600), "deviceScaleFactor": 1,
                                     "mobile": self.width < 600})
        self.driver.save_screenshot(path)
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": self.width, "height": 780 if self.width < 600 else 900,
                                     "deviceScaleFactor": 1, "mobile": self.width < 600})
        self.driver.find_element(By.TAG_NAME, "body")

    def tab_walk(self, name):
        """Tab goes through every link, field and button of the page, each with visible focus."""
        from selenium.webdriver.common.keys import Keys
        count = self.driver.execute_script("""
            const all = [...document.querySelectorAll('a[href], button, input:not([type=hidden]), select, textarea')]
                .filter(el => el.offsetParent !== null && !el.disabled);
            all.forEach((el, i) => el.dataset.walk = String(i));
            document.activeElement.blur();
            window.scrollTo(0, 0);
            return all.length;""")
        reached = set()
        for _ in range(count + 3):
            self.keys(Keys.TAB)
            focused = self.driver.execute_script(FOCUS + "")
            index = self.driver.execute_script("return document.activeElement.dataset.walk || null;")
            if index is None or index in reached:
                continue
            reached.add(index)
            if not focused["visible"]:
                self.fail(f"{name}: no visible focus on {focused['tag']} {focused['text']!r} ({focused['outline']})")
        missed = self.driver.execute_script(
            "return [...document.querySelectorAll('[data-walk]')].filter(el => !arguments[0].includes(el.dataset.walk))"
            ".map(el => `${el.tagName.toLowerCase()} ${el.textContent.trim() || el.name}`);", sorted(reached))
        if missed:
            self.fail(f"{name}: Tab never reaches {missed}")
        self.driver.execute_script("document.activeElement.blur();")

    def axe(self, name):
        with open(AXE) as f:
            self.driver.execute_script(f.read())
        self.driver.set_script_timeout(60)
        result = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations),"
            " e => done([{id: 'axe failed', impact: 'critical', help: String(e), nodes: []}]));")
        for violation in result:
            if violation.get("impact") in ("serious", "critical"):
                targets = [" ".join(map(str, node.get("target", []))) for node in violation.get("nodes", [])][:3]
                self.fail(f"axe on {name}: {violation['id']} ({violation['impact']}): {violation['help']} at {targets}")
        # What axe wrote to the console is not the page's.
        self.driver.get_log("browser")

    # Keyboard alone.

    def keys(self, *keys):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).send_keys(*keys).perform()

    def tab_to(self, matches, what, backwards=False, most=60):
        """Presses Tab (or Shift+Tab) until the focused element matches; every stop on the way
        must show its focus."""
        from selenium.webdriver.common.keys import Keys
        for _ in range(most):
            if backwards:
                self.keys(Keys.SHIFT, Keys.TAB, Keys.SHIFT)
            else:
                self.keys(Keys.TAB)
            focused = self.driver.execute_script(FOCUS)
            if focused["tag"] != "body" and not focused["visible"]:
                self.fail(f"no visible focus on {focused['tag']} {focused['name']} {focused['text']!r} "
                          f"({focused['outline']}) at {self.driver.current_url}")
            if matches(focused):
                return True
        self.fail(f"Tab never reached {what} on {self.driver.current_url}")
        return False

    def press_enter_and_wait(self):
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import WebDriverWait
        old = self.driver.find_element(By.TAG_NAME, "html")
        self.keys(Keys.ENTER)

        def gone(_):
            try:
                old.is_enabled()
                return False
            except WebDriverException:
                return True
        WebDriverWait(self.driver, 20).until(gone)
        WebDriverWait(self.driver, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")

    def type_into(self, field, text):
        if self.tab_to(lambda f: f["name"] == field, f"the {field} field"):
            self.keys(text)

    def notice(self):
        from selenium.webdriver.common.by import By
        found = self.driver.find_elements(By.CSS_SELECTOR, "main p.notice")
        return found[0].text if found else ""

    def section(self, heading):
        """The names listed under a heading of the friends page, with their status."""
        return self.driver.execute_script("""
            for (const h of document.querySelectorAll('main h2')) {
              if (h.textContent !== arguments[0]) continue;
              return [...h.parentElement.querySelectorAll('li')].map(li => {
                const status = li.querySelector('.status');
                return li.querySelector('.name').textContent + (status ? ` (${status.textContent})` : '');
              });
            }
            return null;""", heading)

    def keyboard_sign_up(self, name, password):
        self.go("/signup")
        self.type_into("name", name)
        self.type_into("password", password)
        self.type_into("confirm", password)
        self.tab_to(lambda f: f["tag"] == "button" and f["text"] == "Create account", "Create account")
        self.press_enter_and_wait()
        self.expect(self.recovery_code(), "no recovery code after signing up by keyboard")
        self.shot("recovery-code")
        self.tab_to(lambda f: f["tag"] == "a" and f["text"] == "I saved it", "I saved it")
        self.press_enter_and_wait()
        self.expect(self.driver.current_url == ORIGIN + "/friends?m=welcome", "I saved it leads elsewhere")
        self.expect(self.notice().startswith("Welcome to Valdrome City!"), f"welcome notice: {self.notice()!r}")
        self.shot("friends-welcome")

    def keyboard_add(self, other):
        self.type_into("name", other)
        self.shot("focus-on-the-name")
        self.tab_to(lambda f: f["tag"] == "button" and f["text"] == "Send request", "Send request")
        self.shot("focus-on-send-request")
        self.press_enter_and_wait()

    def keyboard_press(self, label, name):
        """Tabs to the button of that label in the entry of that name and presses Enter."""
        self.tab_to(lambda f: f["tag"] == "button" and f["text"] == label and f["value"] == "" and
                    self.driver.execute_script(
                        "return document.activeElement.form.querySelector('input[name=name]').value") == name,
                    f"{label} for {name}")
        self.press_enter_and_wait()


def checks_find_faults(flow):
    """The checks themselves: a page spoiled on purpose must fail each of them."""
    flow.go("/login")
    flow.driver.execute_script("""
        const main = document.querySelector('main');
        const pale = document.createElement('p'); pale.textContent = 'pale text'; pale.style.color = '#dddddd';
        const bare = document.createElement('input'); bare.name = 'bare';
        const wide = document.createElement('div'); wide.style.width = '3000px'; wide.textContent = 'wide';
        const deep = document.createElement('h4'); deep.textContent = 'deep';
        const unreachable = document.createElement('button'); unreachable.textContent = 'unreachable';
        unreachable.tabIndex = -1;
        const plain = document.createElement('button'); plain.textContent = 'plain';
        plain.style.outline = 'none'; plain.style.boxShadow = 'none';
        main.append(pale, bare, wide, deep, unreachable, plain);""")
    found = []
    real_fail, flow.fail = flow.fail, found.append
    try:
        for problem in flow.driver.execute_script(PAGE_CHECKS):
            flow.fail(problem)
        flow.axe("spoiled")
        flow.tab_walk("spoiled")
    finally:
        flow.fail = real_fail
    for expected in ("too wide", "skips a level", "input bare has no label", "color-contrast", "label (",
                     "Tab never reaches ['button unreachable']", "no visible focus on button 'plain'"):
        if not any(expected in problem for problem in found):
            flow.fail(f"the checks miss a spoiled page's fault {expected!r}: they found {found}")


def visitor_pages(flow):
    checks_find_faults(flow)
    flow.go("/")
    flow.shot("home")
    flow.go("/login")
    flow.shot("login")
    flow.go("/login?m=sign-in-first")
    flow.shot("login-sign-in-first")
    flow.go("/signup")
    flow.shot("signup")
    flow.go("/forgot")
    flow.shot("forgot")
    flow.go("/nowhere")
    flow.shot("missing", expected_status=404)
    flow.go("/logout")
    flow.shot("not-allowed", expected_status=405)
    flow.go("/login")
    flow.fill({"name": "Nobody", "password": "wrong-pass-1"})
    flow.submit("Log in")
    flow.shot("wrong-login", expected_status=401)
    flow.go("/signup")
    flow.fill({"name": "x1", "password": "short", "confirm": "short"})
    flow.driver.execute_script("document.querySelector('form[action=\"/signup\"]').noValidate = true;")
    flow.submit("Create account")
    flow.shot("signup-refused", expected_status=422)
    flow.go("/forgot")
    flow.fill({"name": "Nobody", "code": "AAAA-AAAA-AAAA-AAAA-AAAA", "password": "reset-pass-1",
               "confirm": "reset-pass-1"})
    flow.submit("Reset password")
    flow.shot("forgot-refused", expected_status=401)


def player_pages(flow, password):
    flow.go("/")
    flow.shot("home-player")
    flow.go("/account")
    flow.shot("account")
    flow.go("/account?m=password-changed")
    flow.shot("account-password-changed")
    flow.go("/notifications")
    flow.shot("notifications", expected_status=404)
    flow.go("/nowhere")
    flow.shot("missing-player", expected_status=404)
    flow.go("/account")
    forms = flow.driver.find_elements("css selector", "form[action='/account/recovery']")
    if flow.expect(forms, "no form for a new recovery code"):
        forms[0].find_element("name", "current").send_keys(password)
        flow.click(forms[0].find_element("tag name", "button"))
        flow.expect(flow.recovery_code(), "no new recovery code shown")
        flow.shot("new-recovery-code")
    for code in ("unchanged", "yourself", "bad-name", "full", "slow-down", "error", "requested"):
        flow.go(f"/friends?m={code}")
        flow.shot(f"friends-{code}")


def two_players(make_driver, out_dir, width):
    """Ann signs up by keyboard alone, Bo (made by add-account: the sign-up limit allows three
    a day from one address) logs in with the mouse; then the friends flow between them."""
    ann_name, bo_name, password = f"Ann{width}", f"Bo{width}", "friend-pass-1"
    failures = []
    ann_driver, bo_driver = make_driver(), make_driver()
    try:
        ann = People(ann_driver, out_dir, width, "ann")
        bo = People(bo_driver, out_dir, width, "bo")
        visitor_pages(bo)

        # Ann signs up and adds Bo, keyboard only; Bo signs up with the mouse.
        ann.keyboard_sign_up(ann_name, password)
        bo.go("/login")
        bo.fill({"name": bo_name, "password": password})
        bo.submit("Log in")
        ann.keyboard_add(bo_name.lower())
        ann.expect(ann.notice() == "If a racer by that name exists, they now have your friend request.",
                   f"after the request: {ann.notice()!r}")
        ann.expect(ann.section("Waiting for an answer") == [bo_name], f"waiting: {ann.section('Waiting for an answer')}")
        ann.shot("friends-requested")

        # Bo accepts by keyboard alone.
        bo.go("/friends")
        bo.expect(bo.section("Requests for you") == [ann_name, "Cyd"], f"requests: {bo.section('Requests for you')}")
        bo.shot("friends-request-for-you")
        bo.keyboard_press("Accept", ann_name)
        bo.expect(bo.notice() == f"You and {ann_name} are friends now.", f"after accepting: {bo.notice()!r}")
        # An entry in each section.
        for heading, entries in (("Requests for you", ["Cyd"]), ("Your friends", [f"{ann_name} (Offline)"]),
                                 ("Waiting for an answer", ["Dee"]), ("Blocked", ["Eve"])):
            bo.expect(bo.section(heading) == entries, f"{heading}: {bo.section(heading)}")
        bo.shot("friends-accepted")
        ann.go("/friends")
        ann.expect(ann.section("Your friends") == [f"{bo_name} (Offline)"], f"friends: {ann.section('Your friends')}")
        ann.expect(ann.section("Waiting for an answer") is None, "the request still waits")
        ann.shot("friends-with-a-friend")

        # Ann blocks Bo with the mouse, then unblocks and asks again; Bo declines; Ann adds Bo
        # again and Bo's request list shows it; Bo blocks Ann from the request.
        ann.submit_in_entry("Block", bo_name,
                            f"Block {bo_name}? They can no longer send you requests or see when you play.")
        ann.expect(ann.notice() == f"{bo_name} is blocked and can't send you requests.", f"block: {ann.notice()!r}")
        ann.expect(ann.section("Blocked") == [bo_name], f"blocked: {ann.section('Blocked')}")
        ann.shot("friends-blocked")
        bo.go("/friends")
        bo.expect(bo.section("Your friends") == [], f"Bo still lists Ann: {bo.section('Your friends')}")
        bo.shot("friends-after-the-block")
        ann.submit_in_entry("Unblock", bo_name)
        ann.expect(ann.notice() == "that player is unblocked.", f"unblock: {ann.notice()!r}")
        ann.keyboard_add(bo_name)
        bo.go("/friends")
        bo.submit_in_entry("Decline", ann_name)
        bo.expect(bo.notice() == "that player is off your list.", f"decline: {bo.notice()!r}")
        bo.shot("friends-declined")
        ann.go("/friends")
        ann.expect(ann.section("Waiting for an answer") is None, "a declined request still waits")
        player_pages(ann, password)
        failures += ann.failures + bo.failures
        print(f"{width}px: {len(ann.pages | bo.pages)} pages checked", flush=True)
    finally:
        ann_driver.quit()
        bo_driver.quit()
    return failures


def submit_in_entry(self, label, name, question=None):
    """Clicks the button of that label in the entry of that name; a button that asks first
    (Block, Remove) gets its question, dismissed once (nothing may change) and then accepted."""
    from selenium.webdriver.common.by import By
    for form in self.driver.find_elements(By.CSS_SELECTOR, "main ul.people form"):
        if form.find_element(By.NAME, "name").get_attribute("value") == name and \
                form.find_element(By.TAG_NAME, "button").text == label:
            if form.get_attribute("data-confirm") is None:
                self.click(form.find_element(By.TAG_NAME, "button"))
                return
            self.answer_question(form.find_element(By.TAG_NAME, "button"), False, question)
            self.expect(self.driver.current_url.endswith("/friends"), f"dismissed {label} left the page")
            self.answer_question(form.find_element(By.TAG_NAME, "button"), True, question)
            return
    self.fail(f"no {label} for {name} on {self.driver.current_url}")


People.submit_in_entry = submit_in_entry


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if site_flow.chromium_binary() is None or not (
            site_flow.shutil.which("chromedriver") or os.path.exists("/usr/lib/chromium/chromedriver")):
        print("Chromium or chromedriver is not installed: skipped")
        return SKIP
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("python3-selenium is not installed: skipped")
        return SKIP
    if not os.path.exists(AXE):
        print(f"FAIL: {AXE} is missing: run scripts/install-deps")
        return 1
    os.makedirs(args.out, exist_ok=True)
    failures = []
    with tempfile.TemporaryDirectory() as workdir:
        # User IDs 1 to 5; Bo360 and Bo1280 have a request from Cyd, one to Dee and a block of Eve.
        for name in ("Bo360", "Bo1280", "Cyd", "Dee", "Eve"):
            site_flow.subprocess.run([os.path.abspath(args.server), "add-account", name], cwd=workdir,
                                     input=b"friend-pass-1\n", check=True, capture_output=True)
        with open(os.path.join(workdir, "friends.txt"), "w") as f:
            f.write("request 1 4\nrequest 2 4\nrequest 3 1\nrequest 3 2\nblock 1 5\nblock 2 5\n")
        server = site_flow.start_server(os.path.abspath(args.server), workdir)
        try:
            for width, height, mobile in ((360, 780, True), (1280, 900, False)):
                def make_driver():
                    driver = site_flow.make_driver(tempfile.mkdtemp(dir=workdir))
                    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                           {"width": width, "height": height, "deviceScaleFactor": 1,
                                            "mobile": mobile})
                    return driver
                failures += two_players(make_driver, args.out, width)
        finally:
            server.terminate()
            server.wait(timeout=10)
    print(f"screenshots in {args.out}")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
