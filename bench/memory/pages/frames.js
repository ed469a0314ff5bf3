// Added to a copy of the demo dashboard by the memory benchmarks: reports the load, then every
// few seconds the animation frames the page drew and the longest gap between two of them, so
// that a collection that steals a frame shows.
(() => {
  "use strict";
  const id = Math.random().toString(36).slice(2);
  const post = (r) => fetch("/report", { method: "POST", body: JSON.stringify(Object.assign({ id }, r)) });
  const every = Number(new URLSearchParams(location.search).get("every") || 5000);
  let frames = 0;
  let last = 0;
  let longest = 0;
  let slow = 0; // gaps over 100 ms
  const tick = (t) => {
    if (last) {
      const gap = t - last;
      if (gap > longest) longest = gap;
      if (gap > 100) slow++;
    }
    last = t;
    frames++;
    requestAnimationFrame(tick);
  };
  window.addEventListener("load", () => {
    post({ kind: "load", ua: navigator.userAgent });
    requestAnimationFrame(tick);
    let since = performance.now();
    setInterval(() => {
      const now = performance.now();
      if (!document.hidden) {
        post({ kind: "frames", at: Date.now(), ms: now - since, frames, longest, slow });
      }
      since = now;
      frames = 0;
      longest = 0;
      slow = 0;
      last = 0;
    }, every);
  });
})();
