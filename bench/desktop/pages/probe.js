// Added to a copy of the demo dashboard by desktop_bench.py: reports the load, and when the page
// is shown again after hiding, whether it is the same page and whether it kept working.
(() => {
  "use strict";
  const id = Math.random().toString(36).slice(2);
  const post = (r) => fetch("/report", { method: "POST", body: JSON.stringify(Object.assign({ id }, r)) });
  const desktop = window.tarvexDesktop;
  let ticks = 0;
  let hiddenAtTick = null;
  let hiddenAt = 0;
  let bridge = null;
  setInterval(() => { ticks++; }, 1000);
  window.addEventListener("load", () => post({ kind: "load", ua: navigator.userAgent }));
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      hiddenAtTick = ticks;
      hiddenAt = performance.now();
      bridge = null;
      // A bridge call from a timer while hidden: the page's script and the shell both still answer.
      if (desktop) {
        setTimeout(() => {
          desktop.core.invoke("plugin:app|version").then((v) => { bridge = v; }, (e) => { bridge = "error: " + e; });
        }, 10000);
      }
      return;
    }
    if (hiddenAtTick === null) return;
    post({
      kind: "visible",
      at: Date.now(),
      hiddenMs: performance.now() - hiddenAt,
      ticksWhileHidden: ticks - hiddenAtTick,
      bridge,
      alerts: document.getElementById("alert-count") ? document.getElementById("alert-count").textContent : null,
      navigations: performance.getEntriesByType("navigation").length,
    });
  });
})();
