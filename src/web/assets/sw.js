// The service worker: shows the notifications that the server pushes and opens the site when
// one is clicked. It caches nothing.
"use strict";

self.addEventListener("install", function () {
  self.skipWaiting();
});

self.addEventListener("activate", function (event) {
  event.waitUntil(self.clients.claim());
});

function text(value, fallback) {
  return typeof value === "string" ? value : fallback;
}

self.addEventListener("push", function (event) {
  var data = {};
  try {
    data = event.data ? event.data.json() : {};
  } catch (ignored) {
    data = {};
  }
  if (!data || typeof data !== "object") {
    data = {};
  }
  event.waitUntil(self.registration.showNotification(text(data.title, "Cindral Valdrome"), {
    body: text(data.body, ""),
    icon: "/icon-192.png",
    badge: "/icon-192.png",
    tag: text(data.tag, "valdrome"),
    data: { url: text(data.url, "/friends") }
  }));
});

self.addEventListener("notificationclick", function (event) {
  event.notification.close();
  var target;
  try {
    target = new URL((event.notification.data && event.notification.data.url) || "/friends", self.location.origin);
  } catch (ignored) {
    return;
  }
  if (target.origin !== self.location.origin) {
    return;
  }
  event.waitUntil(self.clients.matchAll({ type: "window", includeUncontrolled: true }).then(function (windows) {
    for (var i = 0; i < windows.length; i += 1) {
      var client = windows[i];
      if (new URL(client.url).origin === self.location.origin && "focus" in client) {
        return client.navigate(target.href).then(function (navigated) {
          return (navigated || client).focus();
        }).catch(function () {
          return self.clients.openWindow(target.href);
        });
      }
    }
    return self.clients.openWindow(target.href);
  }));
});
