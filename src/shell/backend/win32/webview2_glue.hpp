// The decisions of the WebView2 host, written against the SDK's interfaces so that tests can
// hand them small doubles: the command bridge, local content answers, settings, the document
// script, navigation, new windows, permissions and certificate errors.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend/win32/win32_internal.hpp"

#include <nlohmann/json.hpp>

#include <WebView2.h>

namespace tarvex::shell::win32 {

// Local content on plain http, the bridge on https; *.localhost never leaves the machine and
// both are answered through WebResourceRequested.
inline constexpr char kLocalOrigin[] = "http://tarvex.localhost";
inline constexpr wchar_t kLocalFilter[] = L"http://tarvex.localhost/*";
inline constexpr char kBridgeBase[] = "https://ipc.localhost/";
inline constexpr wchar_t kBridgeFilter[] = L"https://ipc.localhost/*";

// Text from an SDK out-parameter, which the caller must free.
std::string take_text(LPWSTR text);

struct BridgeVerdict {
  int status = 0;      // 200 with `call` set, 204 for a preflight, else the refusal's status
  std::string origin;  // echoed to the caller when not empty
  std::string body;    // JSON text of a refusal
  std::string allow_headers;  // a preflight's answer: the headers the caller asked for
  std::optional<InvokeRequest> call;
};

// The message channel opens for one call at a time, and only where the engine itself left the
// Origin header out of that call's fetch: the fixed refusal carries a ticket, good once, for
// that command, for a short while. A runtime that sends the header never opens the channel, and
// a frame whose fetch says "null" (a sandboxed one) gets no ticket.
class ChannelTickets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLife{30};
  static constexpr std::size_t kMax = 64;  // calls waiting for the channel at once
  std::string issue(const std::string& command, Clock::time_point now);
  bool take(const std::string& ticket, const std::string& command, Clock::time_point now);
  unsigned warned = 0;  // the kinds of caller whose missing header was logged

 private:
  struct Entry {
    std::string ticket, command;
    Clock::time_point at;
  };
  std::vector<Entry> entries_;
};

// Where a bridge request came from, as the runtime says (ICoreWebView2WebResourceRequestedEventArgs2):
// a document (the main frame or an iframe) or a worker, and what kind of load it is.
struct RequestSource {
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kind = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;  // ALL: not known
};
RequestSource request_source(ICoreWebView2WebResourceRequestedEventArgs* args);
// "a document's fetch", "a service worker's XMLHttpRequest", ...
std::string describe(const RequestSource& source);

// The caller's origin is the request's Origin header as the engine set it; the window is the
// one whose web view carries the request. No origin, "null", not a POST, or a POST whose body
// arrived empty (the page script always sends one): refused. A document's POST that the engine
// sent without the header gets the no-Origin refusal with a ticket for the message channel.
// `top_uri`: the address of the document in the web view's top frame (ICoreWebView2::get_Source).
BridgeVerdict judge_bridge_request(ICoreWebView2WebResourceRequest* request, const std::string& window_label,
                                   const std::string& top_uri, ChannelTickets* tickets = nullptr,
                                   const RequestSource& source = {});

// The refusal of a call whose request came without an Origin header: readable by any caller
// (its text is fixed), so that the page script can tell it apart and use the message channel:
// {"error":"...","ticket":"..."} where a ticket was issued, else the text alone.
inline constexpr char kNoOriginRefusal[] = "the command bridge needs the caller's origin";
inline constexpr char kNoTicketRefusal[] = "the message channel takes only calls whose fetch the engine sent without an Origin header";

// The fallback where a runtime leaves the Origin header out: the same call over the engine's
// web-message channel, {"tarvex":"invoke","id":n,"ticket":"...","cmd":"...","args":{...}} (or
// "bytes":[...]), whose sender the engine names (the document's address: `source`). Anything
// else is not ours. The engine names no origin for a frame, only its document's address: a
// sandboxed frame's opaque origin cannot be seen here, which is why a ticket is needed.
struct MessageVerdict {
  bool ours = false;                  // a message of the page script's
  nlohmann::json id;                  // the call's id, echoed in the answer
  std::optional<InvokeRequest> call;  // when it may go to the shell
  std::string error;                  // else why not
};
MessageVerdict judge_message(const std::string& source, const std::string& message_json, const std::string& window_label,
                             bool top_frame, ChannelTickets& tickets,
                             ChannelTickets::Clock::time_point now = ChannelTickets::Clock::now());
// {"tarvex":"received","id":n}: the host has the call; the answer may take as long as the command.
std::string message_received(const nlohmann::json& id);
// {"tarvex":"answer","id":n,"ok":true,"value":...} or {"tarvex":"answer","id":n,"ok":false,"error":"..."}
std::string message_answer(const nlohmann::json& id, bool ok, const nlohmann::json& value_or_error);
// The serialized origin of an address as the Origin header writes it ("https://host", a port
// only when not the scheme's default); "" for what has no tuple origin (data:, about:, blob:).
std::string web_origin(const std::string& uri);

// "Name: value\r\n" lines of a response; the caller's origin when it has one.
std::wstring response_headers(const std::string& content_type, const std::string& origin, int status,
                              const std::string& allow_headers = "");
HRESULT make_response(ICoreWebView2Environment* env, int status, const std::string& content_type,
                      const std::string& origin, const std::string& body, ICoreWebView2WebResourceResponse** out,
                      const std::string& allow_headers = "");

// The path of a local content address: "http://tarvex.localhost/a/b?x#y" -> "/a/b".
std::string local_path(const std::string& uri);

HRESULT apply_settings(ICoreWebView2Settings* settings, const WindowConfig& config, bool debug_build);
// The window's labels, then the shell's script; added to every frame at document start.
std::string document_script(const std::string& label, const std::string& init_script);

// The document script in every frame, and the local content and bridge addresses answered
// by the host rather than the network, for every frame and worker where the runtime can.
HRESULT prepare_view(ICoreWebView2* view, const std::string& script);
// Whether the capability admits `command` from the page or frame at `uri`, as it would judge
// that page's own call.
using Admits = std::function<bool(const std::string& command, const std::string& uri)>;

// A file dropped on a page without a drop handler would replace the page: never.
bool navigation_allowed(const std::string& uri);
HRESULT answer_navigation(ICoreWebView2NavigationStartingEventArgs* args);
// What page script may have opened in the system's handler.
bool opener_allows(const std::string& uri);
// Only what the user started, from a frame whose origin may open addresses; `page_uri` is the
// caller when the runtime cannot name the frame.
HRESULT answer_new_window(ICoreWebView2NewWindowRequestedEventArgs* args, const std::string& page_uri,
                          const Admits& admits, const std::function<void(const std::string&)>& open);
inline constexpr char kOpenCommand[] = "plugin:opener|open_url";
// The page's notification shim says "granted" to the origins that may notify; the engine's own
// answer stands for the rest.
HRESULT answer_permission(ICoreWebView2PermissionRequestedEventArgs* args, const Admits& admits);
inline constexpr char kNotifyCommand[] = "plugin:notification|notify";

// The engine's own alert, confirm and prompt are off (the page shims hand them to the dialog
// service); what still reaches the host must never wait for an answer in a window nobody may
// see: alert dismissed, confirm false, prompt empty, and "leave this page?" answered yes, so
// that no page can hold back a reload or the local page.
HRESULT answer_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args);

// Outside handlers: only mailto and tel, started by the user, from an origin the capability
// admits for `open_url`, go on to the system's own prompt; the rest is cancelled. Where script
// set the location, the runtime reports the target itself ("mailto:...") as the initiating
// origin: then the top document (`top_uri`, the view's Source) is the one judged.
bool external_scheme_allowed(const std::string& uri, const std::string& initiating_origin, bool user_initiated,
                             const Admits& admits, const std::string& top_uri = "");
HRESULT answer_external_scheme(ICoreWebView2LaunchingExternalUriSchemeEventArgs* args, const Admits& admits,
                               const std::string& top_uri = "");
// The dashboard has no downloads: every one is cancelled, with a line naming it.
HRESULT answer_download(ICoreWebView2DownloadStartingEventArgs* args);

// The colour under the page until it paints, and behind the frame: the system's app theme.
COREWEBVIEW2_COLOR page_background(bool dark);
HRESULT apply_background(ICoreWebView2Controller* controller, bool dark);
// The same colour for the runtime's process environment (WEBVIEW2_DEFAULT_BACKGROUND_COLOR, hex
// AARRGGBB): the controller's own setting can still leave a white flash before it takes effect,
// the variable, read when the view is made, does not. Set before each environment is made.
inline constexpr wchar_t kBackgroundVariable[] = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
std::wstring background_variable(bool dark);
bool apply_background_variable(bool dark);

// What a message to the frame window means for the web view inside it.
enum class FrameAction {
  None,
  Focus,       // the keyboard goes into the page
  FollowMove,  // select pop-ups and the input method window follow the frame
};
FrameAction frame_action(UINT msg, WPARAM wp);
HRESULT apply_frame_action(ICoreWebView2Controller* controller, FrameAction action);
// Whether the page is shown after a message to the frame window: hidden when the window hides
// (the tray) or is minimized, shown when it shows unminimized or is restored; nothing when the
// message changes neither. `minimized` and `visible` are the window's state as it arrives.
std::optional<bool> page_shown_after(UINT msg, WPARAM wp, bool minimized, bool visible);
// Tells the engine, so that the page's visibilityState follows and a hidden page's cameras
// stop drawing: IsVisible, and the runtime's low memory target while hidden where it has one
// (ICoreWebView2_19). Never TrySuspend: the hidden page's scripts keep running.
HRESULT apply_page_shown(ICoreWebView2Controller* controller, bool shown);
// The engine's error page, never "always allow".
HRESULT answer_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args);

// The local page that stands in when the dashboard cannot be reached or its page keeps dying.
std::string local_page();
// "scheme://host:port" of an absolute address, lower case, default ports filled in; "" without one.
std::string origin_of(const std::string& url);
// A main-frame load that failed because the host could not be reached (yet), as opposed to a
// refused certificate, a cancelled load or a refusal by the server.
bool is_unreachable(COREWEBVIEW2_WEB_ERROR_STATUS status);
// Whether a failed load of `uri` hands over to the local page: only the start page's own site.
bool stands_in_for(const std::string& uri, const std::string& start_url, COREWEBVIEW2_WEB_ERROR_STATUS status);

// What a window does when one of the engine's processes ends.
enum class ProcessFailureAction {
  None,           // the engine restarts it by itself, or only an iframe is gone
  ReloadPage,     // the page's process is gone: the page comes back (counted)
  Busy,           // the page's process does not answer: a grace period first (HangWatch)
  RestartEngine,  // the engine's own process is gone: the web view is made again (counted)
};
ProcessFailureAction action_for(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

// A newer runtime is taken by every window at once. Their environments share one user data
// folder and so one browser process, which ends (and lets the new runtime start) only once every
// view of it is closed: the update waits until no window is shown, then all views close together.
class RuntimeUpdate {
 public:
  using Shown = std::function<bool(int window)>;
  void add(int window) { members_.push_back(window); }
  // The windows whose views close now (every one, or none).
  std::vector<int> remove(int window, const Shown& shown);
  std::vector<int> on_new_version(const Shown& shown);
  std::vector<int> on_hidden(const Shown& shown);
  bool pending() const { return pending_; }

 private:
  std::vector<int> take(const Shown& shown);
  std::vector<int> members_;
  bool pending_ = false;
};

// A page process that does not answer is reported again every few seconds until it does; a
// busy machine (after a resume, say) makes such reports too. Only reports that keep coming for
// the whole grace period reload the page; a pause longer than `kQuiet` means it answered again.
class HangWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kGrace{30};
  static constexpr std::chrono::seconds kQuiet{15};
  enum class Step { Started, Waiting, Reload };
  Step on_unresponsive(Clock::time_point now);
  void reset() { since_.reset(); }

 private:
  std::optional<Clock::time_point> since_, last_;
};

}  // namespace tarvex::shell::win32
