#include "shell/backend/win32/webview2_glue.hpp"

#include <ntsecapi.h>
#include <shlwapi.h>

#include <algorithm>

#include <atomic>
#include <cctype>
#include <cwchar>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/impl/bounded_json.hpp"
#include "shell/log.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::win32 {

namespace {

using nlohmann::json;

// Gives a quoted JSON string. Invalid UTF-8 becomes the replacement character, where the library's
// default handler would throw.
std::string error_body(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

BridgeVerdict refusal(int status, std::string origin, const std::string& why) {
  BridgeVerdict v;
  v.status = status;
  v.origin = std::move(origin);
  v.body = error_body(why);
  return v;
}

// A missing header list, an absent header and a failed call all give none, so callers settle the
// three with one value_or.
std::optional<std::string> header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
  if (!headers) return std::nullopt;
  BOOL has = FALSE;
  if (FAILED(headers->Contains(name, &has)) || !has) return std::nullopt;
  LPWSTR value = nullptr;
  if (FAILED(headers->GetHeader(name, &value))) return std::nullopt;
  return take_text(value);
}

// The value 0 to 15 of a hex digit, or -1, which percent_decode uses as its test for a broken
// escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes bytes, not characters: "plugin%3Anotify" becomes "plugin:notify", since 3 * 16 + 10 is
// 58, the code of ':'. One broken escape voids the whole text, so no half-decoded name gets
// through.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must exist: in "a%4" the '%' is at 1 and 1 + 2 equals the size 3, so the text is
    // refused.
    if (i + 2 >= in.size() || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
    i += 2;
  }
  return out;
}

// The body, read in pieces up to the bridge's bound; none when it is larger.
std::optional<std::string> read_bounded(IStream* in) {
  std::string out;
  // No stream counts as an empty body, which differs from none: the caller answers 400 to the
  // first and 413 to the second.
  if (!in) return out;
  char buf[65536];
  for (;;) {
    ULONG n = 0;
    HRESULT hr = in->Read(buf, sizeof buf, &n);
    if (FAILED(hr) || n == 0) break;
    // Tested before the append, so out never grows past the bound however long the stream is.
    if (out.size() + n > kMaxBridgeBody) return std::nullopt;
    out.append(buf, n);
    // S_FALSE means fewer bytes came than were asked for: the stream has ended.
    if (hr == S_FALSE) break;
  }
  return out;
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for the negative values a plain char takes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A header list of the preflight ("content-type, x-trace"): names only, as the engine sends them.
bool header_names(const std::string& list) {
  if (list.size() > 1024) return false;
  for (char c : list) {
    // The characters HTTP permits in a header name, plus comma and space as separators. CR and LF
    // fail the test, so the list can be copied into a response header without starting a new line.
    const bool token = std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token && c != ',' && c != ' ') return false;
  }
  return true;
}

std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return "";
  return lower(uri.substr(0, colon));
}

// The command a bridge address names: "https://ipc.localhost/plugin%3Aa%7Cb?x" -> "plugin:a|b".
std::optional<std::string> bridge_command(const std::string& uri) {
  if (uri.rfind(kBridgeBase, 0) != 0) return std::nullopt;
  std::string path = uri.substr(sizeof kBridgeBase - 1);
  path = path.substr(0, path.find_first_of("?#"));
  auto command = percent_decode(path);
  if (!command || command->empty()) return std::nullopt;
  return command;
}

}  // namespace

std::string ChannelTickets::issue(const std::string& command, Clock::time_point now) {
  unsigned char raw[16];
  std::string ticket;
  if (::RtlGenRandom(raw, sizeof raw)) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : raw) ticket += {digits[c >> 4], digits[c & 15]};
  }
  std::erase_if(entries_, [now](const Entry& e) { return now - e.at > kLife; });
  if (entries_.size() >= kMax) entries_.erase(entries_.begin());
  if (!ticket.empty()) entries_.push_back({ticket, command, now});
  return ticket;  // "" (no randomness) opens nothing
}

bool ChannelTickets::take(const std::string& ticket, const std::string& command, Clock::time_point now) {
  if (ticket.empty()) return false;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
  if (it == entries_.end()) return false;
  const bool good = it->command == command && now - it->at <= kLife;
  entries_.erase(it);  // once, right or wrong
  return good;
}

RequestSource request_source(ICoreWebView2WebResourceRequestedEventArgs* args) {
  RequestSource out;
  if (!args) return out;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context{};
  if (SUCCEEDED(args->get_ResourceContext(&context))) out.context = context;
  ICoreWebView2WebResourceRequestedEventArgs2* a2 = nullptr;
  if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2WebResourceRequestedEventArgs2, reinterpret_cast<void**>(&a2))) && a2) {
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kind{};
    if (SUCCEEDED(a2->get_RequestedSourceKind(&kind)) && kind != COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_NONE)
      out.kind = kind;
    a2->Release();
  }
  return out;
}

std::string describe(const RequestSource& source) {
  const char* who = source.kind == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER    ? "a shared worker's"
                    : source.kind == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER ? "a service worker's"
                                                                                                    : "a document's";
  const char* what = source.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH            ? "fetch"
                     : source.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST ? "XMLHttpRequest"
                     : source.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT         ? "navigation"
                     : source.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE            ? "image"
                     : source.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL              ? "request"
                                                                                            : "load";
  return std::string(who) + " " + what;
}

std::string take_text(LPWSTR text) {
  // Null is accepted because a call may succeed and still leave its out-parameter empty.
  if (!text) return {};
  std::string out = narrow(text);
  ::CoTaskMemFree(text);
  return out;
}

BridgeVerdict judge_bridge_request(ICoreWebView2WebResourceRequest* request, const std::string& window_label,
                                   const std::string& top_uri, ChannelTickets* tickets, const RequestSource& source) {
  LPWSTR raw = nullptr;
  std::string method = SUCCEEDED(request->get_Method(&raw)) ? take_text(raw) : "";
  raw = nullptr;
  std::string uri = SUCCEEDED(request->get_Uri(&raw)) ? take_text(raw) : "";
  ICoreWebView2HttpRequestHeaders* headers = nullptr;
  if (FAILED(request->get_Headers(&headers))) headers = nullptr;
  std::string origin = header(headers, L"Origin").value_or("");
  std::string content_type = lower(header(headers, L"Content-Type").value_or(""));
  std::string requested_headers = header(headers, L"Access-Control-Request-Headers").value_or("");
  if (headers) headers->Release();

  // img, iframe, navigations and no-cors requests come without an origin; sandboxed and
  // opaque frames send "null". Neither can be judged, so neither runs anything. Where the
  // runtime itself left the header out of a document's call, the page script reads this fixed
  // refusal and sends the call, with the ticket, over the message channel instead.
  if (origin.empty()) {
    // Once per kind of caller and view: a runtime that leaves it out does so for every such call.
    const unsigned bit = source.kind == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT ? 1u
                         : source.kind == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER ? 2u
                                                                                                       : 4u;
    const bool document = bit == 1u;
    // Only the page script's POST tells of the runtime: an image or a link never carries one.
    if (method == "POST" && (!tickets || !(tickets->warned & bit))) {
      if (tickets) tickets->warned |= bit;
      log_warn(kLogTarget, fill("a bridge request came without an Origin header: {} {} ({}) in a page of {}; {}",
                                {method, uri, describe(source), origin_of(top_uri).empty() ? "no address" : origin_of(top_uri),
                                 document ? "the page script falls back to the web-message channel"
                                          : "a worker has no message channel, the call stays refused"}));
    }
    auto command = method == "POST" ? bridge_command(uri) : std::nullopt;
    // A script's call only: a form's POST shows the answer as a page, not to the script.
    const bool scripted = source.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH ||
                          source.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST ||
                          source.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
    if (!tickets || !document || !scripted || !command) return refusal(403, "*", kNoOriginRefusal);
    BridgeVerdict v;
    v.status = 403;
    v.origin = "*";
    v.body = json{{"error", kNoOriginRefusal}, {"ticket", tickets->issue(*command, ChannelTickets::Clock::now())}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    return v;
  }
  if (origin == "null") return refusal(403, "", kNoOriginRefusal);
  if (method == "OPTIONS") {
    // Every header the caller asked for is allowed: the bridge reads none but the content
    // type, and the call is judged by its origin whatever it carries.
    BridgeVerdict v;
    v.status = 204;
    v.origin = origin;
    v.allow_headers = requested_headers;
    if (!header_names(v.allow_headers)) v.allow_headers = "Content-Type";
    return v;
  }
  if (method != "POST") return refusal(405, origin, "the command bridge only takes POST requests");
  auto command = bridge_command(uri);
  if (!command) return refusal(400, origin, "the command bridge needs a command name");

  IStream* content = nullptr;
  if (FAILED(request->get_Content(&content))) content = nullptr;
  std::optional<std::string> body = read_bounded(content);
  if (content) content->Release();
  if (!body) {
    return refusal(413, origin, "the command's body is larger than " + std::to_string(kMaxBridgeBody >> 20) + " MiB");
  }

  // Running the command without its arguments would be a different call from the one sent.
  if (body->empty()) return refusal(400, origin, "the command's body arrived empty");

  InvokeRequest call;
  call.command = std::move(*command);
  if (content_type.rfind("application/octet-stream", 0) == 0) {
    call.payload = std::vector<std::uint8_t>(body->begin(), body->end());
  } else {
    auto args = parse_bounded_json(*body);
    if (!args) return refusal(400, origin, "the command's arguments are " + args.error().message);
    call.payload = std::move(args).value();
  }
  call.window_label = window_label;
  call.webview_label = window_label;
  call.origin = origin;
  call.local = origin == kLocalOrigin;
  // A frame of the top document's origin speaks for it; one of another origin (local content
  // framed by a remote page) does not.
  call.top_frame = !origin_of(top_uri).empty() && origin_of(top_uri) == origin_of(origin);
  BridgeVerdict v;
  v.status = 200;
  v.origin = origin;
  v.call = std::move(call);
  return v;
}

std::string web_origin(const std::string& uri) {
  std::string o = origin_of(uri);
  if (o.empty()) return o;
  for (const char* tail : {"https|:443", "http|:80"}) {
    const std::string t(tail);
    const std::string scheme = t.substr(0, t.find('|')) + "://", port = t.substr(t.find('|') + 1);
    if (o.rfind(scheme, 0) == 0 && o.size() > port.size() && o.compare(o.size() - port.size(), port.size(), port) == 0)
      return o.substr(0, o.size() - port.size());
  }
  return o;
}

MessageVerdict judge_message(const std::string& source, const std::string& message_json, const std::string& window_label,
                             bool top_frame, ChannelTickets& tickets, ChannelTickets::Clock::time_point now) {
  MessageVerdict v;
  // Bytes go as numbers: up to four characters each.
  if (message_json.size() > 4 * kMaxBridgeBody + 65536) return v;
  auto parsed_message = parse_bounded_json(message_json, kMaxJsonDepth + 1);
  if (!parsed_message) return v;
  const json& doc = parsed_message.value();
  if (!doc.is_object() || !doc.contains("tarvex") || doc["tarvex"] != "invoke") return v;
  v.ours = true;
  auto id = doc.find("id");
  if (id == doc.end() || !id->is_number_integer()) {
    v.error = "the call has no id";
    return v;
  }
  v.id = *id;
  // The engine's word for the sender; the message's own fields name no origin or window.
  const std::string origin = web_origin(source);
  const std::string scheme = scheme_of(source);
  if (origin.empty() || (scheme != "https" && scheme != "http")) {
    v.error = kNoOriginRefusal;
    return v;
  }
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get<std::string>().empty()) {
    v.error = "the command bridge needs a command name";
    return v;
  }
  // Only a call whose fetch the engine sent without the header: else the fetch bridge judged
  // it by the origin the engine wrote, and a frame that is refused there gets nothing here.
  auto ticket = doc.find("ticket");
  if (ticket == doc.end() || !ticket->is_string() || !tickets.take(ticket->get<std::string>(), cmd->get<std::string>(), now)) {
    v.error = kNoTicketRefusal;
    return v;
  }
  InvokeRequest call;
  call.command = cmd->get<std::string>();
  if (auto bytes = doc.find("bytes"); bytes != doc.end()) {
    if (!bytes->is_array() || bytes->size() > kMaxBridgeBody) {
      v.error = "the command's bytes are not a list of bytes";
      return v;
    }
    std::vector<std::uint8_t> out;
    out.reserve(bytes->size());
    for (const auto& b : *bytes) {
      if (!b.is_number_unsigned() || b.get<unsigned>() > 255) {
        v.error = "the command's bytes are not a list of bytes";
        return v;
      }
      out.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
    }
    call.payload = std::move(out);
  } else {
    auto args = doc.find("args");
    if (args == doc.end()) {
      v.error = "the command's arguments are missing";
      return v;
    }
    // The same bounds as a body: parsed again from its text.
    auto parsed = parse_bounded_json(args->dump());
    if (!parsed) {
      v.error = "the command's arguments are " + parsed.error().message;
      return v;
    }
    call.payload = std::move(parsed).value();
  }
  call.window_label = window_label;
  call.webview_label = window_label;
  call.origin = origin;
  call.local = origin == kLocalOrigin;
  // The engine says which channel the message came over: the view's own is the top document's.
  call.top_frame = top_frame;
  v.call = std::move(call);
  return v;
}

std::string message_received(const json& id) {
  return json{{"tarvex", "received"}, {"id", id}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string message_answer(const json& id, bool ok, const json& value_or_error) {
  json a{{"tarvex", "answer"}, {"id", id}, {"ok", ok}};
  a[ok ? "value" : "error"] = value_or_error;
  return a.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::wstring response_headers(const std::string& content_type, const std::string& origin, int status,
                              const std::string& allow_headers) {
  // No content security policy: local content is served exactly as stored.
  std::string h = "Content-Type: " + content_type + "\r\nCache-Control: no-store\r\n";
  // Vary keeps a cache from giving one origin's answer to another. Without an origin no permission
  // header is sent, and a page of another origin cannot read the answer.
  if (!origin.empty()) h += "Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n";
  // Status 204 stands for a preflight here: only that answer names the methods and headers and may
  // be remembered for 600 seconds.
  if (status == 204) {
    h += "Access-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Headers: " +
         (allow_headers.empty() ? std::string("Content-Type") : allow_headers) + "\r\nAccess-Control-Max-Age: 600\r\n";
  }
  return widen(h);
}

HRESULT make_response(ICoreWebView2Environment* env, int status, const std::string& content_type,
                      const std::string& origin, const std::string& body, ICoreWebView2WebResourceResponse** out,
                      const std::string& allow_headers) {
  // The stream takes its own copy of the bytes, so body may go away while the engine is still
  // reading.
  IStream* stream = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
  if (!stream) return E_OUTOFMEMORY;
  // Every status without its own phrase, such as 400, 403, 405, 413 or 500, is sent as "Refused".
  const wchar_t* reason = status == 200 ? L"OK" : status == 204 ? L"No Content" : status == 404 ? L"Not Found" : L"Refused";
  HRESULT hr = env->CreateWebResourceResponse(stream, status, reason,
                                              response_headers(content_type, origin, status, allow_headers).c_str(), out);
  stream->Release();
  return hr;
}

// Addresses outside the local origin, and the bare origin with or without a query, give "/". The
// query is cut before decoding, and a path with a broken escape, such as "/a%zz", is returned
// undecoded.
std::string local_path(const std::string& uri) {
  std::string base = std::string(kLocalOrigin);
  if (uri.rfind(base, 0) != 0) return "/";
  std::string path = uri.substr(base.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return percent_decode(path).value_or(path);
}

HRESULT apply_settings(ICoreWebView2Settings* s, const WindowConfig& c, bool debug_build) {
  HRESULT hr = S_OK;
  auto check = [&hr](HRESULT r) {
    if (FAILED(r) && SUCCEEDED(hr)) hr = r;
  };
  check(s->put_IsScriptEnabled(c.javascript_enabled));
  check(s->put_IsZoomControlEnabled(c.zoom_hotkeys_enabled));
  check(s->put_AreDevToolsEnabled(debug_build));
  check(s->put_AreDefaultContextMenusEnabled(debug_build));
  check(s->put_IsStatusBarEnabled(FALSE));
  // The bridge is fetch; the engine's message channel carries its calls only where a runtime
  // leaves the Origin header out (the engine then names the sending document itself).
  check(s->put_IsWebMessageEnabled(TRUE));
  // A dialog of the engine's in a hidden window would hold the page's scripts until someone
  // finds it; the page shims give alert and confirm to the dialog service instead.
  check(s->put_AreDefaultScriptDialogsEnabled(FALSE));
  if (!c.user_agent.empty()) {
    ICoreWebView2Settings2* s2 = nullptr;
    HRESULT q = s->QueryInterface(IID_ICoreWebView2Settings2, reinterpret_cast<void**>(&s2));
    if (FAILED(q) || !s2) return FAILED(q) ? q : E_NOINTERFACE;
    check(s2->put_UserAgent(widen(c.user_agent).c_str()));
    s2->Release();
  }
  return hr;
}

std::string document_script(const std::string& label, const std::string& init_script) {
  json meta = {{"window", label}, {"webview", label}, {"bridge", kBridgeBase}, {"messages", true}};
  return "Object.defineProperty(window,'__TARVEX_METADATA__',{value:Object.freeze(" + meta.dump() +
         "),configurable:false,writable:false});\n" + init_script;
}

HRESULT prepare_view(ICoreWebView2* view, const std::string& script) {
  HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), nullptr);
  if (FAILED(hr)) return hr;
  // The plain filter sees only the main frame and its same-origin frames: a cross-origin
  // frame's or a worker's call would go to whatever listens on the loopback port instead.
  ICoreWebView2_22* v22 = nullptr;
  // Asking for the interface is the test for a new enough runtime; failure leads to the plain
  // filters below, not to an error.
  if (SUCCEEDED(view->QueryInterface(IID_ICoreWebView2_22, reinterpret_cast<void**>(&v22))) && v22) {
    // Both addresses need a filter: without one the engine raises no event and sends the request
    // to the network.
    for (const wchar_t* filter : {kLocalFilter, kBridgeFilter}) {
      hr = v22->AddWebResourceRequestedFilterWithRequestSourceKinds(filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                                    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
      if (FAILED(hr)) break;
    }
    v22->Release();
    return hr;
  }
  log_warn(kLogTarget, "the WebView2 runtime is older than request source kinds: only the main frame and its "
                       "same-origin frames reach the bridge and the local content");
  for (const wchar_t* filter : {kLocalFilter, kBridgeFilter}) {
    hr = view->AddWebResourceRequestedFilter(filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (FAILED(hr)) break;
  }
  return hr;
}

// Only file addresses are stopped. An address that could not be read arrives as "" and is allowed.
bool navigation_allowed(const std::string& uri) { return scheme_of(uri) != "file"; }

HRESULT answer_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_text(raw) : "";
  return navigation_allowed(uri) ? S_OK : args->put_Cancel(TRUE);
}

// A list of what may pass, so unknown schemes, and addresses without one, stay out of the system's
// handler.
bool opener_allows(const std::string& uri) {
  std::string s = scheme_of(uri);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

HRESULT answer_new_window(ICoreWebView2NewWindowRequestedEventArgs* args, const std::string& page_uri,
                          const Admits& admits, const std::function<void(const std::string&)>& open) {
  // The program has one window: links for another go to the system's handler, or nowhere.
  HRESULT hr = args->put_Handled(TRUE);
  LPWSTR raw = nullptr;
  std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_text(raw) : "";
  BOOL user = FALSE;
  // A failed query counts as not started by the user, the stricter reading.
  if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
  // The frame that asked, where the runtime names it; else the page.
  std::string source = page_uri;
  ICoreWebView2NewWindowRequestedEventArgs3* a3 = nullptr;
  // Older runtimes lack this interface, and the frame information may be null as well; in both
  // cases source stays the page's address.
  if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2NewWindowRequestedEventArgs3, reinterpret_cast<void**>(&a3))) && a3) {
    ICoreWebView2FrameInfo* frame = nullptr;
    if (SUCCEEDED(a3->get_OriginalSourceFrameInfo(&frame)) && frame) {
      raw = nullptr;
      if (SUCCEEDED(frame->get_Source(&raw))) source = take_text(raw);
      frame->Release();
    }
    a3->Release();
  }
  // The tests go from the address to the user's action to the capability, and the first that fails
  // decides the log line. Only the scheme of a refused address is logged, not the address itself.
  if (!opener_allows(uri)) {
    if (!uri.empty()) log_warn(kLogTarget, "a new window for " + scheme_of(uri) + ": was refused");
  } else if (!user) {
    log_warn(kLogTarget, "a new window that the user did not ask for was dropped");
  } else if (!admits(kOpenCommand, source)) {
    log_warn(kLogTarget, "a new window asked for by " + origin_of(source) + " was dropped: not an admitted origin");
  } else {
    open(uri);
  }
  return hr;
}

HRESULT answer_permission(ICoreWebView2PermissionRequestedEventArgs* args, const Admits& admits) {
  COREWEBVIEW2_PERMISSION_KIND kind{};
  if (FAILED(args->get_PermissionKind(&kind))) return E_FAIL;
  if (kind != COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS) return S_OK;  // the engine's own prompt decides
  LPWSTR raw = nullptr;
  std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_text(raw) : "";
  // Returning without put_State leaves the state at its default, so an origin that is not admitted
  // still gets the engine's usual handling, not a denial.
  if (uri.empty() || !admits(kNotifyCommand, uri)) return S_OK;
  return args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
}

HRESULT answer_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args) {
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  if (FAILED(args->get_Kind(&kind))) return E_FAIL;
  LPWSTR raw = nullptr;
  const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_text(raw) : "";
  if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD) {
    log_info(kLogTarget, "a page of " + origin_of(uri) + " asked before it leaves; it leaves");
    return args->Accept();
  }
  static const char* const names[] = {"alert", "confirm", "prompt"};
  const int k = static_cast<int>(kind);
  const char* name = k >= 0 && k < 3 ? names[k] : "dialog";
  log_warn(kLogTarget, fill("the engine's own {} from {} was answered at once (the page shim shows dialogs)",
                            {name, origin_of(uri)}));
  return S_OK;  // not accepted: dismissed, false, or no text
}

namespace {

// Who the runtime says started a launch: its origin, or for a launch by script (where it names
// the target, not a web origin) the top document's.
std::string launch_origin(const std::string& initiating_origin, const std::string& top_uri) {
  if (initiating_origin.empty() || initiating_origin == "null") return "";
  const std::string s = scheme_of(initiating_origin);
  if (s == "http" || s == "https") return initiating_origin;
  const std::string top = scheme_of(top_uri);
  return top == "http" || top == "https" ? top_uri : "";
}

}  // namespace

bool external_scheme_allowed(const std::string& uri, const std::string& initiating_origin, bool user_initiated,
                             const Admits& admits, const std::string& top_uri) {
  const std::string s = scheme_of(uri);
  if (s != "mailto" && s != "tel") return false;
  const std::string origin = launch_origin(initiating_origin, top_uri);
  if (!user_initiated || origin.empty()) return false;
  return admits(kOpenCommand, origin);
}

HRESULT answer_external_scheme(ICoreWebView2LaunchingExternalUriSchemeEventArgs* args, const Admits& admits,
                               const std::string& top_uri) {
  LPWSTR raw = nullptr;
  const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_text(raw) : "";
  raw = nullptr;
  const std::string origin = SUCCEEDED(args->get_InitiatingOrigin(&raw)) ? take_text(raw) : "";
  BOOL user = FALSE;
  if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
  if (external_scheme_allowed(uri, origin, user != FALSE, admits, top_uri)) return S_OK;  // the system asks the user
  log_warn(kLogTarget, fill("an outside handler for {}: from {} was refused", {scheme_of(uri), origin.empty() ? "an unnamed origin" : origin}));
  return args->put_Cancel(TRUE);
}

HRESULT answer_download(ICoreWebView2DownloadStartingEventArgs* args) {
  std::string uri;
  ICoreWebView2DownloadOperation* download = nullptr;
  if (SUCCEEDED(args->get_DownloadOperation(&download)) && download) {
    LPWSTR raw = nullptr;
    if (SUCCEEDED(download->get_Uri(&raw))) uri = take_text(raw);
    download->Release();
  }
  log_warn(kLogTarget, "a download of " + (uri.empty() ? std::string("an unnamed file") : uri) + " was cancelled");
  HRESULT hr = args->put_Cancel(TRUE);
  HRESULT handled = args->put_Handled(TRUE);  // and no download box
  return FAILED(hr) ? hr : handled;
}

COREWEBVIEW2_COLOR page_background(bool dark) {
  // The app backgrounds of Windows' own dark and light themes.
  return dark ? COREWEBVIEW2_COLOR{255, 32, 32, 32} : COREWEBVIEW2_COLOR{255, 255, 255, 255};
}

std::wstring background_variable(bool dark) {
  const COREWEBVIEW2_COLOR c = page_background(dark);
  wchar_t text[9];
  std::swprintf(text, 9, L"%02X%02X%02X%02X", c.A, c.R, c.G, c.B);
  return text;
}

bool apply_background_variable(bool dark) {
  return ::SetEnvironmentVariableW(kBackgroundVariable, background_variable(dark).c_str()) != FALSE;
}

HRESULT apply_background(ICoreWebView2Controller* controller, bool dark) {
  if (!controller) return S_FALSE;
  ICoreWebView2Controller2* c2 = nullptr;
  HRESULT hr = controller->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(&c2));
  if (FAILED(hr) || !c2) return S_FALSE;  // a runtime without it paints white, as before
  hr = c2->put_DefaultBackgroundColor(page_background(dark));
  c2->Release();
  return hr;
}

FrameAction frame_action(UINT msg, WPARAM wp) {
  switch (msg) {
    case WM_SETFOCUS: return FrameAction::Focus;
    // Not while minimized: the keyboard follows once the window is restored.
    case WM_ACTIVATE: return LOWORD(wp) != WA_INACTIVE && HIWORD(wp) == 0 ? FrameAction::Focus : FrameAction::None;
    case WM_MOVE: return FrameAction::FollowMove;
    default: return FrameAction::None;
  }
}

HRESULT apply_frame_action(ICoreWebView2Controller* controller, FrameAction action) {
  // S_FALSE says that nothing was done, yet SUCCEEDED accepts it; a caller that must know whether
  // focus moved has to rule out this case first.
  if (!controller) return S_FALSE;
  switch (action) {
    case FrameAction::Focus: return controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    case FrameAction::FollowMove: return controller->NotifyParentWindowPositionChanged();
    case FrameAction::None: break;
  }
  return S_FALSE;
}

std::optional<bool> page_shown_after(UINT msg, WPARAM wp, bool minimized, bool visible) {
  switch (msg) {
    // Sent before the change: `visible` still tells the old state.
    case WM_SHOWWINDOW: return wp && !minimized;
    case WM_SIZE:
      if (wp == SIZE_MINIMIZED) return false;
      // A hidden window may be resized or restored; it stays hidden until it shows.
      if ((wp == SIZE_RESTORED || wp == SIZE_MAXIMIZED) && visible) return true;
      return std::nullopt;
    default: return std::nullopt;
  }
}

HRESULT apply_page_shown(ICoreWebView2Controller* controller, bool shown) {
  if (!controller) return S_FALSE;
  ICoreWebView2_19* v19 = nullptr;
  ICoreWebView2* view = nullptr;
  if (SUCCEEDED(controller->get_CoreWebView2(&view)) && view) {
    if (FAILED(view->QueryInterface(IID_ICoreWebView2_19, reinterpret_cast<void**>(&v19)))) v19 = nullptr;
    view->Release();
  }
  // Memory back to normal before the page shows; low only once it is hidden.
  if (shown && v19) v19->put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
  const HRESULT hr = controller->put_IsVisible(shown ? TRUE : FALSE);
  if (!shown && v19) v19->put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW);
  if (v19) v19->Release();
  return hr;
}

HRESULT answer_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
  LPWSTR raw = nullptr;
  std::string uri = SUCCEEDED(args->get_RequestUri(&raw)) ? take_text(raw) : "";
  COREWEBVIEW2_WEB_ERROR_STATUS status{};
  args->get_ErrorStatus(&status);
  log_warn(kLogTarget, fill("certificate of {} refused (status {})", {uri, std::to_string(static_cast<int>(status))}));
  // The default action keeps the engine's own refusal. The status is only logged, so failing to
  // read it changes nothing.
  return args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT);
}

std::string local_page() { return std::string(kLocalOrigin) + "/index.html"; }

std::string origin_of(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = url.substr(0, colon);
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  std::string rest = url.substr(colon + 3, url.find_first_of("/?#", colon + 3) - (colon + 3));
  // Drops user information up to the last '@', so that only what follows counts as the host.
  if (auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  std::string host = rest, port;
  const auto bracket = rest.rfind(']');
  // A colon inside brackets belongs to an IPv6 address. In "[::1]:8080" the last colon, at 5, lies
  // behind the bracket at 4 and splits off the port; in "[::1]" it is at 2 and does not.
  if (auto c = rest.rfind(':'); c != std::string::npos && (bracket == std::string::npos || c > bracket)) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return {};
  auto lower = [](std::string v) {
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  scheme = lower(scheme);
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + lower(host) + (port.empty() ? "" : ":" + port);
}

bool is_unreachable(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return true;
    default:
      return false;
  }
}

bool stands_in_for(const std::string& uri, const std::string& start_url, COREWEBVIEW2_WEB_ERROR_STATUS status) {
  if (!is_unreachable(status)) return false;
  const std::string origin = origin_of(uri);
  // The emptiness test is needed because two addresses without an origin would otherwise compare
  // equal.
  return !origin.empty() && origin == origin_of(start_url);
}

ProcessFailureAction action_for(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return ProcessFailureAction::RestartEngine;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return ProcessFailureAction::ReloadPage;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return ProcessFailureAction::Busy;
    default:
      return ProcessFailureAction::None;
  }
}

std::vector<int> RuntimeUpdate::take(const Shown& shown) {
  if (!pending_) return {};
  for (int w : members_)
    if (shown(w)) return {};
  pending_ = false;
  return members_;
}

std::vector<int> RuntimeUpdate::remove(int window, const Shown& shown) {
  std::erase(members_, window);
  return take(shown);  // the last shown window may be the one that went
}

std::vector<int> RuntimeUpdate::on_new_version(const Shown& shown) {
  pending_ = !members_.empty();
  return take(shown);
}

std::vector<int> RuntimeUpdate::on_hidden(const Shown& shown) { return take(shown); }

HangWatch::Step HangWatch::on_unresponsive(Clock::time_point now) {
  const bool fresh = !since_ || !last_ || now - *last_ > kQuiet;
  if (fresh) since_ = now;
  last_ = now;
  if (now - *since_ < kGrace) return fresh ? Step::Started : Step::Waiting;
  since_.reset();
  last_.reset();
  return Step::Reload;
}

}  // namespace tarvex::shell::win32
