// Animation frames at the engine's own pace. On its CPU compositing path the engine runs a
// page's animation frame callbacks at every repaint, and each new frame of a playing video
// repaints the page: a camera wall with a clock per tile got 104 rounds of callbacks a second
// instead of the 62 it gets without video, and drew every one. A round that comes well within a
// 60th of a second of the last one is passed over: its callbacks wait for the next round. Each
// callback is still one of the engine's own (its timestamp, order, errors, microtasks).
(() => {
  const request = window.requestAnimationFrame;
  const cancel = window.cancelAnimationFrame;
  if (typeof request !== "function" || typeof cancel !== "function") return;
  // The engine's own rounds come 62 a second here, a little early now and then: none of them is
  // passed over, while the repaints between them are.
  const GAP = 1000 / 60 - 4;
  // One decision per round: every callback of a round sees the same timestamp.
  let decidedAt = NaN;
  let runs = true;
  let last = -Infinity;
  function runsAt(now) {
    if (now !== decidedAt) {
      decidedAt = now;
      runs = now - last >= GAP;
      if (runs) last = now;
    }
    return runs;
  }

  const waiting = new Map();  // id handed to the page -> the engine's id of its current request
  let lastId = 0;
  function requestAnimationFrame(callback) {
    if (typeof callback !== "function") return request.call(window, callback);
    const id = ++lastId;
    const step = (now) => {
      if (!runsAt(now)) {
        waiting.set(id, request.call(window, step));
        return;
      }
      waiting.delete(id);
      callback(now);
    };
    waiting.set(id, request.call(window, step));
    return id;
  }
  function cancelAnimationFrame(id) {
    const key = Number(id);
    const engines = waiting.get(key);
    if (engines === undefined) return;
    waiting.delete(key);
    cancel.call(window, engines);
  }
  for (const f of [requestAnimationFrame, cancelAnimationFrame]) {
    Object.defineProperty(window, f.name, { value: f, writable: true, enumerable: true, configurable: true });
  }
})();
