// Shows the window state until the full page replaces this placeholder.
"use strict";
(function () {
  const token = document.querySelector('meta[name="varnolt-token"]').content;
  const app = document.getElementById("app");
  async function poll() {
    try {
      const res = await fetch("/api/state", { headers: { "X-Varnolt-Token": token }, cache: "no-store" });
      const state = await res.json();
      app.textContent = "Session: " + state.session + (state.message ? " — " + state.message : "");
    } catch (e) {
      app.textContent = "The program is not running any more. You can close this tab.";
      return;
    }
    setTimeout(poll, 1500);
  }
  poll();
})();
