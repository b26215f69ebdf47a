#!/usr/bin/python3
"""The website in a real browser: headless Chromium driven over WebDriver (python3-selenium with
chromium-driver) signs up, saves the recovery code, logs out, logs in, changes the password,
saves the code that replaces it and resets with that code, at a phone-sized and at a desktop
viewport. Every page must load without a Content-Security-Policy violation or a script error in
the console, and a screenshot of each is saved in the output directory.

Starts its own server on 127.0.10.30 with a certificate made by openssl; the browser reaches
it by the site's name through a host-resolver rule. Exits 77 (skipped) only when Chromium or
its driver is not installed at all."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ADDRESS = "127.0.10.30"
ORIGIN = "https://valdrome.test"
SKIP = 77


def chromium_binary():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def start_server(binary, workdir):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=valdrome.test", "-addext", "subjectAltName=DNS:valdrome.test",
                    "-keyout", "key.pem", "-out", "chain.pem"], cwd=workdir, check=True, capture_output=True)
    out = open(os.path.join(workdir, "server.out"), "w")
    err = open(os.path.join(workdir, "server.err"), "w")
    server = subprocess.Popen([binary, "serve", "--bind", ADDRESS, "--tls-cert", "chain.pem", "--tls-key", "key.pem",
                               "--web-origin", ORIGIN], cwd=workdir, stdout=out, stderr=err)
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


def make_driver(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium_binary()
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", f"--host-resolver-rules=MAP valdrome.test {ADDRESS}",
                 # The certificate is the test's own, self-signed: trusted here and nowhere else.
                 "--ignore-certificate-errors"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/lib/chromium/chromedriver"
    return webdriver.Chrome(service=Service(driver_path), options=options)


class Flow:
    def __init__(self, driver, out_dir, width):
        self.driver = driver
        self.out_dir = out_dir
        self.width = width
        self.step = 0
        self.failures = []

    def fail(self, message):
        self.failures.append(f"{self.width}px: {message}")
        print(f"FAIL: {self.width}px: {message}", flush=True)

    def console_problems(self, expected_status=None):
        problems = []
        for entry in self.driver.get_log("browser"):
            text = entry.get("message", "")
            # A page answered with an error status is logged as a failed load of the page itself.
            if expected_status and text.startswith(self.driver.current_url + " - Failed to load resource") and \
                    f"status of {expected_status} " in text:
                continue
            if entry.get("level") == "SEVERE" or "Content Security Policy" in text or "Refused to" in text:
                problems.append(text)
        return problems

    def shot(self, name, expected_status=None):
        """After each page: the console is clean, the page fits the viewport, a screenshot."""
        self.step += 1
        for problem in self.console_problems(expected_status):
            self.fail(f"console on {name}: {problem}")
        overflow = self.driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
        if overflow > 0:
            self.fail(f"{name} is {overflow}px wider than the viewport")
        sheet = self.driver.execute_script("return document.styleSheets.length;")
        if sheet < 1:
            self.fail(f"{name} has no style sheet")
        path = os.path.join(self.out_dir, f"{self.width}-{self.step:02d}-{name}.png")
        self.driver.save_screenshot(path)

    def go(self, path):
        self.driver.get(ORIGIN + path)

    def fill(self, fields):
        from selenium.webdriver.common.by import By
        for name, value in fields.items():
            box = self.driver.find_element(By.NAME, name)
            box.clear()
            box.send_keys(value)

    def click(self, element):
        """Clicks and waits until the next page has loaded."""
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        old = self.driver.find_element(By.TAG_NAME, "html")
        element.click()

        def gone(_):
            # Mid-navigation the browser may answer either "stale" or "not in the document".
            try:
                old.is_enabled()
                return False
            except WebDriverException:
                return True
        WebDriverWait(self.driver, 20).until(gone)
        WebDriverWait(self.driver, 20).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def answer_question(self, element, accept, expected=None):
        """Clicks a button whose form asks first (data-confirm): the question must come, with
        `expected` as its text when given; accepted, the next page is waited for; dismissed, the
        page must stay as it was."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions
        from selenium.webdriver.support.ui import WebDriverWait
        old = self.driver.find_element(By.TAG_NAME, "html")
        element.click()
        try:
            WebDriverWait(self.driver, 5).until(expected_conditions.alert_is_present())
        except Exception:  # noqa: BLE001 - any failure to see the question is the fault
            self.fail(f"no question before {element.text!r}")
            return
        alert = self.driver.switch_to.alert
        if expected is not None:
            self.expect(alert.text == expected, f"the question is {alert.text!r}")
        if not accept:
            alert.dismiss()
            self.expect(old.is_enabled() and self.driver.find_element(By.TAG_NAME, "html") == old,
                        "dismissing the question left the page")
            return
        alert.accept()

        def gone(_):
            from selenium.common.exceptions import WebDriverException
            try:
                old.is_enabled()
                return False
            except WebDriverException:
                return True
        WebDriverWait(self.driver, 20).until(gone)
        WebDriverWait(self.driver, 20).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def submit(self, label):
        from selenium.webdriver.common.by import By
        buttons = [b for b in self.driver.find_elements(By.CSS_SELECTOR, "main button") if b.text.strip() == label]
        if not buttons:
            self.fail(f"no button {label!r} on {self.driver.current_url}")
            return
        self.click(buttons[0])

    def expect(self, condition, message):
        if not condition:
            self.fail(message + f" (at {self.driver.current_url})")
        return condition

    def skip_friends_page(self):
        """Logging in and signing up lead to the friends page, which is not part of this flow:
        its console lines are passed over."""
        self.driver.get_log("browser")

    def page_text(self):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.TAG_NAME, "main").text

    def recovery_code(self):
        from selenium.webdriver.common.by import By
        found = self.driver.find_elements(By.CSS_SELECTOR, "p.recovery-code")
        return found[0].text if found else None

    def run(self, name, password, new_password, reset_password):
        from selenium.webdriver.common.by import By
        self.go("/")
        self.shot("home")
        self.go("/signup")
        self.shot("signup")
        self.fill({"name": name, "password": password, "confirm": password})
        self.submit("Create account")
        code = self.recovery_code()
        self.expect(code and re.fullmatch(r"[0-9A-Z]{4}(-[0-9A-Z]{4}){4}", code), f"no recovery code shown: {code}")
        self.shot("recovery-code")
        # The friends page it leads to is not part of this flow.
        saved = self.driver.find_element(By.LINK_TEXT, "I saved it").get_attribute("href")
        self.expect(saved == ORIGIN + "/friends?m=welcome", f"I saved it leads to {saved}")
        self.go("/account")
        self.shot("account")
        self.click(self.driver.find_element(By.CSS_SELECTOR, "form[action='/logout'] button"))
        self.expect("You are logged out." in self.page_text(), "no logged-out notice")
        self.shot("logged-out")
        self.fill({"name": name, "password": password})
        self.submit("Log in")
        self.expect(self.driver.current_url == ORIGIN + "/friends", "logging in leads elsewhere")
        self.skip_friends_page()
        self.go("/account")
        self.expect("Change password" in self.page_text(), "not logged in after logging in")
        self.fill({"current": password, "password": new_password, "confirm": new_password})
        self.submit("Change password")
        self.expect("Password changed." in self.page_text(), "no password-changed notice")
        # The change replaces the recovery code: the one from the sign-up no longer works.
        changed_code = self.recovery_code()
        self.expect(changed_code and changed_code != code, f"the change gave no new code: {changed_code}")
        self.shot("password-changed")
        code = changed_code
        self.click(self.driver.find_element(By.CSS_SELECTOR, "form[action='/logout'] button"))
        self.click(self.driver.find_element(By.LINK_TEXT, "Forgot your password?"))
        self.shot("forgot")
        self.fill({"name": name, "code": code.lower().replace("-", " "), "password": reset_password,
                   "confirm": reset_password})
        self.submit("Reset password")
        new_code = self.recovery_code()
        self.expect(new_code and new_code != code, f"the reset gave no new code: {new_code}")
        self.expect("Your old recovery code no longer works." in self.page_text(), "no reset notice")
        self.shot("reset-code")
        # The new password is the one that works now.
        self.click(self.driver.find_element(By.CSS_SELECTOR, "form[action='/logout'] button"))
        self.fill({"name": name, "password": new_password})
        self.submit("Log in")
        self.expect("Wrong name or password." in self.page_text(), "the changed password still works after the reset")
        self.shot("wrong-login", expected_status=401)
        self.fill({"name": name, "password": reset_password})
        self.submit("Log in")
        self.skip_friends_page()
        self.go("/account")
        self.expect("Log out everywhere" in self.page_text(), "the reset password does not log in")
        self.shot("account-after-reset")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if chromium_binary() is None or not (shutil.which("chromedriver") or os.path.exists("/usr/lib/chromium/chromedriver")):
        print("Chromium or chromedriver is not installed: skipped")
        return SKIP
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("python3-selenium is not installed: skipped")
        return SKIP
    os.makedirs(args.out, exist_ok=True)
    failures = []
    with tempfile.TemporaryDirectory() as workdir:
        server = start_server(os.path.abspath(args.server), workdir)
        try:
            for width, height, mobile in ((360, 780, True), (1280, 900, False)):
                profile = tempfile.mkdtemp(dir=workdir)
                driver = make_driver(profile)
                try:
                    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                           {"width": width, "height": height, "deviceScaleFactor": 1,
                                            "mobile": mobile})
                    flow = Flow(driver, args.out, width)
                    flow.run(f"Browser{width}", "first-pass-1", "second-pass-2", "third-pass-3")
                    failures += flow.failures
                finally:
                    driver.quit()
        finally:
            server.terminate()
            server.wait(timeout=10)
            with open(os.path.join(workdir, "server.err")) as f:
                errors = f.read()
        for secret in ("first-pass-1", "second-pass-2", "third-pass-3"):
            if secret in errors:
                failures.append(f"a password is in the server's log: {secret}")
    print(f"screenshots in {args.out}")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
