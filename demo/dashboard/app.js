// Demo dashboard: live cameras, link status, alerts, and the desktop bridge.
"use strict";
const desktop = window.tarvexDesktop;
const LOCATIONS = ["North gate", "Warehouse A", "Warehouse B", "Loading dock", "Office lobby", "Car park"];
const links = LOCATIONS.map((name, i) => ({ name, state: i === 4 ? "degraded" : "up", latency: 18 + i * 7 }));
const alerts = [];

function $(id) { return document.getElementById(id); }
function show(text) { $("result").textContent = text; }
function fail(e) { show("Error: " + e); }

// ---- cameras: every way a dashboard brings one (scripts/run makes the clips with ffmpeg, see
// demo/camera_media.py); a camera without media, or whose link is down, shows a placeholder.
const FORMS = [
  { camera: "north-gate", kind: "h264", how: "H.264 file" },
  { camera: "warehouse-a", kind: "fmp4", how: "H.264 via MSE" },
  { camera: "warehouse-b", kind: "vp9", how: "VP9 WebM" },
  { camera: "loading-dock", kind: "mjpeg", how: "MJPEG" },
  { camera: "office-lobby", kind: "snapshot", how: "snapshots" },
  { camera: "car-park", kind: "vp8", how: "VP8 WebM" },
];
const cams = LOCATIONS.map((name, i) => {
  const box = document.createElement("div");
  box.className = "cam";
  box.innerHTML = `<canvas width="320" height="180"></canvas><span class="label">${name}</span><span class="rec">● LIVE</span>`;
  $("cameras").appendChild(box);
  const cam = { box, ctx: box.querySelector("canvas").getContext("2d"), hue: i * 57, link: links[i], form: FORMS[i], live: null };
  fetch(`/media/${cam.form.camera}/media.json`)
    .then((r) => (r.ok ? r.json() : null))
    .then((media) => { if (media) startCamera(cam, media); })
    .catch(() => {});
  return cam;
});

function startCamera(cam, media) {
  const base = `/media/${cam.form.camera}/`;
  let el;
  if (cam.form.kind === "mjpeg") {
    // In a frame of its own: emptying the frame ends the stream (an <img> alone keeps it open).
    el = document.createElement("iframe");
    el.dataset.mjpeg = `/mjpeg/${cam.form.camera}`;
    el.srcdoc = mjpegDocument(el.dataset.mjpeg);
  } else if (cam.form.kind === "snapshot") {
    el = new Image();
    const next = () => { if (!document.hidden) el.src = `/snapshot/${cam.form.camera}.jpg?t=${Date.now()}`; };
    next();
    setInterval(next, 500);
  } else {
    el = document.createElement("video");
    Object.assign(el, { muted: true, autoplay: true, loop: true, playsInline: true });
    if (cam.form.kind === "fmp4") feedLive(el, base + media.kinds.fmp4.file, media.kinds.fmp4.type);
    else el.src = base + media.kinds[cam.form.kind].file;
  }
  el.className = "feed";
  cam.box.insertBefore(el, cam.box.firstChild);
  cam.box.querySelector(".label").textContent += ` · ${cam.form.how}`;
  cam.live = el;
}

const mjpegDocument = (url) =>
  `<style>html,body{margin:0;height:100%;background:#000}img{display:block;width:100%;height:100%;object-fit:cover}</style><img src="${url}">`;

// Fragmented MP4 into Media Source Extensions as a live player feeds it: the initialization
// segment, then a fragment (one second) at a time, looping with a growing timestamp offset.
function feedLive(video, url, type) {
  if (!window.MediaSource || !MediaSource.isTypeSupported(type)) return;
  const ms = new MediaSource();
  video.src = URL.createObjectURL(ms);
  ms.addEventListener("sourceopen", async () => {
    const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
    const view = new DataView(bytes.buffer);
    const boxes = [];
    for (let at = 0; at + 8 <= bytes.length && view.getUint32(at) >= 8; at += view.getUint32(at)) {
      boxes.push({ type: String.fromCharCode(...bytes.subarray(at + 4, at + 8)), at });
    }
    const moofs = boxes.filter((b) => b.type === "moof").map((b) => b.at);
    const fragments = moofs.map((at, i) => bytes.subarray(at, moofs[i + 1] || bytes.length));
    const sb = ms.addSourceBuffer(type);
    const append = (chunk) => new Promise((done) => { sb.addEventListener("updateend", done, { once: true }); sb.appendBuffer(chunk); });
    await append(bytes.subarray(0, moofs[0]));
    for (let loop = 0; ; loop++) {
      sb.timestampOffset = loop * fragments.length;
      for (const f of fragments) {
        await append(f);
        if (video.paused && !document.hidden) video.play().catch(() => {});
        if (video.currentTime > 30) await new Promise((done) => { sb.addEventListener("updateend", done, { once: true }); sb.remove(0, video.currentTime - 15); });
        while (sb.buffered.length && sb.buffered.end(sb.buffered.length - 1) - video.currentTime > 2) await new Promise((r) => setTimeout(r, 500));
      }
    }
  });
}

// While the window is in the tray or minimized the cameras rest; shown again, they go on.
document.addEventListener("visibilitychange", () => {
  for (const v of document.querySelectorAll("video")) {
    if (document.hidden) v.pause();
    else v.play().catch(() => {});
  }
  for (const f of document.querySelectorAll("iframe[data-mjpeg]")) f.srcdoc = document.hidden ? "" : mjpegDocument(f.dataset.mjpeg);
});

// Placeholders: a moving gradient, scan line and clock; noise while a link is down.
function draw(t) {
  for (const c of cams) {
    const { ctx } = c;
    const offline = c.link.state === "down";
    c.box.classList.toggle("offline", offline);
    c.box.classList.toggle("live", !!c.live && !offline);
    c.box.querySelector(".rec").textContent = offline ? "NO SIGNAL" : "● LIVE";
    if (c.live && !offline) continue;
    if (offline) {
      const img = ctx.createImageData(320, 180);
      for (let p = 0; p < img.data.length; p += 4) {
        const v = Math.random() * 90;
        img.data[p] = img.data[p + 1] = img.data[p + 2] = v;
        img.data[p + 3] = 255;
      }
      ctx.putImageData(img, 0, 0);
      continue;
    }
    const x = (Math.sin(t / 1400 + c.hue) + 1) * 160;
    const g = ctx.createLinearGradient(x - 160, 0, x + 160, 180);
    g.addColorStop(0, `hsl(${c.hue}, 45%, 18%)`);
    g.addColorStop(1, `hsl(${(c.hue + 40) % 360}, 55%, 34%)`);
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, 320, 180);
    ctx.fillStyle = "rgba(255,255,255,0.08)";
    ctx.fillRect(0, (t / 12) % 180, 320, 3);
    ctx.fillStyle = "rgba(255,255,255,0.85)";
    ctx.font = "12px monospace";
    ctx.fillText(new Date().toLocaleTimeString(), 8, 18);
  }
  requestAnimationFrame(draw);
}
requestAnimationFrame(draw);

// ---- link status and alerts
function renderLinks() {
  $("links").innerHTML = links
    .map((l) => `<li><span><span class="dot ${l.state === "up" ? "" : l.state}"></span>${l.name}</span><span>${l.state === "down" ? "offline" : l.latency + " ms"}</span></li>`)
    .join("");
}
function addAlert(text) {
  alerts.unshift({ at: new Date(), text });
  $("alerts").innerHTML = alerts.slice(0, 8).map((a) => `<li><time>${a.at.toLocaleTimeString()}</time>${a.text}</li>`).join("");
  $("alert-count").textContent = String(alerts.length);
}
setInterval(() => {
  const l = links[Math.floor(Math.random() * links.length)];
  const before = l.state;
  l.state = Math.random() < 0.75 ? "up" : Math.random() < 0.5 ? "degraded" : "down";
  l.latency = 15 + Math.floor(Math.random() * 60);
  if (before !== "down" && l.state === "down") addAlert(`${l.name}: link lost`);
  if (before === "down" && l.state !== "down") addAlert(`${l.name}: link restored`);
  renderLinks();
}, 4000);
renderLinks();
addAlert("Dashboard connected");

// ---- the desktop bridge
if (desktop) {
  $("host").textContent = "desktop program";
  $("host").classList.add("desktop");
  $("notify").onclick = () => {
    const n = new Notification("Tarvex Didoza", { body: `${alerts.length} alert(s); latest: ${alerts[0].text}` });
    n.addEventListener("show", () => show("Notification sent"));
    n.addEventListener("error", () => show("The notification could not be shown"));
  };
  $("message").onclick = () =>
    desktop.dialog.message("All cameras are recording.", { title: "Tarvex Didoza", kind: "info" }).then((r) => show("Message box answered " + r), fail);
  $("confirm").onclick = () =>
    Promise.resolve(window.confirm("Acknowledge every alert?")).then((yes) => {
      show(yes ? "Acknowledged" : "Left as they are");
      if (yes) { alerts.length = 0; $("alerts").innerHTML = ""; $("alert-count").textContent = "0"; }
    });
  $("tooltip").onclick = () =>
    desktop.tray.getById("main")
      .then((tray) => {
        if (!tray) throw "no tray icon";
        return tray.setTooltip(`Tarvex Didoza - ${alerts.length} alert(s)`);
      })
      .then(() => show("Tray tooltip updated"), fail);
  $("attention").onclick = () => {
    show("Switch to another window: attention in 3 s");
    setTimeout(() => desktop.window.getCurrentWindow().requestUserAttention("Critical").then(() => show("Attention requested"), fail), 3000);
  };
  desktop.event.listen("update-available", (e) => {
    $("update").hidden = false;
    $("update").textContent = `Update ${typeof e.payload === "string" ? e.payload : ""} available: downloading…`;
  });
  desktop.event.listen("update-ready", (e) => {
    $("update").hidden = false;
    $("update").textContent = `Update ${typeof e.payload === "string" ? e.payload : ""} downloaded and verified: it installs on request.`;
  });
} else {
  for (const id of ["notify", "message", "confirm", "tooltip", "attention"]) $(id).disabled = true;
  show("Open this page in the desktop program to use the desktop actions.");
}
