// The site's only script: on the notifications page it turns Web Push on and off for this
// browser. Every other page has no element with id "push" and the script does nothing there.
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
