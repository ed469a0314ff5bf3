// A camera wall as monitoring dashboards build one, for bench/cameras/wall_bench.py:
// - `tiles` H.264 cameras (fragmented MP4 through Media Source Extensions), each fed by a segment
//   feeder that appends the next one-second fragment as the clock advances, as a live player does,
//   and drops what lies more than 20 s behind;
// - one MJPEG camera (multipart/x-mixed-replace in an <img>);
// - a canvas clock on every tile, redrawn every animation frame;
// - `snaps` snapshot images, each refreshed every 2 s.
// Everything starts on one click (the same gesture for every browser: some hold media back
// until the user acts). Counters go to the server's /report every `every` ms, cumulative:
// frames presented per tile counted with requestVideoFrameCallback, gaps over 500 ms between two
// of them (stalls), animation frames, and what the video elements say of themselves.
// When /control.json says {"pause": true}, the page pauses its cameras while it is hidden, as
// a careful dashboard does on visibilitychange; else it lets them run.
"use strict";
const q = new URLSearchParams(location.search);
const TILES = Number(q.get("tiles") || 4);
const CAMERA = q.get("camera") || "wall";
const MJPEG = q.get("mjpeg") || "side";
const SNAPS = Number(q.get("snaps") || 20);
const EVERY = Number(q.get("every") || 5000);
const AHEAD = 2; // fragments buffered ahead of the clock
const STALL_MS = 500;

const post = (r) => fetch("/report", { method: "POST", body: JSON.stringify(r) }).catch(() => {});
const once = (target, name) => new Promise((ok) => target.addEventListener(name, ok, { once: true }));
let pauseWhenHidden = false;
let raf = 0;
let started = false;
const tiles = [];
const errors = [];

// Top-level MP4 boxes: the init segment (ftyp + moov), then one fragment per moof + mdat.
function split(buffer) {
  const view = new DataView(buffer);
  const boxes = [];
  for (let at = 0; at + 8 <= buffer.byteLength;) {
    let size = view.getUint32(at);
    const type = String.fromCharCode(...new Uint8Array(buffer, at + 4, 4));
    if (size === 1) size = Number(view.getBigUint64(at + 8));
    if (size < 8) break;
    boxes.push({ type, start: at, end: at + size });
    at += size;
  }
  const moov = boxes.findIndex((b) => b.type === "moov");
  const init = buffer.slice(0, boxes[moov].end);
  const fragments = [];
  for (let i = moov + 1; i < boxes.length; i++) {
    if (boxes[i].type === "moof" && boxes[i + 1] && boxes[i + 1].type === "mdat") {
      fragments.push(buffer.slice(boxes[i].start, boxes[i + 1].end));
      i++;
    }
  }
  return { init, fragments };
}

async function append(sb, data) {
  sb.appendBuffer(data);
  await once(sb, "updateend");
}

function makeClock(tile) {
  const c = document.createElement("canvas");
  c.width = 210;
  c.height = 26;
  tile.box.appendChild(c);
  tile.ctx = c.getContext("2d");
}

function drawClocks() {
  raf++;
  const now = new Date();
  for (const t of tiles) {
    const ctx = t.ctx;
    ctx.fillStyle = "rgba(0,0,0,0.55)";
    ctx.fillRect(0, 0, 210, 26);
    ctx.fillStyle = "#fff";
    ctx.font = "15px monospace";
    ctx.fillText(`${now.toLocaleTimeString()} ${t.presented}`, 6, 18);
  }
  requestAnimationFrame(drawClocks);
}

async function startVideo(tile, media) {
  const { init, fragments } = media;
  const ms = new MediaSource();
  const v = tile.video;
  v.src = URL.createObjectURL(ms);
  await once(ms, "sourceopen");
  const sb = ms.addSourceBuffer(media.type);
  await append(sb, init);
  tile.sb = sb;
  tile.next = 0;
  tile.t0 = performance.now();
  tile.fragmentMs = media.fragmentMs;
  tile.fragments = fragments;
  // Asked once the player has data: WebKit gathers frame metadata only for a request made then.
  v.addEventListener("loadeddata", () => countFrames(tile), { once: true });
  await pump(tile);
  v.play().catch((e) => errors.push("play: " + e));
}

async function pump(tile) {
  if (tile.busy || !tile.sb) return;
  if (pauseWhenHidden && document.hidden) return;
  tile.busy = true;
  try {
    const due = Math.floor((performance.now() - tile.t0) / tile.fragmentMs) + AHEAD;
    if (due - tile.next > AHEAD + 2) {
      // Back from a pause: a live player joins the live edge instead of replaying what it missed.
      tile.next = due - AHEAD;
      tile.rejoin = true;
    }
    while (tile.next < due) {
      // Each pass over the clip goes on where the last one ended (segments mode: not every
      // engine follows "sequence" mode).
      const n = tile.fragments.length;
      tile.sb.timestampOffset = Math.floor(tile.next / n) * n * tile.fragmentMs / 1000;
      await append(tile.sb, tile.fragments[tile.next % n]);
      tile.next++;
    }
    const v = tile.video;
    // A player may hold a play() from before it had data: ask again, as live players do.
    if (v.paused) v.play().catch(() => {});
    const b = tile.sb.buffered;
    if (tile.rejoin && b.length) {
      tile.rejoin = false;
      v.currentTime = Math.max(b.start(b.length - 1), b.end(b.length - 1) - AHEAD);
    }
    if (b.length && v.currentTime - b.start(0) > 30) {
      tile.sb.remove(0, v.currentTime - 20);
      await once(tile.sb, "updateend");
    }
  } catch (e) {
    errors.push("feed: " + e);
  } finally {
    tile.busy = false;
  }
}

function countFrames(tile) {
  const v = tile.video;
  if (!("requestVideoFrameCallback" in v)) {
    errors.push("no requestVideoFrameCallback");
    return;
  }
  const cb = (now, md) => {
    if (tile.lastNow && !document.hidden && now - tile.lastNow > STALL_MS) tile.stalls++;
    tile.lastNow = now;
    tile.presented++;
    tile.mdPresented = md.presentedFrames;
    v.requestVideoFrameCallback(cb);
  };
  v.requestVideoFrameCallback(cb);
}

function refreshSnaps(imgs, round) {
  imgs.forEach((img, i) => { img.src = `/snapshot/${MJPEG}.jpg?i=${i}&r=${round}`; });
}

function report(kind) {
  post({
    kind,
    at: Date.now(),
    t: performance.now(),
    visible: !document.hidden,
    raf,
    errors: errors.slice(0, 5),
    tiles: tiles.filter((t) => t.video).map((t) => {
      const v = t.video;
      const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : {};
      return {
        presented: t.presented, stalls: t.stalls, mdPresented: t.mdPresented, currentTime: v.currentTime,
        paused: v.paused, total: q.totalVideoFrames, dropped: q.droppedVideoFrames,
      };
    }),
  });
}

async function start() {
  if (started) return;
  started = true;
  document.getElementById("start").remove();
  const info = await (await fetch(`/media/${CAMERA}/media.json`)).json();
  const whole = await (await fetch(`/media/${CAMERA}/${info.kinds.fmp4.file}`)).arrayBuffer();
  const media = split(whole);
  media.type = info.kinds.fmp4.type;
  media.fragmentMs = (info.seconds * 1000) / media.fragments.length;
  await Promise.all(tiles.filter((t) => t.video).map((t) => startVideo(t, media)));
  const img = document.createElement("img");
  img.className = "feed";
  img.src = `/mjpeg/${MJPEG}`;
  tiles[tiles.length - 1].box.prepend(img);
  const snaps = [];
  for (let i = 0; i < SNAPS; i++) snaps.push(document.getElementById("snaps").appendChild(document.createElement("img")));
  let round = 0;
  refreshSnaps(snaps, round);
  setInterval(() => refreshSnaps(snaps, ++round), 2000);
  setInterval(() => { for (const t of tiles) if (t.video) pump(t); }, 250);
  setInterval(() => report("tiles"), EVERY);
  report("started");
}

function layout() {
  const wall = document.getElementById("wall");
  const cols = Math.ceil(Math.sqrt(TILES));
  wall.style.gridTemplateColumns = `repeat(${cols}, 1fr)`;
  wall.style.gridTemplateRows = `repeat(${Math.ceil(TILES / cols)}, 1fr)`;
  for (let i = 0; i < TILES; i++) {
    const box = wall.appendChild(document.createElement("div"));
    box.className = "tile";
    const video = box.appendChild(document.createElement("video"));
    video.muted = true;
    video.playsInline = true;
    const tile = { box, video, presented: 0, stalls: 0, mdPresented: 0 };
    makeClock(tile);
    tiles.push(tile);
  }
  const side = { box: document.getElementById("mjpeg-tile"), presented: 0 };
  makeClock(side);
  tiles.push(side);
  requestAnimationFrame(drawClocks);
}

document.addEventListener("visibilitychange", () => {
  if (!pauseWhenHidden) return;
  for (const t of tiles) {
    if (!t.video) continue;
    if (document.hidden) t.video.pause();
    else { pump(t); t.video.play().catch(() => {}); }
  }
  const img = document.querySelector("#mjpeg-tile img.feed");
  if (img && document.hidden) img.removeAttribute("src");
  else if (img) img.src = `/mjpeg/${MJPEG}`;
});
document.addEventListener("visibilitychange", () => report(document.hidden ? "hidden" : "shown"));

setInterval(async () => {
  try {
    const c = await (await fetch("/control.json", { cache: "no-store" })).json();
    pauseWhenHidden = !!c.pause;
  } catch (e) { /* no control file: defaults */ }
}, 1000);

layout();
document.getElementById("start").addEventListener("click", start);
window.addEventListener("load", () => post({ kind: "load", ua: navigator.userAgent,
  rvfc: "requestVideoFrameCallback" in HTMLVideoElement.prototype,
  mse: typeof MediaSource !== "undefined" && MediaSource.isTypeSupported('video/mp4; codecs="avc1.42C01E"') }));
