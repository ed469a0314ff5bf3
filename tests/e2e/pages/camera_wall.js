// A camera wall as dashboards build one, shared by the test pages: every tile kind, each with
// what it has shown so far. A tile is {el, kind, stats(), stop()}.
"use strict";

// The picture of an <img> or <video> right now, as a short fingerprint of a 32x18 copy.
const fingerprintCanvas = document.createElement("canvas");
fingerprintCanvas.width = 32;
fingerprintCanvas.height = 18;
const fingerprintContext = fingerprintCanvas.getContext("2d", { willReadFrequently: true });
function fingerprint(el) {
  try {
    fingerprintContext.drawImage(el, 0, 0, 32, 18);
  } catch (e) {
    return "";
  }
  const d = fingerprintContext.getImageData(0, 0, 32, 18).data;
  let h = 2166136261;
  for (let i = 0; i < d.length; i++) h = Math.imul(h ^ d[i], 16777619);
  return (h >>> 0).toString(16);
}

// Counts the distinct pictures an element shows, sampled a few times a second.
function watchPictures(el) {
  const seen = { changes: 0, last: "" };
  seen.timer = setInterval(() => {
    const f = fingerprint(el);
    if (f && f !== seen.last) {
      seen.changes++;
      seen.last = f;
    }
  }, 100);
  return seen;
}

function videoTile(kind, el) {
  const tile = { el, kind, callbacks: 0 };
  if (el.requestVideoFrameCallback) {
    const onFrame = () => {
      tile.callbacks++;
      el.requestVideoFrameCallback(onFrame);
    };
    // Asked once the player exists: WebKit starts gathering frame metadata only for a request
    // made while it has one.
    el.addEventListener("loadeddata", () => el.requestVideoFrameCallback(onFrame), { once: true });
  } else {
    tile.callbacks = null;
  }
  tile.stats = () => {
    const q = el.getVideoPlaybackQuality ? el.getVideoPlaybackQuality() : null;
    return {
      currentTime: el.currentTime,
      frames: q ? q.totalVideoFrames : null,
      dropped: q ? q.droppedVideoFrames : null,
      callbacks: tile.callbacks,
      readyState: el.readyState,
      paused: el.paused,
      width: el.videoWidth,
      error: el.error ? el.error.code + " " + (el.error.message || "") : null,
    };
  };
  tile.stop = () => {
    el.pause();
    el.removeAttribute("src");
    el.load();
  };
  return tile;
}

function makeVideo() {
  const v = document.createElement("video");
  v.muted = true;
  v.autoplay = true;
  v.playsInline = true;
  v.loop = true;
  v.width = 320;
  v.height = 180;
  return v;
}

// A plain file in a <video>.
function fileTile(kind, url) {
  const v = makeVideo();
  v.src = url;
  v.play().catch(() => {});
  return videoTile(kind, v);
}

// Fragmented MP4 fed through Media Source Extensions as a live player feeds it: the
// initialization segment, then one fragment a second, looping with a growing timestamp offset,
// dropping what lies well behind the playhead.
function mseTile(kind, url, type) {
  const v = makeVideo();
  v.loop = false;
  const tile = videoTile(kind, v);
  tile.appended = 0;
  if (!window.MediaSource || !MediaSource.isTypeSupported(type)) {
    tile.unsupported = true;
    return tile;
  }
  const ms = new MediaSource();
  v.src = URL.createObjectURL(ms);
  let stopped = false;
  ms.addEventListener("sourceopen", async () => {
    const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
    const { init, fragments, seconds } = splitFragments(bytes);
    const sb = ms.addSourceBuffer(type);
    const append = (chunk) =>
      new Promise((resolve, reject) => {
        sb.addEventListener("updateend", resolve, { once: true });
        sb.addEventListener("error", reject, { once: true });
        sb.appendBuffer(chunk);
      });
    await append(init);
    for (let loop = 0; !stopped; loop++) {
      sb.timestampOffset = loop * seconds;
      for (const f of fragments) {
        if (stopped) return;
        await append(f);
        tile.appended++;
        if (v.paused) v.play().catch(() => {});
        if (v.currentTime > 20) {
          await new Promise((resolve) => {
            sb.addEventListener("updateend", resolve, { once: true });
            sb.remove(0, v.currentTime - 10);
          });
        }
        // A second of video a second, with a little in hand.
        if (sb.buffered.length && sb.buffered.end(sb.buffered.length - 1) - v.currentTime > 2) {
          await new Promise((r) => setTimeout(r, 1000 * (fragments.length ? seconds / fragments.length : 1)));
        }
      }
    }
  });
  const stop = tile.stop;
  tile.stop = () => {
    stopped = true;
    stop();
  };
  return tile;
}

// Top-level boxes of a fragmented MP4: ftyp+moov, then moof+mdat pairs.
function splitFragments(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const boxes = [];
  for (let at = 0; at + 8 <= bytes.length; ) {
    const size = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    if (size < 8) break;
    boxes.push({ type, at, size });
    at += size;
  }
  const firstMoof = boxes.findIndex((b) => b.type === "moof");
  const init = bytes.subarray(0, boxes[firstMoof].at);
  const fragments = [];
  for (let i = firstMoof; i < boxes.length; i++) {
    if (boxes[i].type !== "moof") continue;
    const end = i + 1 < boxes.length ? boxes[i + 1].at + boxes[i + 1].size : boxes[i].at + boxes[i].size;
    fragments.push(bytes.subarray(boxes[i].at, end));
  }
  return { init, fragments, seconds: fragments.length };  // one fragment a second
}

// An MJPEG camera in an <img>, in a frame of its own: removing (or emptying) the frame ends the
// stream. An <img> that is removed, or given another source, keeps its stream open and reading
// in WebKit, and after six of them no new stream to that server starts (docs/script-api.md).
function mjpegFrame(url) {
  const frame = document.createElement("iframe");
  frame.style.border = "0";
  frame.width = 320;
  frame.height = 180;
  frame.srcdoc = '<body style="margin:0;background:#000"><img width="320" height="180" src="' + url + '"></body>';
  return frame;
}

function mjpegTile(kind, url) {
  const frame = mjpegFrame(url);
  const image = () => frame.contentDocument && frame.contentDocument.querySelector("img");
  const seen = { changes: 0, last: "" };
  seen.timer = setInterval(() => {
    const img = image();
    const f = img ? fingerprint(img) : "";
    if (f && f !== seen.last) {
      seen.changes++;
      seen.last = f;
    }
  }, 100);
  return {
    el: frame,
    kind,
    ready: () => !!image() && image().naturalWidth > 0,
    stats: () => ({ pictures: seen.changes, width: image() ? image().naturalWidth : 0 }),
    stop: () => {
      clearInterval(seen.timer);
      frame.remove();
    },
  };
}

// A JPEG snapshot fetched again every `every` ms.
function snapshotTile(kind, url, every) {
  const img = new Image(320, 180);
  const tile = { el: img, kind, loads: 0, failures: 0 };
  const seen = watchPictures(img);
  const next = () => {
    const probe = new Image();
    probe.onload = () => {
      tile.loads++;
      img.src = probe.src;
    };
    probe.onerror = () => tile.failures++;
    probe.src = url + (url.includes("?") ? "&" : "?") + "t=" + Date.now();
  };
  next();
  const timer = setInterval(next, every);
  tile.stats = () => ({ pictures: seen.changes, loads: tile.loads, failures: tile.failures, width: img.naturalWidth });
  tile.stop = () => {
    clearInterval(timer);
    clearInterval(seen.timer);
  };
  return tile;
}
