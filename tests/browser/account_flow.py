#!/usr/bin/python3
"""A player's own account in headless Chromium, at 360 and 1280 px and in the light and the dark
colour scheme:

- the recovery code page's Copy (the clipboard read back, the button saying "Copied") and
  Save as file;
- the notifications page without a device offers no test and no removal;
- "Log out everywhere" asks first, and dismissing keeps the player logged in;
- "Delete account" by keyboard alone (Tab, typing, Space, Enter): its question dismissed changes
  nothing, accepted it deletes the account and the home page says so; the name no longer logs in;
- the dark theme is dark and the light one light;
- on every page the checks of friends_flow (axe-core with no serious or critical violation, the
  page fitting its width, named controls, visible focus on every Tab stop) and a screenshot.

Starts its own server on 127.0.12.40. Exits 77 (skipped) only when Chromium, its driver or
Selenium is not installed at all."""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import friends_flow  # noqa: E402
import site_flow  # noqa: E402

site_flow.ADDRESS = "127.0.12.40"
ORIGIN = site_flow.ORIGIN
SKIP = 77
PASSWORD = "own-account-pass-1"
SCHEMES = {"light": "rgb(255, 255, 255)", "dark": "rgb(11, 18, 32)"}


def name_for(width, scheme):
    return f"Own{width}{scheme}"


def wait_for_question(flow):
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        WebDriverWait(flow.driver, 5).until(expected_conditions.alert_is_present())
        return flow.driver.switch_to.alert
    except Exception:  # noqa: BLE001 - not seeing the question is the fault
        flow.fail(f"no question at {flow.driver.current_url}")
        return None


def wait_for_page(flow, old):
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.support.ui import WebDriverWait

    def gone(_):
        try:
            old.is_enabled()
            return False
        except WebDriverException:
            return True
    WebDriverWait(flow.driver, 20).until(gone)
    WebDriverWait(flow.driver, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")


def in_form(flow, action, selector):
    from selenium.webdriver.common.by import By
    return flow.driver.find_element(By.CSS_SELECTOR, f"form[action='{action}'] {selector}")


def recovery_code_page(flow, scheme):
    from selenium.webdriver.common.by import By
    flow.go("/account")
    in_form(flow, "/account/recovery", "input[name=current]").send_keys(PASSWORD)
    flow.click(in_form(flow, "/account/recovery", "button"))
    code = flow.recovery_code()
    flow.expect(code is not None, "no recovery code page")
    copy = flow.driver.find_element(By.ID, "code-copy")
    save = flow.driver.find_element(By.ID, "code-save")
    flow.expect(copy.is_displayed() and save.is_displayed(), "Copy and Save as file are not shown")
    flow.shot(f"{scheme}-recovery-code")
    copy.click()
    flow.driver.set_script_timeout(10)
    pasted = flow.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "navigator.clipboard.readText().then(done, e => done('refused: ' + e));")
    flow.expect(pasted == code, f"the clipboard holds {pasted!r}, not the code")
    flow.expect(copy.text == "Copied", f"the copy button says {copy.text!r}")
    flow.expect(flow.driver.find_element(By.ID, "code-said").text == "The code is on your clipboard.",
                "no word that the code was copied")
    save.click()
    flow.expect(flow.driver.find_element(By.ID, "code-said").text == "Saved as valdrome-recovery-code.txt.",
                "no word that the code was saved")
    flow.shot(f"{scheme}-recovery-code-copied")


def notifications_without_devices(flow, scheme):
    from selenium.webdriver.common.by import By
    flow.go("/notifications")
    text = flow.page_text()
    flow.expect("No devices registered." in text, "the page does not say there is no device")
    flow.expect("To register this device" in text, "the page does not say how to register this device")
    buttons = [b.text for b in flow.driver.find_elements(By.CSS_SELECTOR, "main button") if b.is_displayed()]
    flow.expect("Send a test" not in buttons and "Remove all devices" not in buttons,
                f"offered without a device: {buttons}")
    flow.shot(f"{scheme}-notifications")


def everywhere_dismissed(flow):
    from selenium.webdriver.common.by import By
    flow.go("/account")
    old = flow.driver.find_element(By.TAG_NAME, "html")
    in_form(flow, "/account/everywhere", "button").click()
    question = wait_for_question(flow)
    if question is None:
        return
    flow.expect(question.text.startswith("Log out of every browser"), f"the question is {question.text!r}")
    question.dismiss()
    flow.expect(flow.driver.find_element(By.TAG_NAME, "html") == old, "dismissing left the page")
    flow.go("/account")
    flow.expect(flow.driver.current_url == ORIGIN + "/account", "dismissing logged out")


def delete_by_keyboard(flow, scheme, name):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    flow.go("/account")
    flow.expect("Delete account" in flow.page_text(), "no Delete account section")
    flow.shot(f"{scheme}-account")
    flow.driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0);")
    flow.tab_to(lambda f: f["name"] == "current" and f["action"] == "/account/delete", "the delete password field")
    flow.keys(PASSWORD)
    flow.tab_to(lambda f: f["name"] == "understood", "the confirmation box")
    flow.keys(Keys.SPACE)
    flow.expect(in_form(flow, "/account/delete", "input[name=understood]").is_selected(), "Space did not tick the box")
    flow.tab_to(lambda f: f["tag"] == "button" and f["action"] == "/account/delete", "the Delete account button")
    old = flow.driver.find_element(By.TAG_NAME, "html")
    flow.keys(Keys.ENTER)
    question = wait_for_question(flow)
    if question is None:
        return
    flow.expect(question.text == f"Delete the account {name} and everything the server keeps about it? This cannot "
                "be undone.", f"the question is {question.text!r}")
    question.dismiss()
    flow.expect(flow.driver.find_element(By.TAG_NAME, "html") == old, "dismissing left the page")
    # Asked again, accepted.
    flow.keys(Keys.ENTER)
    question = wait_for_question(flow)
    if question is None:
        return
    question.accept()
    wait_for_page(flow, old)
    flow.expect(flow.driver.current_url == ORIGIN + "/?m=deleted", f"deleting leads to {flow.driver.current_url}")
    flow.expect("Your account has been deleted." in flow.page_text(), "the home page does not say it")
    flow.expect("__Host-session" not in [c["name"] for c in flow.driver.get_cookies()], "the session cookie stays")
    flow.shot(f"{scheme}-deleted")
    flow.go("/login")
    flow.fill({"name": name, "password": PASSWORD})
    flow.submit("Log in")
    flow.expect("Wrong name or password." in flow.page_text(), "the deleted account still logs in")


def one_player(driver, out_dir, width, scheme):
    flow = friends_flow.People(driver, out_dir, width, scheme)
    name = name_for(width, scheme)
    flow.go("/login")
    background = driver.execute_script("return getComputedStyle(document.body).backgroundColor;")
    flow.expect(background == SCHEMES[scheme], f"{scheme} background is {background}")
    flow.fill({"name": name, "password": PASSWORD})
    flow.submit("Log in")
    flow.skip_friends_page()
    recovery_code_page(flow, scheme)
    notifications_without_devices(flow, scheme)
    everywhere_dismissed(flow)
    delete_by_keyboard(flow, scheme, name)
    return flow.failures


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
    if not os.path.exists(friends_flow.AXE):
        print(f"FAIL: {friends_flow.AXE} is missing: run scripts/install-deps")
        return 1
    os.makedirs(args.out, exist_ok=True)
    failures = []
    with tempfile.TemporaryDirectory() as workdir:
        for width in (360, 1280):
            for scheme in SCHEMES:
                site_flow.subprocess.run([os.path.abspath(args.server), "add-account", name_for(width, scheme)],
                                         cwd=workdir, input=(PASSWORD + "\n").encode(), check=True,
                                         capture_output=True)
        server = site_flow.start_server(os.path.abspath(args.server), workdir)
        try:
            for width, height, mobile in ((360, 780, True), (1280, 900, False)):
                for scheme in SCHEMES:
                    driver = site_flow.make_driver(tempfile.mkdtemp(dir=workdir))
                    try:
                        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                               {"width": width, "height": height, "deviceScaleFactor": 1,
                                                "mobile": mobile})
                        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                               {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                        driver.execute_cdp_cmd("Browser.grantPermissions",
                                               {"origin": ORIGIN,
                                                "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
                        failures += one_player(driver, args.out, width, scheme)
                    finally:
                        driver.quit()
        finally:
            server.terminate()
            server.wait(timeout=10)
    print(f"screenshots in {args.out}")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
