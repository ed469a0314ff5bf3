// The page-side script API; added to every page of every window before page script runs.
//
// window.tarvexDesktop.core.invoke(cmd, args) sends one command over the bridge: a fetch POST
// to ipc://localhost/<command> whose body is the JSON arguments (or raw bytes). The shell
// knows the caller from the engine (frame origin, web view), never from this script.
(function () {
  "use strict";
  if (window.tarvexDesktop) return;

  const meta = window.__TARVEX_METADATA__ || { window: "main", webview: "main" };
  // The backend names its bridge address when it differs (WebView2 answers https://ipc.localhost/).
  const BRIDGE = meta.bridge || "ipc://localhost/";

  // ---------------------------------------------------------------- callbacks

  const callbacks = new Map();
  let nextCallback = 1 + Math.floor(Math.random() * 1000000);

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn: callback, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return; // a listener of a page that is gone, or unlistened meanwhile
    if (entry.once) callbacks.delete(id);
    if (typeof entry.fn === "function") entry.fn(data);
  }

  // ---------------------------------------------------------------- invoke

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  // Where the engine left a request's Origin header out (a WebView2 runtime may), the bridge
  // answers with this fixed refusal and a ticket, and the call goes over the engine's own message
  // channel instead, whose sending document the engine names to the shell. The host says at once
  // that it has the call; a frame whose messages reach no host (an iframe inside an iframe, on
  // runtimes that report only the top document's own frames) hears nothing and gives up.
  const NO_ORIGIN = "the command bridge needs the caller's origin";
  const CHANNEL_WAIT_MS = 10000;
  const channel = meta.messages && window.chrome && window.chrome.webview;
  const messageCalls = new Map();
  let nextMessageCall = 1;
  if (channel) {
    channel.addEventListener("message", (e) => {
      const m = e.data;
      if (!m || !messageCalls.has(m.id)) return;
      const call = messageCalls.get(m.id);
      if (m.tarvex === "received") {
        clearTimeout(call.timer);
        return;
      }
      if (m.tarvex !== "answer") return;
      clearTimeout(call.timer);
      messageCalls.delete(m.id);
      if (m.ok) call.resolve(m.value === undefined ? null : m.value);
      else call.reject(typeof m.error === "string" ? m.error : JSON.stringify(m.error));
    });
  }
  function invokeByMessage(cmd, args, ticket) {
    return new Promise((resolve, reject) => {
      const id = nextMessageCall++;
      const timer = setTimeout(() => {
        messageCalls.delete(id);
        reject(
          "the command bridge got no answer over the message channel within " +
            CHANNEL_WAIT_MS / 1000 +
            " s (" +
            cmd +
            "): this frame's messages reach no host"
        );
      }, CHANNEL_WAIT_MS);
      messageCalls.set(id, { resolve, reject, timer });
      const msg = { tarvex: "invoke", id, ticket, cmd };
      if (isBytes(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        msg.bytes = Array.from(view);
      } else {
        msg.args = args;
      }
      channel.postMessage(msg);
    });
  }

  function invoke(cmd, args, options) {
    const init = { method: "POST", cache: "no-store", credentials: "omit" };
    if (args === undefined || args === null) args = {};
    if (isBytes(args)) {
      init.body = args;
      init.headers = Object.assign({ "Content-Type": "application/octet-stream" }, (options && options.headers) || {});
    } else {
      // A text body keeps the request "simple": no preflight round trip.
      init.body = JSON.stringify(args);
    }
    return fetch(BRIDGE + encodeURIComponent(cmd), init).then(
      (response) =>
        response.text().then((text) => {
          let value = null;
          if (text.length) {
            try {
              value = JSON.parse(text);
            } catch (e) {
              value = text;
            }
          }
          if (response.ok) return value;
          if (response.status === 403 && value && value.error === NO_ORIGIN) {
            if (channel && typeof value.ticket === "string") return invokeByMessage(cmd, args, value.ticket);
            value = value.error;
          }
          throw typeof value === "string" ? value : JSON.stringify(value);
        }),
      (err) => {
        throw String(err && err.message ? err.message : err);
      }
    );
  }

  // ---------------------------------------------------------------- events

  function eventTarget(target) {
    if (target === undefined || target === null) return { kind: "Any" };
    if (typeof target === "string") return { kind: "AnyLabel", label: target };
    return target;
  }

  function unlisten(event, eventId) {
    return invoke("plugin:event|unlisten", { event, eventId });
  }

  function listen(event, handler, options) {
    const id = transformCallback(handler);
    return invoke("plugin:event|listen", {
      event,
      target: eventTarget(options && options.target),
      handler: id,
    }).then(
      (eventId) => () => {
        unregisterCallback(id);
        return unlisten(event, eventId);
      },
      (err) => {
        unregisterCallback(id);
        throw err;
      }
    );
  }

  function once(event, handler, options) {
    let stop = null;
    let fired = false;
    const p = listen(
      event,
      (e) => {
        if (fired) return;
        fired = true;
        if (stop) stop();
        handler(e);
      },
      options
    );
    return p.then((u) => {
      stop = u;
      if (fired) u();
      return u;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event, payload });
  }

  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: eventTarget(target), event, payload });
  }

  // ---------------------------------------------------------------- thin wrappers

  function windowHandle(label) {
    const call = (name, extra) => invoke("plugin:window|" + name, Object.assign({ label }, extra || {}));
    return {
      label,
      title: () => call("title"),
      setTitle: (value) => call("set_title", { value }),
      show: () => call("show"),
      hide: () => call("hide"),
      close: () => call("close"),
      minimize: () => call("minimize"),
      unminimize: () => call("unminimize"),
      maximize: () => call("maximize"),
      unmaximize: () => call("unmaximize"),
      toggleMaximize: () => call("toggle_maximize"),
      setFocus: () => call("set_focus"),
      setFullscreen: (value) => call("set_fullscreen", { value }),
      setSize: (value) => call("set_size", { value }),
      setPosition: (value) => call("set_position", { value }),
      center: () => call("center"),
      requestUserAttention: (value) => call("request_user_attention", { value: value === undefined ? null : value }),
      isVisible: () => call("is_visible"),
      isFocused: () => call("is_focused"),
      isMaximized: () => call("is_maximized"),
      isMinimized: () => call("is_minimized"),
      isFullscreen: () => call("is_fullscreen"),
      isDecorated: () => call("is_decorated"),
      isResizable: () => call("is_resizable"),
      innerSize: () => call("inner_size"),
      outerSize: () => call("outer_size"),
      innerPosition: () => call("inner_position"),
      outerPosition: () => call("outer_position"),
      scaleFactor: () => call("scale_factor"),
      theme: () => call("theme"),
      currentMonitor: () => call("current_monitor"),
      listen: (event, handler) => listen(event, handler, { target: label }),
      once: (event, handler) => once(event, handler, { target: label }),
      emit,
      emitTo,
    };
  }

  const windowApi = {
    getCurrentWindow: () => windowHandle(meta.window),
    getAllWindows: () => invoke("plugin:window|get_all_windows").then((labels) => labels.map(windowHandle)),
    availableMonitors: () => invoke("plugin:window|available_monitors"),
    primaryMonitor: () => invoke("plugin:window|primary_monitor"),
    currentMonitor: () => invoke("plugin:window|current_monitor", { label: meta.window }),
    monitorFromPoint: (x, y) => invoke("plugin:window|monitor_from_point", { x, y }),
    cursorPosition: () => invoke("plugin:window|cursor_position"),
  };

  const webviewApi = {
    getCurrentWebview: () => ({
      label: meta.webview,
      position: () => invoke("plugin:webview|webview_position", { label: meta.webview }),
      size: () => invoke("plugin:webview|webview_size", { label: meta.webview }),
      toggleDevtools: () => invoke("plugin:webview|internal_toggle_devtools", { label: meta.webview }),
    }),
    getAllWebviews: () => invoke("plugin:webview|get_all_webviews"),
  };

  const appApi = {
    getName: () => invoke("plugin:app|name"),
    getVersion: () => invoke("plugin:app|version"),
    getIdentifier: () => invoke("plugin:app|identifier"),
    getShellVersion: () => invoke("plugin:app|shell_version"),
    getBundleType: () => invoke("plugin:app|bundle_type"),
    supportsMultipleWindows: () => invoke("plugin:app|supports_multiple_windows"),
  };

  function trayHandle(rid, id) {
    const call = (name, extra) => invoke("plugin:tray|" + name, Object.assign({ rid }, extra || {}));
    return {
      rid,
      id,
      setTooltip: (tooltip) => call("set_tooltip", { tooltip: tooltip === undefined ? null : tooltip }),
      setTitle: (title) => call("set_title", { title: title === undefined ? null : title }),
      setIcon: (icon) => call("set_icon", { icon: icon === undefined ? null : icon }),
      setMenu: (menu) => call("set_menu", { menu: menu === undefined ? null : menu }),
      setVisible: (visible) => call("set_visible", { visible }),
      setShowMenuOnLeftClick: (onLeft) => call("set_show_menu_on_left_click", { onLeft }),
      close: () => invoke("plugin:resources|close", { rid }),
    };
  }

  const trayApi = {
    getById: (id) => invoke("plugin:tray|get_by_id", { id }).then((rid) => (rid === null ? null : trayHandle(rid, id))),
    removeById: (id) => invoke("plugin:tray|remove_by_id", { id }),
    new: (options) => invoke("plugin:tray|new", { options: options || {} }).then(([rid, id]) => trayHandle(rid, id)),
  };

  const menuApi = {
    new: (options) => invoke("plugin:menu|new", { kind: "Menu", options: options || {} }),
    append: (rid, items) => invoke("plugin:menu|append", { rid, kind: "Menu", items }),
    popup: (rid, at) => invoke("plugin:menu|popup", { rid, kind: "Menu", window: meta.window, at: at || null }),
    setAsWindowMenu: (rid) => invoke("plugin:menu|set_as_window_menu", { rid, kind: "Menu", window: meta.window }),
  };

  const imageApi = {
    new: (rgba, width, height) => invoke("plugin:image|new", { rgba: Array.from(rgba), width, height }),
    fromBytes: (bytes) => invoke("plugin:image|from_bytes", { bytes: Array.from(bytes) }),
    fromPath: (path) => invoke("plugin:image|from_path", { path }),
    rgba: (rid) => invoke("plugin:image|rgba", { rid }),
    size: (rid) => invoke("plugin:image|size", { rid }),
  };

  const pathApi = {
    basename: (path, ext) => invoke("plugin:path|basename", { path, ext: ext === undefined ? null : ext }),
    dirname: (path) => invoke("plugin:path|dirname", { path }),
    extname: (path) => invoke("plugin:path|extname", { path }),
    isAbsolute: (path) => invoke("plugin:path|is_absolute", { path }),
    join: (...paths) => invoke("plugin:path|join", { paths }),
    normalize: (path) => invoke("plugin:path|normalize", { path }),
    resolve: (...paths) => invoke("plugin:path|resolve", { paths }),
    resolveDirectory: (directory, path) => invoke("plugin:path|resolve_directory", { directory, path: path || null }),
  };

  const notificationApi = {
    isPermissionGranted: () => invoke("plugin:notification|is_permission_granted"),
    requestPermission: () => invoke("plugin:notification|request_permission"),
    sendNotification: (options) =>
      invoke("plugin:notification|notify", { options: typeof options === "string" ? { title: options } : options }),
  };

  const dialogApi = {
    message: (message, options) => {
      const o = typeof options === "string" ? { title: options } : options || {};
      return invoke("plugin:dialog|message", Object.assign({ message: String(message) }, o));
    },
    ask: (message, options) => {
      const o = typeof options === "string" ? { title: options } : options || {};
      return invoke("plugin:dialog|message", Object.assign({ message: String(message), buttons: "YesNo" }, o)).then(
        (r) => r === "Yes"
      );
    },
    confirm: (message, options) => {
      const o = typeof options === "string" ? { title: options } : options || {};
      return invoke("plugin:dialog|message", Object.assign({ message: String(message), buttons: "OkCancel" }, o)).then(
        (r) => r === "Ok"
      );
    },
    open: (options) => invoke("plugin:dialog|open", { options: options || {} }),
    save: (options) => invoke("plugin:dialog|save", { options: options || {} }),
  };

  const openerApi = {
    openUrl: (url, openWith) => invoke("plugin:opener|open_url", { url: String(url), with: openWith || null }),
  };

  const processApi = {
    relaunch: () => invoke("plugin:process|restart"),
    exit: (code) => invoke("plugin:process|exit", { code: code || 0 }),
  };

  const updaterApi = {
    check: (options) => invoke("plugin:updater|check", options || {}),
    download: (rid, onEvent) => invoke("plugin:updater|download", { rid, onEvent: transformCallback(onEvent || (() => {})) }),
    install: (rid) => invoke("plugin:updater|install", { rid }),
    downloadAndInstall: (rid, onEvent) =>
      invoke("plugin:updater|download_and_install", { rid, onEvent: transformCallback(onEvent || (() => {})) }),
  };

  const levels = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };
  const logApi = {};
  for (const name of Object.keys(levels)) {
    logApi[name] = (message, options) =>
      invoke("plugin:log|log", Object.assign({ level: levels[name], message: String(message) }, options || {}));
  }

  const windowStateApi = {
    saveWindowState: (flags) => invoke("plugin:window-state|save_window_state", { flags }),
    restoreStateCurrent: (flags) => invoke("plugin:window-state|restore_state", { label: meta.window, flags }),
    filename: () => invoke("plugin:window-state|filename"),
  };

  const internals = Object.freeze({ transformCallback, runCallback, unregisterCallback, invoke });
  Object.defineProperty(window, "__TARVEX_INTERNALS__", { value: internals, configurable: false, writable: false });

  const api = Object.freeze({
    core: Object.freeze({ invoke, transformCallback }),
    event: Object.freeze({ listen, once, emit, emitTo }),
    window: Object.freeze(windowApi),
    webview: Object.freeze(webviewApi),
    app: Object.freeze(appApi),
    tray: Object.freeze(trayApi),
    menu: Object.freeze(menuApi),
    image: Object.freeze(imageApi),
    path: Object.freeze(pathApi),
    notification: Object.freeze(notificationApi),
    dialog: Object.freeze(dialogApi),
    opener: Object.freeze(openerApi),
    process: Object.freeze(processApi),
    updater: Object.freeze(updaterApi),
    log: Object.freeze(logApi),
    windowState: Object.freeze(windowStateApi),
  });
  Object.defineProperty(window, "tarvexDesktop", { value: api, configurable: false, writable: false, enumerable: true });

  // ---------------------------------------------------------------- notifications

  // On this desktop notifications need no prompt: the permission starts "granted".
  let permission = "granted";
  class DesktopNotification extends EventTarget {
    constructor(title, options) {
      super();
      if (title === undefined) throw new TypeError("Notification requires a title");
      const opts = Object.assign({}, options || {});
      this.title = String(title);
      this.body = opts.body || "";
      this.icon = opts.icon || "";
      // As a browser has them: a number or a truth value as its text; other kinds, no tag.
      const tag = opts.tag;
      this.tag = typeof tag === "string" ? tag : typeof tag === "number" || typeof tag === "boolean" ? String(tag) : "";
      this.requireInteraction = !!opts.requireInteraction;
      this.data = opts.data === undefined ? null : opts.data;
      this.onclick = this.onshow = this.onerror = this.onclose = null;
      const fire = (type) => {
        const e = new Event(type);
        this.dispatchEvent(e);
        const handler = this["on" + type];
        if (typeof handler === "function") handler.call(this, e);
      };
      // The desktop's click and close reach this object through its own callback; a close ends it.
      const onEvent = transformCallback((message) => {
        const type = message && message.event;
        if (type !== "click" && type !== "close") return;
        if (type === "close") unregisterCallback(onEvent);
        fire(type);
      });
      const sent = Object.assign({}, opts, { title: this.title, tag: this.tag, requireInteraction: this.requireInteraction });
      invoke("plugin:notification|notify", { options: sent, onEvent }).then(
        () => fire("show"),
        () => {
          unregisterCallback(onEvent);
          fire("error");
        }
      );
    }
    close() {}
    static get permission() {
      return permission;
    }
    static requestPermission(callback) {
      return invoke("plugin:notification|request_permission").then((answer) => {
        permission = answer === "prompt" || answer === "prompt-with-rationale" ? "default" : answer;
        if (typeof callback === "function") callback(answer);
        return answer;
      });
    }
  }
  Object.defineProperty(window, "Notification", { value: DesktopNotification, writable: true, configurable: true });

  // ---------------------------------------------------------------- links

  const OPENED_PROTOCOLS = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === "function" ? e.composedPath() : [];
    let a = null;
    for (const node of path) {
      if (node instanceof Element && node.matches("a[href], area[href]")) {
        a = node;
        break;
      }
    }
    if (!a && e.target instanceof Element) a = e.target.closest("a[href], area[href]");
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href, document.baseURI);
    } catch (err) {
      return;
    }
    if (!OPENED_PROTOCOLS.includes(url.protocol)) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href });
  });

  // ---------------------------------------------------------------- alert and confirm

  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: String(message === undefined ? "" : message) });
  };
  window.confirm = function (message) {
    return invoke("plugin:dialog|message", {
      message: String(message === undefined ? "" : message),
      buttons: "OkCancel",
    }).then((r) => r === "Ok");
  };
})();
