// The two custom schemes: "tarvex" serves the program's local content, "ipc" carries the
// command bridge (fetch POST to ipc://localhost/<command>, JSON or raw body).
//
// The caller's origin is the engine's Origin header (per frame; page script cannot set it)
// and the window is the web view that carries the request. A request that has no origin,
// the opaque origin "null", or is not a POST never reaches the shell.
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include "shell/backend/gtk/gtk_internal.hpp"
#include "shell/impl/bounded_json.hpp"
#include "shell/log.hpp"

namespace tarvex::shell::gtk {

namespace {

using nlohmann::json;

void respond(WebKitURISchemeRequest* req, const std::string& origin, guint status, const std::string& content_type,
             std::string body) {
  gsize size = body.size();
  GBytes* bytes = g_bytes_new_take(g_strndup(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
  }
  if (status == 204) {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

std::string error_body(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// One call in flight. Answered once, from any thread; the answer is finished on the loop.
struct PendingCall {
  WebKitURISchemeRequest* req;  // one reference, released by the posted answer
  std::string origin;
  std::shared_ptr<LoopQueue> queue;
  std::atomic<bool> answered{false};

  std::thread::id loop_thread;

  void answer(guint status, std::string body) {
    if (answered.exchange(true)) return;
    if (std::this_thread::get_id() == loop_thread) {  // answered at once: no extra loop turn
      respond(req, origin, status, "application/json", std::move(body));
      g_object_unref(req);
      return;
    }
    queue->post([r = req, o = origin, status, b = std::move(body)]() mutable {
      respond(r, o, status, "application/json", std::move(b));
      g_object_unref(r);
    });
  }
  ~PendingCall() {
    // A responder dropped without an answer must not leave the page waiting forever.
    if (!answered) answer(500, error_body("the command ended without an answer"));
  }
};

void refuse(WebKitURISchemeRequest* req, const std::string& origin, guint status, const std::string& why) {
  respond(req, origin, status, "application/json", error_body(why));
}

// The body, read in pieces up to the bridge's bound; none when it is larger.
std::optional<std::string> read_bounded(GInputStream* in) {
  std::string out;
  if (!in) return out;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxBridgeBody) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void on_ipc(WebKitURISchemeRequest* req, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin_hdr = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_hdr ? origin_hdr : "";
  // img, iframe, navigations and no-cors requests come without an origin; sandboxed and
  // opaque frames send "null". Neither can be judged, so neither runs anything.
  if (origin.empty() || origin == "null") {
    refuse(req, "", 403, "the command bridge needs the caller's origin");
    return;
  }
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    respond(req, origin, 204, "text/plain", "");
    return;
  }
  if (!method || std::strcmp(method, "POST") != 0) {
    refuse(req, origin, 405, "the command bridge only takes POST requests");
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  GtkWin* win = backend->find_by_view(view);
  if (!win) {
    refuse(req, origin, 403, "the calling page belongs to no window");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(req);
  gchar* unescaped = path ? g_uri_unescape_string(path[0] == '/' ? path + 1 : path, nullptr) : nullptr;
  if (!unescaped || !*unescaped) {
    g_free(unescaped);
    refuse(req, origin, 400, "the command bridge needs a command name");
    return;
  }
  std::string command = unescaped;
  g_free(unescaped);

  GInputStream* body_stream = webkit_uri_scheme_request_get_http_body(req);
  std::optional<std::string> read = read_bounded(body_stream);
  if (body_stream) g_object_unref(body_stream);
  if (!read) {
    refuse(req, origin, 413, "the command's body is larger than " + std::to_string(kMaxBridgeBody >> 20) + " MiB");
    return;
  }
  std::string body = std::move(*read);
  const char* ctype = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;

  InvokeRequest call;
  call.command = std::move(command);
  if (ctype && g_ascii_strcasecmp(ctype, "application/octet-stream") == 0) {
    call.payload = std::vector<std::uint8_t>(body.begin(), body.end());
  } else if (body.empty()) {
    call.payload = json::object();
  } else {
    auto args = parse_bounded_json(body);
    if (!args) {
      refuse(req, origin, 400, "the command's arguments are " + args.error().message);
      return;
    }
    call.payload = std::move(args).value();
  }
  call.window_label = win->label;
  call.webview_label = win->label;
  call.origin = origin;
  call.local = origin == kLocalOrigin;
  // The top frame's document as last committed: a frame of that origin speaks for it, one of
  // another origin (local content framed by a remote page) does not, also while the top frame
  // is on its way to local content.
  call.top_frame = win->top_frame.is(origin);

  auto pending = std::make_shared<PendingCall>();
  pending->req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  pending->origin = origin;
  pending->queue = backend->queue();
  pending->loop_thread = std::this_thread::get_id();
  Responder responder = [pending](InvokeResponse r) {
    if (r.ok) {
      pending->answer(200, r.value.dump(-1, ' ', false, json::error_handler_t::replace));
    } else {
      pending->answer(400, error_body(r.error));
    }
  };
  backend->host()->on_invoke(std::move(call), std::move(responder));
}

void on_local(WebKitURISchemeRequest* req, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* path = webkit_uri_scheme_request_get_path(req);
  LocalContent content = backend->host()->local_content(path && *path ? path : "/");
  if (content.mime.empty()) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no local content");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // No content security policy header: the page is served exactly as stored.
  std::string body(content.body.begin(), content.body.end());
  respond(req, "", 200, content.mime, std::move(body));
}

}  // namespace

void register_schemes(GtkBackend& backend, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kLocalScheme, on_local, &backend, nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, on_ipc, &backend, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: local content is a secure context, and https pages may fetch the bridge.
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
}

}  // namespace tarvex::shell::gtk
