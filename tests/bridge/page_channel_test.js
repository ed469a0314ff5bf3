// The page script's message-channel fallback, run in node against a fake engine: a call goes
// over the channel only with the ticket of a fetch refused for want of the Origin header, and a
// call that no host takes up fails after a bounded wait instead of hanging.
"use strict";
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const source = fs.readFileSync(path.join(__dirname, "../../src/shell/script/api.js"), "utf8");
const NO_ORIGIN = "the command bridge needs the caller's origin";

// A page with the WebView2 metadata, a fetch answered by `bridge`, a channel and a clock of its own.
function page(bridge) {
  const timers = [];
  let now = 0;
  const posted = [];
  const listeners = [];
  const webview = {
    addEventListener: (type, fn) => type === "message" && listeners.push(fn),
    postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))),
  };
  const window = {
    __TARVEX_METADATA__: { window: "main", webview: "main", bridge: "https://ipc.localhost/", messages: true },
    chrome: { webview },
    addEventListener() {},
    fetch: (url, init) => {
      const [status, body] = bridge(url, init);
      return Promise.resolve({ ok: status === 200, status, text: () => Promise.resolve(JSON.stringify(body)) });
    },
    setTimeout: (fn, ms) => {
      timers.push({ fn, at: now + ms });
      return timers.length;
    },
    clearTimeout: (id) => {
      if (timers[id - 1]) timers[id - 1].fn = null;
    },
  };
  window.window = window;
  const context = vm.createContext(window);
  Object.assign(context, { URL, EventTarget, Event });
  context.Promise = Promise;
  vm.runInContext(source, context);
  return {
    invoke: (cmd, args) => window.tarvexDesktop.core.invoke(cmd, args),
    posted,
    answer: (m) => listeners.forEach((fn) => fn({ data: m })),
    advance: (ms) => {
      now += ms;
      for (const t of timers) {
        if (t.fn && t.at <= now) {
          const fn = t.fn;
          t.fn = null;
          fn();
        }
      }
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
function state(promise) {
  const s = { done: false };
  promise.then((v) => Object.assign(s, { done: true, ok: true, v }), (e) => Object.assign(s, { done: true, ok: false, e }));
  return s;
}

const cases = [
  {
    what: "the ticket goes with the call; an acknowledged call waits as long as the command takes",
    async run() {
      const p = page(() => [403, { error: NO_ORIGIN, ticket: "t1" }]);
      const s = state(p.invoke("plugin:dialog|message", { text: "?" }));
      await settle();
      assert.deepStrictEqual(p.posted, [{ tarvex: "invoke", id: 1, ticket: "t1", cmd: "plugin:dialog|message", args: { text: "?" } }]);
      p.answer({ tarvex: "received", id: 1 });
      p.advance(600000);
      await settle();
      assert.strictEqual(s.done, false);
      p.answer({ tarvex: "answer", id: 1, ok: true, value: "Ok" });
      await settle();
      assert.deepStrictEqual([s.ok, s.v], [true, "Ok"]);
    },
  },
  {
    what: "a call that no host takes up fails after the bounded wait, with why",
    async run() {
      const p = page(() => [403, { error: NO_ORIGIN, ticket: "t2" }]);
      const s = state(p.invoke("version"));
      await settle();
      assert.strictEqual(p.posted.length, 1);
      p.advance(9999);
      await settle();
      assert.strictEqual(s.done, false);
      p.advance(1);
      await settle();
      assert.strictEqual(s.ok, false);
      assert.match(s.e, /no answer over the message channel within 10 s \(version\)/);
      // An answer after the time-out finds nobody waiting.
      p.answer({ tarvex: "answer", id: 1, ok: true, value: 1 });
    },
  },
  {
    what: "a refusal without a ticket (a sandboxed frame's \"null\") never uses the channel",
    async run() {
      const p = page(() => [403, NO_ORIGIN]);
      const s = state(p.invoke("version"));
      await settle();
      await settle();
      assert.deepStrictEqual(p.posted, []);
      assert.deepStrictEqual([s.ok, s.e], [false, NO_ORIGIN]);
    },
  },
  {
    what: "a refusal in the new form without a channel gives the refusal's text",
    async run() {
      const p = page(() => [403, { error: NO_ORIGIN }]);
      const s = state(p.invoke("version"));
      await settle();
      await settle();
      assert.deepStrictEqual([s.ok, s.e, p.posted.length], [false, NO_ORIGIN, 0]);
    },
  },
];

(async () => {
  let failed = 0;
  for (const c of cases) {
    try {
      await c.run();
      console.log("ok   " + c.what);
    } catch (e) {
      failed++;
      console.log("FAIL " + c.what + "\n" + e.stack);
    }
  }
  process.exit(failed ? 1 : 0);
})();
