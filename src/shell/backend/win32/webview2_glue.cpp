#include "shell/backend/win32/webview2_glue.hpp"

#include <shlwapi.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "shell/bounded_json.hpp"
#include "shell/log.hpp"
#include "shell/win32_text.hpp"

namespace tarvex::shell::win32 {

namespace {

using nlohmann::json;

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

std::optional<std::string> header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
  if (!headers) return std::nullopt;
  BOOL has = FALSE;
  if (FAILED(headers->Contains(name, &has)) || !has) return std::nullopt;
  LPWSTR value = nullptr;
  if (FAILED(headers->GetHeader(name, &value))) return std::nullopt;
  return take_text(value);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
    i += 2;
  }
  return out;
}

// The body, read in pieces up to the bridge's bound; none when it is larger.
std::optional<std::string> read_bounded(IStream* in) {
  std::string out;
  if (!in) return out;
  char buf[65536];
  for (;;) {
    ULONG n = 0;
    HRESULT hr = in->Read(buf, sizeof buf, &n);
    if (FAILED(hr) || n == 0) break;
    if (out.size() + n > kMaxBridgeBody) return std::nullopt;
    out.append(buf, n);
    if (hr == S_FALSE) break;
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return "";
  return lower(uri.substr(0, colon));
}

}  // namespace

std::string take_text(LPWSTR text) {
  if (!text) return {};
  std::string out = narrow(text);
  ::CoTaskMemFree(text);
  return out;
}

BridgeVerdict judge_bridge_request(ICoreWebView2WebResourceRequest* request, const std::string& window_label) {
  LPWSTR raw = nullptr;
  std::string method = SUCCEEDED(request->get_Method(&raw)) ? take_text(raw) : "";
  raw = nullptr;
  std::string uri = SUCCEEDED(request->get_Uri(&raw)) ? take_text(raw) : "";
  ICoreWebView2HttpRequestHeaders* headers = nullptr;
  if (FAILED(request->get_Headers(&headers))) headers = nullptr;
  std::string origin = header(headers, L"Origin").value_or("");
  std::string content_type = lower(header(headers, L"Content-Type").value_or(""));
  if (headers) headers->Release();

  // img, iframe, navigations and no-cors requests come without an origin; sandboxed and
  // opaque frames send "null". Neither can be judged, so neither runs anything.
  if (origin.empty() || origin == "null") return refusal(403, "", "the command bridge needs the caller's origin");
  if (method == "OPTIONS") {
    BridgeVerdict v;
    v.status = 204;
    v.origin = origin;
    return v;
  }
  if (method != "POST") return refusal(405, origin, "the command bridge only takes POST requests");
  if (uri.rfind(kBridgeBase, 0) != 0) return refusal(400, origin, "the command bridge needs a command name");
  std::string path = uri.substr(sizeof kBridgeBase - 1);
  path = path.substr(0, path.find_first_of("?#"));
  auto command = percent_decode(path);
  if (!command || command->empty()) return refusal(400, origin, "the command bridge needs a command name");

  IStream* content = nullptr;
  if (FAILED(request->get_Content(&content))) content = nullptr;
  std::optional<std::string> body = read_bounded(content);
  if (content) content->Release();
  if (!body) {
    return refusal(413, origin, "the command's body is larger than " + std::to_string(kMaxBridgeBody >> 20) + " MiB");
  }

  InvokeRequest call;
  call.command = std::move(*command);
  if (content_type.rfind("application/octet-stream", 0) == 0) {
    call.payload = std::vector<std::uint8_t>(body->begin(), body->end());
  } else if (body->empty()) {
    call.payload = json::object();
  } else {
    auto args = parse_bounded_json(*body);
    if (!args) return refusal(400, origin, "the command's arguments are " + args.error().message);
    call.payload = std::move(args).value();
  }
  call.window_label = window_label;
  call.webview_label = window_label;
  call.origin = origin;
  call.local = origin == kLocalOrigin;
  BridgeVerdict v;
  v.status = 200;
  v.origin = origin;
  v.call = std::move(call);
  return v;
}

std::wstring response_headers(const std::string& content_type, const std::string& origin, int status) {
  // No content security policy: local content is served exactly as stored.
  std::string h = "Content-Type: " + content_type + "\r\nCache-Control: no-store\r\n";
  if (!origin.empty()) h += "Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n";
  if (status == 204) {
    h += "Access-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Max-Age: 600\r\n";
  }
  return widen(h);
}

HRESULT make_response(ICoreWebView2Environment* env, int status, const std::string& content_type,
                      const std::string& origin, const std::string& body, ICoreWebView2WebResourceResponse** out) {
  IStream* stream = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
  if (!stream) return E_OUTOFMEMORY;
  const wchar_t* reason = status == 200 ? L"OK" : status == 204 ? L"No Content" : status == 404 ? L"Not Found" : L"Refused";
  HRESULT hr = env->CreateWebResourceResponse(stream, status, reason,
                                              response_headers(content_type, origin, status).c_str(), out);
  stream->Release();
  return hr;
}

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
  check(s->put_AreDefaultScriptDialogsEnabled(TRUE));
  // The bridge is fetch: the engine's own message channel stays shut.
  check(s->put_IsWebMessageEnabled(FALSE));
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
  json meta = {{"window", label}, {"webview", label}, {"bridge", kBridgeBase}};
  return "Object.defineProperty(window,'__TARVEX_METADATA__',{value:Object.freeze(" + meta.dump() +
         "),configurable:false,writable:false});\n" + init_script;
}

HRESULT prepare_view(ICoreWebView2* view, const std::string& script) {
  HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), nullptr);
  if (SUCCEEDED(hr)) hr = view->AddWebResourceRequestedFilter(kLocalFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (SUCCEEDED(hr)) hr = view->AddWebResourceRequestedFilter(kBridgeFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  return hr;
}

bool navigation_allowed(const std::string& uri) { return scheme_of(uri) != "file"; }

HRESULT answer_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_text(raw) : "";
  return navigation_allowed(uri) ? S_OK : args->put_Cancel(TRUE);
}

bool opener_allows(const std::string& uri) {
  std::string s = scheme_of(uri);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

HRESULT answer_new_window(ICoreWebView2NewWindowRequestedEventArgs* args,
                          const std::function<void(const std::string&)>& open) {
  // The program has one window: links for another go to the system's handler, or nowhere.
  HRESULT hr = args->put_Handled(TRUE);
  LPWSTR raw = nullptr;
  std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_text(raw) : "";
  if (opener_allows(uri)) {
    open(uri);
  } else if (!uri.empty()) {
    log_warn(kLogTarget, "a new window for " + scheme_of(uri) + ": was refused");
  }
  return hr;
}

HRESULT answer_permission(ICoreWebView2PermissionRequestedEventArgs* args) {
  COREWEBVIEW2_PERMISSION_KIND kind{};
  if (FAILED(args->get_PermissionKind(&kind))) return E_FAIL;
  if (kind == COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS) return args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
  return S_OK;  // the engine's own prompt decides the rest
}

HRESULT answer_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
  LPWSTR raw = nullptr;
  std::string uri = SUCCEEDED(args->get_RequestUri(&raw)) ? take_text(raw) : "";
  COREWEBVIEW2_WEB_ERROR_STATUS status{};
  args->get_ErrorStatus(&status);
  log_warn(kLogTarget, fill("certificate of {} refused (status {})", {uri, std::to_string(static_cast<int>(status))}));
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
  if (auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  std::string host = rest, port;
  const auto bracket = rest.rfind(']');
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
  return !origin.empty() && origin == origin_of(start_url);
}

ProcessFailureAction action_for(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return ProcessFailureAction::RestartEngine;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return ProcessFailureAction::ReloadPage;
    default:
      return ProcessFailureAction::None;
  }
}

}  // namespace tarvex::shell::win32
