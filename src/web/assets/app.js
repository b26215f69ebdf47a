// The site's only script. Every page works without it; where it runs it adds:
// - a question before each form that cannot be undone (data-confirm), asked with confirm();
// - Copy and Save as file on the recovery code page;
// - on the notifications page, turning Web Push on and off for this browser.
(function () {
  "use strict";

  // A form with data-confirm posts only once its question is accepted.
  Array.prototype.forEach.call(document.querySelectorAll("form[data-confirm]"), function (form) {
    form.addEventListener("submit", function (event) {
      if (!window.confirm(form.getAttribute("data-confirm"))) {
        event.preventDefault();
      }
    });
  });
})();

(function () {
  "use strict";

  var actions = document.getElementById("code-actions");
  var shown = document.querySelector(".recovery-code");
  if (!actions || !shown) {
    return;
  }
  var copyButton = document.getElementById("code-copy");
  var saveButton = document.getElementById("code-save");
  var said = document.getElementById("code-said");
  var code = shown.textContent.trim();

  function say(text) {
    said.textContent = text;
  }

  if (navigator.clipboard && window.isSecureContext) {
    copyButton.addEventListener("click", function () {
      navigator.clipboard.writeText(code).then(function () {
        copyButton.textContent = "Copied";
        copyButton.classList.add("copied");
        say("The code is on your clipboard.");
      }, function () {
        say("Copying was not allowed: select the code and copy it by hand.");
      });
    });
  } else {
    copyButton.hidden = true;
  }

  saveButton.addEventListener("click", function () {
    var text = code + "\n" + "Your Valdrome City recovery code for " + location.host +
      ": on the site's \u201cForgot your password?\u201d page it sets a new password for your account.\n";
    var link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
    link.download = "valdrome-recovery-code.txt";
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(function () {
      URL.revokeObjectURL(link.href);
    }, 1000);
    say("Saved as valdrome-recovery-code.txt.");
  });

  actions.hidden = false;
})();

(function () {
  "use strict";

  var box = document.getElementById("push");
  if (!box) {
    return;
  }
  var statusText = document.getElementById("push-status");
  var onButton = document.getElementById("push-on");
  var offButton = document.getElementById("push-off");
  var csrf = box.getAttribute("data-csrf") || "";
  var serverKey = box.getAttribute("data-key") || "";

  function say(text) {
    statusText.textContent = text;
  }

  function show(onVisible, offVisible) {
    onButton.hidden = !onVisible;
    offButton.hidden = !offVisible;
  }

  function messageOf(error) {
    return error && error.message ? error.message : String(error);
  }

  function isAppleMobile() {
    var touchMac = navigator.platform === "MacIntel" && navigator.maxTouchPoints > 1;
    return /iPhone|iPad|iPod/.test(navigator.userAgent) || touchMac;
  }

  function startedFromHomeScreen() {
    return navigator.standalone === true ||
      (window.matchMedia && window.matchMedia("(display-mode: standalone)").matches);
  }

  // The server's key arrives as base64url; the push manager wants its bytes.
  function keyBytes(text) {
    var base64 = text.replace(/-/g, "+").replace(/_/g, "/");
    while (base64.length % 4 !== 0) {
      base64 += "=";
    }
    var raw = atob(base64);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i += 1) {
      bytes[i] = raw.charCodeAt(i);
    }
    return bytes;
  }

  function post(path, fields) {
    var body = new URLSearchParams();
    Object.keys(fields).forEach(function (name) {
      body.append(name, fields[name]);
    });
    return fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: body.toString()
    });
  }

  if (!("serviceWorker" in navigator) || !("PushManager" in window) || !("Notification" in window)) {
    if (isAppleMobile() && !startedFromHomeScreen()) {
      say("On iPhone and iPad, add this site to your Home Screen first (see below), then open it from there.");
    } else {
      say("This browser cannot receive notifications.");
    }
    show(false, false);
    return;
  }

  var registration = navigator.serviceWorker.register("/sw.js", { scope: "/" });

  function refresh() {
    return registration.then(function (worker) {
      if (Notification.permission === "denied") {
        say("Notifications are blocked for this site in your browser settings.");
        show(false, false);
        return;
      }
      return worker.pushManager.getSubscription().then(function (subscription) {
        if (subscription) {
          say("This device gets notifications.");
          show(false, true);
        } else {
          say("This device does not get notifications yet.");
          show(true, false);
        }
      });
    });
  }

  function busy(on) {
    onButton.disabled = on;
    offButton.disabled = on;
  }

  function turnOn() {
    busy(true);
    Notification.requestPermission().then(function (permission) {
      if (permission !== "granted") {
        return refresh().then(function () {
          say("Permission was not given, so nothing changed.");
        });
      }
      return registration.then(function (worker) {
        return worker.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: keyBytes(serverKey) });
      }).then(function (subscription) {
        var data = subscription.toJSON();
        return post("/notifications/subscribe", {
          csrf: csrf,
          endpoint: data.endpoint || "",
          p256dh: (data.keys && data.keys.p256dh) || "",
          auth: (data.keys && data.keys.auth) || ""
        }).then(function (answer) {
          if (answer.ok) {
            return refresh();
          }
          return subscription.unsubscribe().then(refresh).then(function () {
            if (answer.status === 422) {
              say("This browser's push service is not supported.");
            } else {
              say("The server did not save it. Reload and try again.");
            }
          });
        });
      });
    }).catch(function (error) {
      say("Could not turn notifications on: " + messageOf(error));
    }).then(function () {
      busy(false);
    });
  }

  function turnOff() {
    busy(true);
    registration.then(function (worker) {
      return worker.pushManager.getSubscription();
    }).then(function (subscription) {
      if (!subscription) {
        return refresh();
      }
      return post("/notifications/unsubscribe", { csrf: csrf, endpoint: subscription.endpoint }).then(function () {
        return subscription.unsubscribe();
      }).then(refresh);
    }).catch(function (error) {
      say("Could not turn notifications off: " + messageOf(error));
    }).then(function () {
      busy(false);
    });
  }

  onButton.addEventListener("click", turnOn);
  offButton.addEventListener("click", turnOff);
  refresh().catch(function (error) {
    say("Notifications are unavailable: " + messageOf(error));
    show(false, false);
  });
})();
