// Runs the page script and the service worker, as served, against fake browser objects and
// checks what they show and send. Usage: node scripts_check.js APP_JS SW_JS; prints "ok N".
"use strict";
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

const [appSource, workerSource] = [fs.readFileSync(process.argv[2], "utf8"), fs.readFileSync(process.argv[3], "utf8")];
// Objects made inside the scripts' own context have other prototypes: compare their JSON.
const same = (actual, expected) => assert.deepStrictEqual(JSON.parse(JSON.stringify(actual)), expected);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0)).then(() => new Promise((r) => setTimeout(r, 0)));

function element() {
  const handlers = {};
  return {
    textContent: "", hidden: true, disabled: false, attributes: {},
    getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; },
    addEventListener(type, handler) { handlers[type] = handler; },
    click() { handlers.click(); },
    fire(type, event) { handlers[type](event); }
  };
}

// A browser with Push support unless told otherwise. `options` tune its answers.
function browser(options = {}) {
  const page = { push: element(), "push-status": element(), "push-on": element(), "push-off": element() };
  page.push.attributes = { "data-csrf": "tok123", "data-key": "BAEC_-8" };
  const log = { fetches: [], subscribeOptions: null, unsubscribed: 0, registered: [] };
  let current = options.subscribed ? subscription("https://push.example/old") : null;
  function subscription(endpoint) {
    return {
      endpoint,
      toJSON() { return { endpoint, keys: { p256dh: "P-KEY", auth: "A-KEY" } }; },
      unsubscribe() { log.unsubscribed += 1; current = null; return Promise.resolve(true); }
    };
  }
  const worker = {
    pushManager: {
      getSubscription() { return Promise.resolve(current); },
      subscribe(o) {
        log.subscribeOptions = o;
        if (options.subscribeFails) { return Promise.reject(new Error("no push service")); }
        current = subscription("https://push.example/new");
        return Promise.resolve(current);
      }
    }
  };
  const Notification = {
    permission: options.permission || "default",
    requestPermission() { Notification.permission = options.grant || "granted"; return Promise.resolve(Notification.permission); }
  };
  const navigator = {
    userAgent: options.userAgent || "Mozilla/5.0 (X11; Linux x86_64)", platform: "Linux x86_64", maxTouchPoints: 0,
    serviceWorker: {
      register(path, o) {
        log.registered.push([path, o.scope]);
        return options.registerFails ? Promise.reject(new Error("insecure")) : Promise.resolve(worker);
      }
    }
  };
  if (options.noServiceWorker) { delete navigator.serviceWorker; }
  const window = {
    PushManager: function () {}, Notification, matchMedia: () => ({ matches: false }),
    isSecureContext: true,
    confirm(question) { log.asked.push(question); return options.answer !== false; }
  };
  if (options.clipboard !== false) {
    navigator.clipboard = {
      writeText(text) { log.copied.push(text); return options.clipboardRefuses ? Promise.reject(new Error("no")) : Promise.resolve(); }
    };
  }
  const forms = (options.forms || []).map((question) => {
    const form = element();
    form.attributes["data-confirm"] = question;
    return form;
  });
  const codePage = options.code ? {
    "code-actions": element(), "code-copy": element(), "code-save": element(), "code-said": element()
  } : {};
  for (const button of ["code-copy", "code-save"].filter((id) => codePage[id])) {
    codePage[button].classList = { names: [], add(name) { this.names.push(name); } };
    codePage[button].hidden = false;
  }
  const body = { appendChild(link) { log.saved.push({ download: link.download, href: link.href }); } };
  const document = {
    getElementById: (id) => codePage[id] || (options.noBox && id === "push" ? null : page[id] || null),
    querySelectorAll: (selector) => (selector === "form[data-confirm]" ? forms : []),
    querySelector: (selector) => (selector === ".recovery-code" && options.code ? { textContent: ` ${options.code}\n` } : null),
    createElement: () => ({ click() { log.clicked += 1; }, remove() {} }),
    body
  };
  Object.assign(log, { asked: [], copied: [], saved: [], clicked: 0, blobs: [] });
  const context = {
    document, navigator, window, Notification, URLSearchParams, atob, console, location: { host: "valdrome.test" },
    Blob: function (parts, o) { log.blobs.push({ text: parts.join(""), type: o.type }); },
    URL: { createObjectURL: () => "blob:1", revokeObjectURL() {} },
    setTimeout,
    fetch(path, init) {
      log.fetches.push({ path, init, fields: Object.fromEntries(new URLSearchParams(init.body)) });
      const status = options.status || 204;
      return Promise.resolve({ ok: status >= 200 && status < 300, status });
    }
  };
  vm.runInNewContext(appSource, context);
  return { page, log, forms, codePage, status: () => page["push-status"].textContent };
}

const tests = [];
const test = (name, body) => tests.push([name, body]);

test("a form that cannot be undone asks first and posts only when accepted", async () => {
  for (const answer of [true, false]) {
    const b = browser({ noBox: true, forms: ["Block Ann?"], answer });
    let prevented = false;
    b.forms[0].fire("submit", { preventDefault() { prevented = true; } });
    same(b.log.asked, ["Block Ann?"]);
    assert.strictEqual(prevented, !answer);
  }
});

test("the recovery code page copies the code and saves it as a file", async () => {
  const b = browser({ noBox: true, code: "ABCD-EFGH-JKLM-NPQR-STUV" });
  assert.strictEqual(b.codePage["code-actions"].hidden, false);
  b.codePage["code-copy"].click();
  await settle();
  same(b.log.copied, ["ABCD-EFGH-JKLM-NPQR-STUV"]);
  assert.strictEqual(b.codePage["code-copy"].textContent, "Copied");
  same(b.codePage["code-copy"].classList.names, ["copied"]);
  assert.strictEqual(b.codePage["code-said"].textContent, "The code is on your clipboard.");
  b.codePage["code-save"].click();
  same(b.log.saved, [{ download: "valdrome-recovery-code.txt", href: "blob:1" }]);
  assert.strictEqual(b.log.clicked, 1);
  assert.strictEqual(b.log.blobs[0].type, "text/plain");
  assert.ok(b.log.blobs[0].text.startsWith("ABCD-EFGH-JKLM-NPQR-STUV\nYour Valdrome City recovery code for valdrome.test"));
  assert.strictEqual(b.log.blobs[0].text.split("\n").length, 3);  // the code, one line, the end
  const refused = browser({ noBox: true, code: "ABCD-EFGH-JKLM-NPQR-STUV", clipboardRefuses: true });
  refused.codePage["code-copy"].click();
  await settle();
  assert.strictEqual(refused.codePage["code-copy"].textContent, "");
  assert.strictEqual(refused.codePage["code-said"].textContent,
    "Copying was not allowed: select the code and copy it by hand.");
  const noClipboard = browser({ noBox: true, code: "ABCD-EFGH-JKLM-NPQR-STUV", clipboard: false });
  assert.strictEqual(noClipboard.codePage["code-copy"].hidden, true);
  assert.strictEqual(noClipboard.codePage["code-save"].hidden, false);
});

test("nothing happens without the push card", async () => {
  const b = browser({ noBox: true });
  await settle();
  assert.deepStrictEqual(b.log.registered, []);
});

test("no support", async () => {
  const b = browser({ noServiceWorker: true });
  assert.strictEqual(b.status(), "This browser cannot receive notifications.");
  const phone = browser({ noServiceWorker: true, userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 16_4 like Mac OS X)" });
  assert.strictEqual(phone.status(),
    "On iPhone and iPad, add this site to your Home Screen first (see below), then open it from there.");
  assert.ok(phone.page["push-on"].hidden && phone.page["push-off"].hidden);
});

test("states on load", async () => {
  const fresh = browser();
  await settle();
  assert.deepStrictEqual(fresh.log.registered, [["/sw.js", "/"]]);
  assert.strictEqual(fresh.status(), "This device does not get notifications yet.");
  assert.ok(!fresh.page["push-on"].hidden && fresh.page["push-off"].hidden);
  const on = browser({ subscribed: true });
  await settle();
  assert.strictEqual(on.status(), "This device gets notifications.");
  assert.ok(on.page["push-on"].hidden && !on.page["push-off"].hidden);
  const blocked = browser({ permission: "denied", subscribed: true });
  await settle();
  assert.strictEqual(blocked.status(), "Notifications are blocked for this site in your browser settings.");
  assert.ok(blocked.page["push-on"].hidden && blocked.page["push-off"].hidden);
  const broken = browser({ registerFails: true });
  await settle();
  assert.strictEqual(broken.status(), "Notifications are unavailable: insecure");
});

test("turning on posts the subscription", async () => {
  const b = browser();
  await settle();
  b.page["push-on"].click();
  assert.ok(b.page["push-on"].disabled && b.page["push-off"].disabled);
  await settle();
  assert.strictEqual(b.log.subscribeOptions.userVisibleOnly, true);
  assert.deepStrictEqual(Array.from(b.log.subscribeOptions.applicationServerKey), [4, 1, 2, 255, 239]);
  assert.strictEqual(b.log.fetches.length, 1);
  const sent = b.log.fetches[0];
  assert.strictEqual(sent.path, "/notifications/subscribe");
  assert.strictEqual(sent.init.method, "POST");
  assert.strictEqual(sent.init.credentials, "same-origin");
  assert.strictEqual(sent.init.headers["Content-Type"], "application/x-www-form-urlencoded");
  assert.deepStrictEqual(sent.fields, { csrf: "tok123", endpoint: "https://push.example/new", p256dh: "P-KEY", auth: "A-KEY" });
  assert.strictEqual(b.status(), "This device gets notifications.");
  assert.ok(!b.page["push-on"].disabled && !b.page["push-off"].disabled);
});

test("a refused subscription is undone", async () => {
  for (const [status, text] of [[422, "This browser's push service is not supported."],
                                [500, "The server did not save it. Reload and try again."]]) {
    const b = browser({ status });
    await settle();
    b.page["push-on"].click();
    await settle();
    assert.strictEqual(b.log.unsubscribed, 1);
    assert.strictEqual(b.status(), text);
  }
});

test("permission refused or failure", async () => {
  const refused = browser({ grant: "denied" });
  await settle();
  refused.page["push-on"].click();
  await settle();
  assert.strictEqual(refused.status(), "Permission was not given, so nothing changed.");
  assert.strictEqual(refused.log.fetches.length, 0);
  const failing = browser({ subscribeFails: true });
  await settle();
  failing.page["push-on"].click();
  await settle();
  assert.strictEqual(failing.status(), "Could not turn notifications on: no push service");
  assert.ok(!failing.page["push-on"].disabled);
});

test("turning off", async () => {
  const b = browser({ subscribed: true });
  await settle();
  b.page["push-off"].click();
  await settle();
  assert.strictEqual(b.log.fetches[0].path, "/notifications/unsubscribe");
  assert.deepStrictEqual(b.log.fetches[0].fields, { csrf: "tok123", endpoint: "https://push.example/old" });
  assert.strictEqual(b.log.unsubscribed, 1);
  assert.strictEqual(b.status(), "This device does not get notifications yet.");
});

// The service worker, with a fake worker scope.
function worker(windows = []) {
  const handlers = {};
  const log = { shown: [], opened: [], navigated: [], focused: 0, skipped: 0, claimed: 0 };
  const self = {
    location: { origin: "https://site.test" },
    addEventListener(type, handler) { handlers[type] = handler; },
    skipWaiting() { log.skipped += 1; },
    registration: { showNotification(title, o) { log.shown.push([title, o]); return Promise.resolve(); } },
    clients: {
      claim() { log.claimed += 1; return Promise.resolve(); },
      matchAll() { return Promise.resolve(windows); },
      openWindow(url) { log.opened.push(url); return Promise.resolve(null); }
    }
  };
  for (const w of windows) {
    w.focus = () => { log.focused += 1; return Promise.resolve(w); };
    w.navigate = (url) => { log.navigated.push(url); return Promise.resolve(w); };
  }
  vm.runInNewContext(workerSource, { self, URL, console });
  const fire = async (type, event) => {
    let waited = Promise.resolve();
    event.waitUntil = (p) => { waited = p; };
    handlers[type](event);
    await waited;
  };
  return { log, fire };
}

test("worker shows pushes with defaults", async () => {
  const w = worker();
  await w.fire("install", {});
  await w.fire("activate", {});
  assert.strictEqual(w.log.skipped, 1);
  assert.strictEqual(w.log.claimed, 1);
  await w.fire("push", { data: { json() { throw new SyntaxError("bad"); } } });
  await w.fire("push", { data: null });
  await w.fire("push", { data: { json: () => ({ title: 5, body: "Nitro is online", tag: "f1", url: "/friends?x" }) } });
  const defaults = { body: "", icon: "/icon-192.png", badge: "/icon-192.png", tag: "valdrome", data: { url: "/friends" } };
  same(w.log.shown[0], ["Cindral Valdrome", defaults]);
  same(w.log.shown[1], ["Cindral Valdrome", defaults]);
  same(w.log.shown[2][1], { body: "Nitro is online", icon: "/icon-192.png", badge: "/icon-192.png",
                                              tag: "f1", data: { url: "/friends?x" } });
});

test("worker opens only its own origin", async () => {
  const click = (url) => {
    let closed = 0;
    return { notification: { data: { url }, close() { closed += 1; } }, closed: () => closed };
  };
  const none = worker();
  await none.fire("notificationclick", click("https://evil.test/x"));
  await none.fire("notificationclick", click("//evil.test/x"));
  assert.deepStrictEqual(none.log.opened, []);
  await none.fire("notificationclick", click("/friends"));
  assert.deepStrictEqual(none.log.opened, ["https://site.test/friends"]);
  const open = worker([{ url: "https://other.test/" }, { url: "https://site.test/account" }]);
  await open.fire("notificationclick", click("/friends"));
  assert.deepStrictEqual(open.log.navigated, ["https://site.test/friends"]);
  assert.strictEqual(open.log.focused, 1);
  assert.deepStrictEqual(open.log.opened, []);
});

(async () => {
  for (const [name, body] of tests) {
    try {
      await body();
    } catch (error) {
      console.log("FAIL " + name + ": " + (error && error.stack));
      process.exit(1);
    }
  }
  console.log("ok " + tests.length);
})();
