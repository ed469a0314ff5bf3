// The WebView2 host's decisions against doubles of the SDK's interfaces (no runtime runs
// under wine): the bridge's refusals and calls (and its message-channel fallback), answers,
// settings, the document script and the filters of every frame, navigation, new windows,
// permissions, certificate errors, busy pages, script dialogs, outside handlers and downloads,
// the background colour, the keyboard, the page shown and hidden with the window, placement
// across DPIs, the program's identity, what the notification area's balloon messages mean and
// which form of a tray icon it shows.
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/impl/bounded_json.hpp"
#include "shell/log.hpp"
#include "shell/platform/win32_text.hpp"
#include "windows/desktop/webview2_doubles.hpp"

namespace tarvex::test {
namespace {

using namespace tarvex::shell;
using namespace tarvex::shell::win32;

// Copies a string into memory that the receiver frees with CoTaskMemFree, the rule for strings a
// COM getter hands out. Text from `new` or a pointer into the fake's own member would be freed by
// the wrong allocator.
LPWSTR co_text(const std::wstring& s) {
  // One extra character leaves room for the terminator, and the size is in bytes: four characters
  // take (4 + 1) * sizeof(wchar_t), which is 10 bytes on Windows.
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  // The range runs one past size(), so the terminating zero that c_str() guarantees is copied with
  // the text.
  std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
  return out;
}

// Request headers kept in a map. Names are compared exactly, unlike real header names, which
// ignore case: a value stored as "Origin" is not found as "origin", so tests have to store names
// in the spelling the glue asks for.
class FakeHeaders : public Com<ICoreWebView2HttpRequestHeaders, &IID_ICoreWebView2HttpRequestHeaders> {
 public:
  std::map<std::wstring, std::wstring> values;
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    auto it = values.find(name);
    // A missing header is an error and not an empty string. That keeps two cases apart which the
    // bridge treats differently: a request without Origin and one whose Origin has some value,
    // such as "null".
    if (it == values.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *value = co_text(it->second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, ICoreWebView2HttpHeadersCollectionIterator**) override { return E_NOTIMPL; }
  // Succeeds for a missing name too and reports the answer only through *has, so callers have to
  // read both the result and the flag.
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* has) override {
    *has = values.count(name) ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    values[name] = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    values.erase(name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator**) override { return E_NOTIMPL; }
};

// A request as the engine would present it: the fields are set by the test, the getters copy them
// out. The setters that would change the address, method or body stay refused, so judging a
// request cannot quietly alter it.
class FakeRequest : public Com<ICoreWebView2WebResourceRequest, &IID_ICoreWebView2WebResourceRequest> {
 public:
  std::wstring uri, method;
  std::string body;
  // Created with one reference that belongs to this request. The tests write into headers->values
  // directly; the glue gets at the same object through get_Headers.
  FakeHeaders* headers = new FakeHeaders;
  // Gives back only the request's own reference. If the glue still held the headers at this point
  // they would live on, instead of being deleted under it.
  ~FakeRequest() override { headers->Release(); }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { *out = co_text(uri); return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { *out = co_text(method); return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  // An empty body becomes a null stream together with S_OK, so the reader has to check the pointer
  // and not only the result. Otherwise SHCreateMemStream copies the bytes into a new stream at its
  // start, which the caller releases.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    *out = body.empty() ? nullptr
                        : ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
    // The caller receives a reference to release, as with any COM getter. Without this AddRef its
    // Release would take the request's own one, and the destructor would then touch deleted
    // headers.
    headers->AddRef();
    *out = headers;
    return S_OK;
  }
};

// Captures the answer the glue builds instead of producing a real response object. Each call
// overwrites the fields, so a test has to look at one answer before it makes the next.
class FakeEnvironment : public Com<ICoreWebView2Environment, &IID_ICoreWebView2Environment> {
 public:
  int status = 0;
  std::wstring reason, headers;
  std::string body;
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // Keeps code, reason and header text as they were passed and reads the content stream to its
  // end, so that a test can compare the bytes a page would receive.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int code, LPCWSTR why, LPCWSTR head,
                                                      ICoreWebView2WebResourceResponse** out) override {
    status = code;
    reason = why;
    headers = head;
    // The body is appended to below, so what an earlier answer left has to go first.
    // ResponsesEchoTheCallerAndCarryNoPolicy makes two answers with one environment.
    body.clear();
    char buf[256];
    // Read may report success with nothing read at the end of a stream, so the loop needs the
    // count as well as the result. A 600-byte body arrives as 256, 256 and 88 bytes, then a read
    // of zero ends it. Appending by length keeps zero bytes.
    ULONG n = 0;
    while (content && SUCCEEDED(content->Read(buf, sizeof buf, &n)) && n > 0) body.append(buf, n);
    *out = nullptr;
    // Success with a null response: the tests judge the recorded fields alone, and there is no
    // object for them to release.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                           EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }
};

// Builds a request that the caller owns and has to Release. The defaults describe a JSON call, so
// a test names only what differs from it.
FakeRequest* request(const wchar_t* method, const wchar_t* uri, const wchar_t* origin, std::string body = "",
                     const wchar_t* type = L"application/json") {
  auto* r = new FakeRequest;
  r->method = method;
  r->uri = uri;
  r->body = std::move(body);
  // A null origin leaves the header out altogether, which is not the same as passing L"null", the
  // text a browser sends for an opaque origin. Both occur in the tests and lead to different
  // answers.
  if (origin) r->headers->values[L"Origin"] = origin;
  if (type) r->headers->values[L"Content-Type"] = type;
  return r;
}

// ---------------------------------------------------------------- command bridge

struct Refusal {
  const wchar_t* method;
  const wchar_t* uri;
  const wchar_t* origin;
  int status;
  // The origin the answer allows to read it. "*" lets whoever asked read the refusal, while an
  // empty string means that no origin is allowed.
  std::string echoed;
  // Length of a body made of spaces. At zero, get_Content yields no stream at all, which is the
  // case of a lost body.
  std::size_t body_bytes = 0;
};

// Each row has to end without a call and with a readable reason. The 403 rows differ only in the
// header: a missing Origin is answered for "*", the value "null" for no one. The 405 rows have a
// good origin, so only their method is at issue.
TEST(WebView2Bridge, RefusesWhatCannotBeJudgedBeforeTheShellSeesIt) {
  const Refusal cases[] = {
      // Without the header, the fixed refusal is readable by the page script, which then uses
      // the message channel; a sandboxed or opaque caller gets nothing it can read.
      {L"POST", L"https://ipc.localhost/plugin%3Awindow%7Cshow", nullptr, 403, "*"},
      {L"POST", L"https://ipc.localhost/plugin%3Awindow%7Cshow", L"null", 403, ""},
      {L"GET", L"https://ipc.localhost/plugin%3Awindow%7Cshow", L"https://localhost:18443", 405, "https://localhost:18443"},
      {L"PUT", L"https://ipc.localhost/plugin%3Awindow%7Cshow", L"https://localhost:18443", 405, "https://localhost:18443"},
      {L"POST", L"https://ipc.localhost/", L"https://localhost:18443", 400, "https://localhost:18443"},
      {L"POST", L"https://ipc.localhost/bad%zzescape", L"https://localhost:18443", 400, "https://localhost:18443"},
      // A body lost on the way (the page script always sends one) never runs the command bare.
      {L"POST", L"https://ipc.localhost/plugin%3Awindow%7Cshow", L"https://localhost:18443", 400, "https://localhost:18443"},
      // The body's bound: one byte over is refused unread; at the bound it reaches the parser.
      {L"POST", L"https://ipc.localhost/version", L"https://localhost:18443", 413, "https://localhost:18443",
       tarvex::shell::kMaxBridgeBody + 1},
      {L"POST", L"https://ipc.localhost/version", L"https://localhost:18443", 400, "https://localhost:18443",
       tarvex::shell::kMaxBridgeBody},
  };
  for (const auto& c : cases) {
    // Spaces are a body of the wanted length that holds no JSON value. At kMaxBridgeBody the text
    // therefore reaches the parser and fails there with 400, while one byte more gives 413; the
    // two codes show which check answered.
    FakeRequest* r = request(c.method, c.uri, c.origin, std::string(c.body_bytes, ' '));
    BridgeVerdict v = judge_bridge_request(r, "main", "https://localhost:18443/");
    // The request is destroyed before the verdict is examined, so the verdict has to hold its own
    // copies and no pointer into the request or its headers.
    r->Release();
    EXPECT_FALSE(v.call.has_value()) << narrow(c.method) << " " << narrow(c.uri);
    EXPECT_EQ(v.status, c.status) << narrow(c.method) << " " << narrow(c.uri);
    EXPECT_EQ(v.origin, c.echoed);
    EXPECT_FALSE(v.body.empty());
  }
}

// The text ends in the middle of an object. Checking for part of the message, and not all of it,
// leaves the parser free to add where the error lies.
TEST(WebView2Bridge, BadArgumentsAreRefusedWithTheParsersWords) {
  FakeRequest* r = request(L"POST", L"https://ipc.localhost/version", L"https://localhost:18443", "{not json");
  BridgeVerdict v = judge_bridge_request(r, "main", "https://localhost:18443/");
  r->Release();
  EXPECT_EQ(v.status, 400);
  EXPECT_NE(v.body.find("not valid JSON"), std::string::npos) << v.body;
}

// Each pair holds the requested header list and the list the answer grants. A plain list of names
// is echoed as it came; with no request, or with characters that do not belong in such a list, the
// grant falls back to Content-Type.
TEST(WebView2Bridge, PreflightAllowsTheHeadersTheCallerAsksFor) {
  const std::pair<const wchar_t*, std::wstring> cases[] = {
      {nullptr, L"Content-Type"},
      {L"content-type", L"content-type"},
      {L"content-type, x-trace-id", L"content-type, x-trace-id"},
      // Not a list of names: nothing of it reaches the answer's headers.
      {L"x-a\r\nSet-Cookie: s=1", L"Content-Type"},
      {L"x-a;x-b", L"Content-Type"},
  };
  for (const auto& [asked, allowed] : cases) {
    FakeRequest* r = request(L"OPTIONS", L"https://ipc.localhost/version", L"https://localhost:18443");
    // Set only where the row has a value, so the first row tests a preflight without the header
    // and not one with an empty header.
    if (asked) r->headers->values[L"Access-Control-Request-Headers"] = asked;
    BridgeVerdict v = judge_bridge_request(r, "main", "https://localhost:18443/");
    r->Release();
    EXPECT_EQ(v.status, 204);
    EXPECT_FALSE(v.call.has_value());
    std::wstring h = response_headers("text/plain", v.origin, 204, v.allow_headers);
    EXPECT_NE(h.find(L"Access-Control-Allow-Methods: POST\r\n"), std::wstring::npos);
    EXPECT_NE(h.find(L"Access-Control-Allow-Origin: https://localhost:18443\r\n"), std::wstring::npos);
    EXPECT_NE(h.find(L"Access-Control-Allow-Headers: " + allowed + L"\r\n"), std::wstring::npos) << narrow(h);
    // Counting line ends catches an injected header that the searches above would miss. The answer
    // has seven lines; if the value containing a line break were echoed, "Set-Cookie" would start
    // an eighth.
    EXPECT_EQ(std::count(h.begin(), h.end(), L'\n'), 7) << narrow(h);
  }
}

// The address carries the command in escaped form with a query behind it:
// "plugin%3Awindow%7Cset_title?x=1" has to become "plugin:window|set_title", with the query
// dropped.
TEST(WebView2Bridge, ACallCarriesTheEnginesOriginAndTheWindow) {
  // The body names another origin and window: only the engine's header and the carrier count.
  FakeRequest* r = request(L"POST", L"https://ipc.localhost/plugin%3Awindow%7Cset_title?x=1", L"https://localhost:18443",
                           R"({"title":"T","origin":"http://tarvex.localhost","window":"other"})");
  BridgeVerdict v = judge_bridge_request(r, "main", "https://localhost:18443/");
  r->Release();
  // An assertion and not an expectation, because the lines below dereference the call; going on
  // without one would be undefined.
  ASSERT_TRUE(v.call.has_value());
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.call->command, "plugin:window|set_title");
  EXPECT_EQ(v.call->origin, "https://localhost:18443");
  EXPECT_FALSE(v.call->local);
  EXPECT_EQ(v.call->window_label, "main");
  EXPECT_EQ(v.call->webview_label, "main");
  // The payload is a variant: alternative 0 holds JSON arguments, alternative 1 raw bytes.
  // std::get throws if the call carries the other kind, which fails the test.
  EXPECT_EQ(std::get<0>(v.call->payload).at("title"), "T");
  EXPECT_TRUE(v.call->top_frame);
}

// Local content framed by a remote page is local, but not the top frame: no host command for it.
TEST(WebView2Bridge, AFrameOfAnotherOriginThanTheTopDocumentIsNotTheTopFrame) {
  struct Case {
    const wchar_t* origin;
    // Full address of the top document, path included. Only its origin is to be compared with the
    // caller's, so "/a?b#c" makes no difference, but port 18445 against 18443 does, and an empty
    // address matches nothing.
    const char* top;
    bool top_frame;
  };
  const Case cases[] = {
      {L"http://tarvex.localhost", "http://tarvex.localhost/index.html", true},
      {L"http://tarvex.localhost", "https://localhost:18443/framing.html", false},
      {L"https://localhost:18443", "https://localhost:18443/a?b#c", true},
      {L"https://localhost:18445", "https://localhost:18443/", false},
      {L"http://tarvex.localhost", "", false},
  };
  for (const auto& c : cases) {
    FakeRequest* r = request(L"POST", L"https://ipc.localhost/version", c.origin, "{}");
    BridgeVerdict v = judge_bridge_request(r, "main", c.top);
    r->Release();
    ASSERT_TRUE(v.call.has_value()) << c.top;
    EXPECT_EQ(v.call->top_frame, c.top_frame) << narrow(c.origin) << " in " << c.top;
  }
}

// The rows pair the sender's address, as the engine reports it, with a message text. An address
// with a host yields its origin; about:, data:, blob: and file: addresses yield none, and the call
// is refused with kNoOriginRefusal although its ticket is good.
TEST(WebView2Bridge, TheMessageChannelTakesTheOriginFromTheEngineNeverFromTheMessage) {
  struct Case {
    const char* what;
    std::string source;  // the engine's word for the sending document
    std::string message;
    bool ours;
    std::string origin;  // of the call, "" when refused
    std::string error;
  };
  // The "@" marks where a ticket goes, since a ticket can be used once and each row needs a fresh
  // one. The arguments hold a false origin that must not reach the call's own origin field.
  const std::string call = R"({"tarvex":"invoke","id":7,"ticket":"@","cmd":"plugin:window|set_title","args":{"title":"T","origin":"http://tarvex.localhost"}})";
  // Each call as the page script sends it after its fetch was refused for want of the header.
  ChannelTickets tickets;
  // Returns the message with its first "@" replaced by a ticket issued for that message's own
  // command. The parameter is taken by value because it is edited.
  auto with_ticket = [&tickets](std::string message) {
    const auto at = message.find('@');
    // Leaving early matters for the row whose message is "{": parsing it here would throw before
    // judge_message had seen it.
    if (at == std::string::npos) return message;
    // Without a "cmd" the ticket is issued for "x". That lets the row without a command carry a
    // ticket of the right shape, and still be refused for the missing name.
    const auto cmd = nlohmann::json::parse(message).value("cmd", std::string("x"));
    return message.replace(at, 1, tickets.issue(cmd, ChannelTickets::Clock::now()));
  };
  const Case cases[] = {
      {"the dashboard", "https://localhost:18443/grid?x=1", call, true, "https://localhost:18443", ""},
      {"default port left out", "https://Dash.Example:443/a", call, true, "https://dash.example", ""},
      {"a frame of another site", "https://ads.example/frame", call, true, "https://ads.example", ""},
      {"local content", "http://tarvex.localhost/index.html", call, true, "http://tarvex.localhost", ""},
      {"no address", "", call, true, "", kNoOriginRefusal},
      {"about:srcdoc", "about:srcdoc", call, true, "", kNoOriginRefusal},
      {"data:", "data:text/html,<script>", call, true, "", kNoOriginRefusal},
      {"blob:", "blob:https://localhost:18443/5e1c", call, true, "", kNoOriginRefusal},
      {"file:", "file:///C:/x.html", call, true, "", kNoOriginRefusal},
      {"no id", "https://localhost:18443/", R"({"tarvex":"invoke","ticket":"@","cmd":"version","args":{}})", true, "", "the call has no id"},
      {"no command", "https://localhost:18443/", R"({"tarvex":"invoke","id":1,"ticket":"@","args":{}})", true, "",
       "the command bridge needs a command name"},
      {"bad bytes", "https://localhost:18443/", R"({"tarvex":"invoke","id":1,"ticket":"@","cmd":"x","bytes":[1,256]})", true, "",
       "the command's bytes are not a list of bytes"},
      {"another script's message", "https://localhost:18443/", R"({"type":"chat","id":1})", false, "", ""},
      {"not JSON", "https://localhost:18443/", "{", false, "", ""},
  };
  for (const auto& c : cases) {
    MessageVerdict v = judge_message(c.source, with_ticket(c.message), "main", true, tickets);
    EXPECT_EQ(v.ours, c.ours) << c.what;
    // The origin column doubles as the sign of success: a call is expected exactly where that
    // column has text.
    EXPECT_EQ(v.call.has_value(), !c.origin.empty()) << c.what;
    // Also compared for messages of another script, where it has to be empty: such a message is
    // not ours, and so gets no error either.
    EXPECT_EQ(v.error, c.error) << c.what;
    if (!v.call) continue;
    // The accepted rows all send the same text with id 7, so one number fits them. The id has to
    // come back because the page matches answers to calls by it.
    EXPECT_EQ(v.id, 7) << c.what;
    EXPECT_EQ(v.call->origin, c.origin) << c.what;
    EXPECT_EQ(v.call->local, c.origin == kLocalOrigin) << c.what;
    EXPECT_EQ(v.call->window_label, "main") << c.what;
    EXPECT_EQ(v.call->command, "plugin:window|set_title") << c.what;
    EXPECT_EQ(std::get<0>(v.call->payload).at("title"), "T") << c.what;
    EXPECT_TRUE(v.call->top_frame) << c.what;
  }
  // An iframe's channel never speaks for the top document, whatever its origin.
  MessageVerdict framed = judge_message("http://tarvex.localhost/index.html", with_ticket(call), "main", false, tickets);
  // The address is that of local content, yet the frame flag passed in is false, and it decides.
  // The top-frame mark therefore cannot be had by loading the right address in an iframe.
  ASSERT_TRUE(framed.call.has_value());
  EXPECT_FALSE(framed.call->top_frame);
  MessageVerdict bytes =
      judge_message("https://localhost:18443/", with_ticket(R"({"tarvex":"invoke","id":2,"ticket":"@","cmd":"plugin:fs|write","bytes":[0,255,7]})"),
                    "main", true, tickets);
  ASSERT_TRUE(bytes.call.has_value());
  // Numbers 0 and 255 are the two ends of what a byte can hold, and both have to survive. The
  // table's [1,256] goes one over and is refused rather than cut to 0.
  EXPECT_EQ(std::get<1>(bytes.call->payload), (std::vector<std::uint8_t>{0, 255, 7}));
  // Arguments nested past the bridge's bound are refused as a body would be.
  std::string deep = R"({"tarvex":"invoke","id":3,"ticket":"@","cmd":"x","args":)" + std::string(70, '[') + std::string(70, ']') + "}";
  EXPECT_FALSE(judge_message("https://localhost:18443/", with_ticket(deep), "main", true, tickets).call.has_value());
  auto answer = nlohmann::json::parse(message_answer(7, false, "refused"));
  // Comparing parsed values and not text leaves the order of the keys free, but an extra or
  // missing key still fails.
  EXPECT_EQ(answer, (nlohmann::json{{"tarvex", "answer"}, {"id", 7}, {"ok", false}, {"error", "refused"}}));
}

// A frame may post to the channel without any fetch before it: it is refused unless the engine
// itself left the header out of that very call's fetch. A sandboxed frame whose fetch says
// "null" gets no ticket, though the engine names its document's address as the message's sender.
TEST(WebView2Bridge, TheMessageChannelTakesOnlyCallsWhoseFetchCameWithoutTheHeader) {
  ChannelTickets tickets;
  // Sends one request and returns the verdict. The address, command and body stay the same, so
  // only method, origin and source can explain a difference in the ticket. All of these requests
  // are expected to be refused with 403.
  auto judge = [&tickets](const wchar_t* method, const wchar_t* origin, RequestSource source = {}) {
    FakeRequest* r = request(method, L"https://ipc.localhost/plugin%3Awindow%7Cshow", origin, "{}");
    BridgeVerdict v = judge_bridge_request(r, "main", "https://localhost:18443/", &tickets, source);
    r->Release();
    EXPECT_EQ(v.status, 403);
    EXPECT_FALSE(v.call.has_value());
    return v;
  };
  // The refusal's body has two shapes: an object with the error and a ticket, or the bare error
  // text as a JSON string. The latter gives "". An object without a ticket gives "none", which
  // then fails the check for 32 characters.
  auto ticket_of = [](const BridgeVerdict& v) -> std::string {
    auto body = nlohmann::json::parse(v.body);
    return body.is_object() ? body.value("ticket", std::string("none")) : std::string();
  };
  const RequestSource worker{COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH};
  struct Case {
    const char* what;
    BridgeVerdict verdict;
    bool ticket;
  };
  // The verdicts are made while the array is being filled, from top to bottom. Rows without a
  // source rely on the default one, which the first row shows to count as a document's fetch.
  const Case cases[] = {
      {"a document's POST without the header", judge(L"POST", nullptr), true},
      {"a sandboxed frame's POST (\"null\")", judge(L"POST", L"null"), false},
      {"a worker's POST without the header", judge(L"POST", nullptr, worker), false},
      {"not a POST", judge(L"GET", nullptr), false},
      {"a form's POST (a navigation)", judge(L"POST", nullptr, {COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT,
                                                                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT}),
       false},
      {"a document's XMLHttpRequest", judge(L"POST", nullptr, {COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT,
                                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST}),
       true},
  };
  for (const auto& c : cases) {
    const std::string t = ticket_of(c.verdict);
    EXPECT_EQ(!t.empty(), c.ticket) << c.what << ": " << c.verdict.body;
    if (c.ticket) {
      EXPECT_EQ(t.size(), 32u) << c.what;
      EXPECT_EQ(nlohmann::json::parse(c.verdict.body).at("error"), kNoOriginRefusal) << c.what;
      // The ticket is useful only if the page script can read it, and that script's origin is
      // unknown here, so the refusal has to be readable for all.
      EXPECT_EQ(c.verdict.origin, "*") << c.what;
    } else {
      // No ticket means the bare text and no object with an empty ticket in it, so a page can tell
      // from the shape alone that the channel is not open to it.
      EXPECT_EQ(nlohmann::json::parse(c.verdict.body), kNoOriginRefusal) << c.what;
    }
  }
  // Without tickets (no channel) the refusal stays the text alone.
  FakeRequest* r = request(L"POST", L"https://ipc.localhost/version", nullptr, "{}");
  EXPECT_EQ(nlohmann::json::parse(judge_bridge_request(r, "main", "https://localhost:18443/").body), kNoOriginRefusal);
  r->Release();

  // One moment for the whole table. Passing time in as an argument lets a row lie beyond the
  // ticket's life without the test having to wait for it.
  const auto now = ChannelTickets::Clock::now();
  // Writes a call with the given ticket; "-" leaves the field out instead of sending an empty one.
  // The command defaults to the one that judge() asked for, so a ticket from there fits.
  auto message = [](const std::string& ticket, const char* cmd = "plugin:window|show") {
    nlohmann::json m{{"tarvex", "invoke"}, {"id", 1}, {"cmd", cmd}, {"args", nlohmann::json::object()}};
    if (ticket != "-") m["ticket"] = ticket;
    return m.dump();
  };
  const std::string site = "https://ads.example/sandboxed.html";
  struct Use {
    const char* what;
    std::string message;
    ChannelTickets::Clock::time_point at;
    bool call;
  };
  // Three separate refusals give three tickets, since the rows below spend them in different ways.
  // All were issued for "plugin:window|show".
  const std::string good = ticket_of(cases[0].verdict);
  const std::string late = ticket_of(judge(L"POST", nullptr));
  const std::string other = ticket_of(judge(L"POST", nullptr));
  // The order of the rows is part of the test, as they share `tickets`. Trying `other` with a
  // wrong command uses it up, so it fails for its own command afterwards. Refusing `late` at a
  // later time must leave `good` valid, because that one is judged at `now` again in the next row
  // and accepted once.
  const Use uses[] = {
      {"no ticket: a frame that posts directly", message("-"), now, false},
      {"a made-up ticket", message("0123456789abcdef0123456789abcdef"), now, false},
      {"a ticket for another command", message(other, "plugin:window|destroy"), now, false},
      {"that ticket again, for its own command", message(other), now, false},
      {"a ticket past its life", message(late), now + ChannelTickets::kLife + std::chrono::seconds(1), false},
      {"the ticket of the refused fetch", message(good), now, true},
      {"the same ticket twice", message(good), now, false},
  };
  for (const auto& u : uses) {
    // The address has a host, so the origin is no reason to refuse, and the frame flag is false,
    // so these are calls of an iframe. What is left to decide them is the ticket.
    MessageVerdict v = judge_message(site, u.message, "main", false, tickets, u.at);
    // A refused message is still recognised as one of ours: it has to be answered with the error
    // and not ignored like another script's message.
    EXPECT_TRUE(v.ours) << u.what;
    EXPECT_EQ(v.call.has_value(), u.call) << u.what;
    if (!u.call) {
      EXPECT_EQ(v.error, kNoTicketRefusal) << u.what;
    }
  }
  // A short notice that carries only the id, distinct from the answer: it says that call 4 arrived
  // and holds no result.
  EXPECT_EQ(nlohmann::json::parse(message_received(4)), (nlohmann::json{{"tarvex", "received"}, {"id", 4}}));
}

class FakeResourceArgs
    : public Com<ICoreWebView2WebResourceRequestedEventArgs2, &IID_ICoreWebView2WebResourceRequestedEventArgs2> {
 public:
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
  std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS> kind;  // none: a runtime before it
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    *out = context;
    return S_OK;
  }
  // Dereferencing the optional is valid only when a kind is set. Without one, QueryInterface
  // refuses the second interface, so a caller that goes through it does not get here.
  HRESULT STDMETHODCALLTYPE get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) override {
    *out = *kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Plays a runtime that cannot tell who asked: the second version of the arguments does not
    // exist for it, while the first still answers. The pointer is cleared as on the ordinary
    // failing path.
    if (!kind && IsEqualIID(riid, IID_ICoreWebView2WebResourceRequestedEventArgs2)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return Com::QueryInterface(riid, out);
  }

 protected:
  bool also(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2WebResourceRequestedEventArgs); }
};

// Collects warnings in the order they arrive and drops the other levels, so that an added
// information line does not upset the comparison.
class Lines : public LogSink {
 public:
  std::vector<std::string> warnings;
  void write(Level level, std::string_view, std::string_view message) override {
    if (level == Level::Warn) warnings.emplace_back(message);
  }
};

// The line names who asked (a document or a worker, and the kind of load), the address and the
// page, once per kind of caller.
TEST(WebView2Bridge, AMissingHeaderIsLoggedWithTheCaseOncePerKindOfCaller) {
  // Shared ownership: the logger gets one share and the test keeps another, through which it reads
  // the collected lines.
  auto lines = std::make_shared<Lines>();
  ASSERT_TRUE(set_process_logger(lines, Level::Info));
  struct Case {
    std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS> kind;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    const char* method;
    std::string line;  // "" when nothing is logged
  };
  const std::string head = "a bridge request came without an Origin header: POST https://ipc.localhost/version (";
  const std::string tail = ") in a page of https://localhost:18443; ";
  // The rows build on each other. The second is silent because the first already reported a
  // document. The GET of a shared worker is silent as well, and must not use up that worker's one
  // line, which the POST after it still has to produce.
  const Case cases[] = {
      {std::nullopt, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, "POST",
       head + "a document's fetch" + tail + "the page script falls back to the web-message channel"},
      {COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST, "POST", ""},
      {COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, "GET", ""},
      {COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, "POST",
       head + "a shared worker's fetch" + tail + "a worker has no message channel, the call stays refused"},
      {COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST, "POST",
       head + "a service worker's XMLHttpRequest" + tail + "a worker has no message channel, the call stays refused"},
  };
  ChannelTickets tickets;
  for (const auto& c : cases) {
    auto* args = new FakeResourceArgs;
    args->kind = c.kind;
    args->context = c.context;
    const RequestSource source = request_source(args);
    // The arguments are freed before the source is used, as the engine's are after an event. The
    // source therefore has to be a set of plain values.
    args->Release();
    // Cleared for each row, so that the comparison covers the lines of this one request and a
    // second line for it would fail.
    lines->warnings.clear();
    FakeRequest* r = request(widen(c.method).c_str(), L"https://ipc.localhost/version", nullptr, "{}");
    judge_bridge_request(r, "main", "https://localhost:18443/dash", &tickets, source);
    r->Release();
    if (c.line.empty()) {
      EXPECT_TRUE(lines->warnings.empty()) << c.method << " " << describe(source);
    } else {
      EXPECT_EQ(lines->warnings, std::vector<std::string>{c.line});
    }
  }
}

TEST(WebView2Bridge, LocalContentIsLocalAndBytesStayBytes) {
  // A body that is not JSON and starts with a zero byte. The content type makes the bridge treat
  // it as bytes.
  FakeRequest* r = request(L"POST", L"https://ipc.localhost/plugin%3Afs%7Cwrite", L"http://tarvex.localhost",
                           std::string("\x00\x01\xff", 3), L"application/octet-stream");
  BridgeVerdict v = judge_bridge_request(r, "main", "http://tarvex.localhost/index.html");
  r->Release();
  ASSERT_TRUE(v.call.has_value());
  EXPECT_TRUE(v.call->local);
  EXPECT_TRUE(v.call->top_frame);
  // Asserted before std::get<1>, so that a body taken for JSON is reported as a wrong index and
  // not as an exception.
  ASSERT_EQ(v.call->payload.index(), 1u);
  EXPECT_EQ(std::get<1>(v.call->payload), (std::vector<std::uint8_t>{0x00, 0x01, 0xff}));
}

// ---------------------------------------------------------------- answers and local content

TEST(WebView2Answers, ResponsesEchoTheCallerAndCarryNoPolicy) {
  // Two answers through one environment: a page of local content, which names no caller, and a
  // refusal to a caller with an origin.
  auto* env = new FakeEnvironment;
  ICoreWebView2WebResourceResponse* out = nullptr;
  ASSERT_EQ(make_response(env, 200, "text/html", "", "<p>page</p>", &out), S_OK);
  EXPECT_EQ(env->status, 200);
  EXPECT_EQ(env->body, "<p>page</p>");
  EXPECT_NE(env->headers.find(L"Content-Type: text/html\r\n"), std::wstring::npos);
  EXPECT_EQ(env->headers.find(L"Content-Security-Policy"), std::wstring::npos);
  // An empty origin must leave the header out. A line with an empty value would be a different
  // answer to the browser than none.
  EXPECT_EQ(env->headers.find(L"Access-Control-Allow-Origin"), std::wstring::npos);
  ASSERT_EQ(make_response(env, 400, "application/json", "https://localhost:18443", "\"no\"", &out), S_OK);
  EXPECT_EQ(env->status, 400);
  EXPECT_NE(env->headers.find(L"Access-Control-Allow-Origin: https://localhost:18443\r\n"), std::wstring::npos);
  env->Release();
}

TEST(WebView2Answers, LocalPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://tarvex.localhost/index.html", "/index.html"},
      {"http://tarvex.localhost/", "/"},
      {"http://tarvex.localhost", "/"},
      {"http://tarvex.localhost/a/b?retry=1#top", "/a/b"},
      {"http://tarvex.localhost/with%20space", "/with space"},
  };
  // The path is what remains after the query and the fragment are cut and escapes are undone:
  // "/a/b?retry=1#top" gives "/a/b", "%20" gives a space. An address without a path counts as "/".
  for (const auto& [uri, path] : cases) EXPECT_EQ(local_path(uri), path) << uri;
}

// ---------------------------------------------------------------- settings and the document

class FakeSettings : public SettingsStubs {
 public:
  // Keyed by the setting's name without the "put_" prefix, as the macro below writes it.
  std::map<std::string, BOOL> flags;
  std::wstring user_agent;
// Makes one recording setter per use: ## joins the name to put_, # turns it into the map's key, so
// FLAG(IsScriptEnabled) overrides put_IsScriptEnabled and stores under "IsScriptEnabled". Setters
// without a line here still answer E_NOTIMPL.
#define FLAG(name)                                                                    \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override { flags[#name] = v; return S_OK; }
  FLAG(IsScriptEnabled)
  FLAG(IsWebMessageEnabled)
  FLAG(AreDefaultScriptDialogsEnabled)
  FLAG(IsStatusBarEnabled)
  FLAG(AreDevToolsEnabled)
  FLAG(AreDefaultContextMenusEnabled)
  FLAG(IsZoomControlEnabled)
#undef FLAG
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) override { user_agent = v; return S_OK; }
};

// Runs the same window configuration twice, once as a release and once for debugging. Developer
// tools and the context menu follow that flag; the other settings checked here must not change
// with it.
TEST(WebView2Settings, AppliedFromTheWindowConfig) {
  WindowConfig c;
  // A text of a recognisable length: if the user agent were cut or left at a default on its way
  // through the wide string, the comparison would show it.
  c.user_agent = std::string(137, 'u');
  c.zoom_hotkeys_enabled = true;
  for (bool debug : {false, true}) {
    // A new object for each round, so a flag set in the first cannot pass for one set in the
    // second.
    auto* s = new FakeSettings;
    ASSERT_EQ(apply_settings(s, c, debug), S_OK);
    EXPECT_EQ(s->user_agent, widen(c.user_agent));
    EXPECT_EQ(s->flags["IsScriptEnabled"], TRUE);
    EXPECT_EQ(s->flags["IsZoomControlEnabled"], TRUE);
    EXPECT_EQ(s->flags["AreDevToolsEnabled"], debug ? TRUE : FALSE);
    EXPECT_EQ(s->flags["AreDefaultContextMenusEnabled"], debug ? TRUE : FALSE);
    EXPECT_EQ(s->flags["IsWebMessageEnabled"], TRUE);  // the bridge's fallback, judged by the engine's sender
    EXPECT_EQ(s->flags["AreDefaultScriptDialogsEnabled"], FALSE);  // nothing of the engine's blocks a hidden page
    s->Release();
  }
}

// A view of the given SDK interface that records its document scripts and filters; "main
// frame" filters are the plain ones, "all" those with every request source kind.
template <class Stubs>
class RecordingView : public Stubs {
 public:
  std::vector<std::wstring> scripts;
  std::vector<std::pair<std::wstring, std::string>> filters;
  // Keeps a copy of the text, since the pointer is good only during the call. The completion
  // handler is ignored, so the code under test must not depend on being told of success that way.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    scripts.push_back(script);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    // A filter for only some kinds of content is turned down. The preparing code would get this
    // error back, and a bridge that missed some loads would then fail the test on its S_OK check.
    if (context != COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) return E_INVALIDARG;
    filters.emplace_back(uri, "main frame");
    return S_OK;
  }
};

// Answers for ICoreWebView2 only, since WebViewStubs adds no further id. A query for
// ICoreWebView2_22 fails, which sends the glue to the plain filter method.
class FakeView : public RecordingView<WebViewStubs> {};

// Records both ways of adding a filter, so the text beside an address tells which one the glue
// chose: "all" or "some" from the newer method, "main frame" from the inherited one.
class FakeView22 : public RecordingView<WebView22Stubs> {
 public:
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
    if (context != COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) return E_INVALIDARG;
    // Separate words for all source kinds and for a subset make a filter that forgets, say, shared
    // workers visible in the comparison.
    filters.emplace_back(uri, kinds == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL ? "all" : "some");
    return S_OK;
  }
};

// One check for both generations of view; only the expected kind of filter differs. View has to
// offer the two recorded lists and be creatable without arguments.
template <class View>
void expect_prepared(const std::string& kinds) {
  auto* v = new View;
  std::string script = document_script("main", "window.shellApi = 1;");
  ASSERT_EQ(prepare_view(v, script), S_OK);
  // Exactly one script, so that the metadata and the page's script are registered together and in
  // a fixed order, not as two registrations. It also guards the index below.
  ASSERT_EQ(v->scripts.size(), 1u);
  std::string added = narrow(v->scripts[0]);
  EXPECT_NE(added.find(R"("window":"main")"), std::string::npos) << added;
  EXPECT_NE(added.find(R"("bridge":"https://ipc.localhost/")"), std::string::npos) << added;
  // The metadata has to stand before the page script in the text, because the script runs from top
  // to bottom and would otherwise start without it.
  EXPECT_LT(added.find("__TARVEX_METADATA__"), added.find("window.shellApi = 1;"));
  using F = std::pair<std::wstring, std::string>;
  // The whole list is compared, so order and number count too: one filter for local content, then
  // one for the bridge, and none for other sites.
  EXPECT_EQ(v->filters, (std::vector<F>{{L"http://tarvex.localhost/*", kinds}, {L"https://ipc.localhost/*", kinds}}));
  v->Release();
}

TEST(WebView2Document, ScriptAtDocumentStartAndFiltersForEveryFrameWhereTheRuntimeCan) {
  expect_prepared<FakeView22>("all");        // cross-origin frames and workers included
  expect_prepared<FakeView>("main frame");  // a runtime older than request source kinds
}

// ---------------------------------------------------------------- navigation, windows, prompts

class FakeNavigation : public Com<ICoreWebView2NavigationStartingEventArgs, &IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  std::wstring uri;
  // Starts as not cancelled, like a real navigation, so TRUE at the end can only come from
  // put_Cancel.
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { *out = co_text(uri); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { *out = cancel; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { cancel = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) override { return E_NOTIMPL; }
};

// Web addresses go through, file addresses do not, for example when a picture is dropped on the
// window. The row in capitals shows that the scheme is compared without regard to case, as
// addresses require.
TEST(WebView2Navigation, FileNavigationsAreCancelled) {
  const std::pair<const wchar_t*, BOOL> cases[] = {
      {L"https://localhost:18443/cameras", FALSE},
      {L"http://tarvex.localhost/index.html", FALSE},
      {L"file:///C:/Users/me/Desktop/dropped.png", TRUE},
      {L"FILE:///C:/x", TRUE},
  };
  for (const auto& [uri, cancelled] : cases) {
    auto* a = new FakeNavigation;
    a->uri = uri;
    // S_OK for both outcomes: cancelling is a decision and not an error, so the HRESULT says
    // nothing about which one was taken.
    EXPECT_EQ(answer_navigation(a), S_OK);
    EXPECT_EQ(a->cancel, cancelled) << narrow(uri);
    a->Release();
  }
}

// The capability of these tests: the dashboard's site may open addresses and notify; the
// local content too; anything else may not.
const Admits kAdmits = [](const std::string& command, const std::string& uri) {
  // Commands other than these two are refused before the address is looked at, so a test that
  // passes shows the glue asking with the right command name.
  if (command != kOpenCommand && command != kNotifyCommand) return false;
  const std::string origin = origin_of(uri);
  // Both sides go through origin_of, so the comparison is between normalised origins, and path and
  // query play no part. An address without an origin matches neither.
  return origin == "https://localhost:18443" || origin == origin_of(kLocalOrigin);
};

// Tells the glue where the frame lies that asked for a window. It is created on demand by
// FakeNewWindow and belongs to whoever received it.
class FakeFrame : public FrameInfoStubs {
 public:
  std::wstring source;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { *out = co_text(source); return S_OK; }
};

class FakeNewWindow : public Com<ICoreWebView2NewWindowRequestedEventArgs3, &IID_ICoreWebView2NewWindowRequestedEventArgs3> {
 public:
  std::wstring uri;
  BOOL handled = FALSE, user = TRUE;
  // A plain pointer, which may be null, and not a string, since "the runtime does not say" has to
  // differ from an address such as about:blank.
  const wchar_t* frame = nullptr;  // the asking frame's address; none: the runtime does not say
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { *out = co_text(uri); return S_OK; }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { handled = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { *out = handled; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { *out = user; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR*) override { return E_NOTIMPL; }
  // Creates a new frame description for each call and passes its first reference to the caller,
  // who has to Release it. Keeping no pointer here means that the fake has nothing to clean up.
  HRESULT STDMETHODCALLTYPE get_OriginalSourceFrameInfo(ICoreWebView2FrameInfo** out) override {
    auto* f = new FakeFrame;
    // The pointer is set whenever this line is reached through a query for the third interface,
    // because QueryInterface refuses that id when there is no frame.
    f->source = frame;
    *out = f;
    return S_OK;
  }

 protected:
  // The first two versions of the arguments are there in either case. Only the third, which names
  // the asking frame, depends on the field.
  bool also(REFIID riid) override {
    return IsEqualIID(riid, IID_ICoreWebView2NewWindowRequestedEventArgs) ||
           IsEqualIID(riid, IID_ICoreWebView2NewWindowRequestedEventArgs2);
  }

 public:
  // Hides the third interface when the test has set no frame. The glue then has only the page's
  // address to judge by, as on a runtime that cannot name the frame.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!frame && IsEqualIID(riid, IID_ICoreWebView2NewWindowRequestedEventArgs3)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return Com::QueryInterface(riid, out);
  }
};

// Three conditions have to hold at once: a kind of address the opener takes, a user's action, and
// an admitted origin of the asking frame, or of the page where no frame is known. Each refused row
// breaks just one of them.
TEST(WebView2NewWindow, OnlyWhatTheUserStartedFromAnAdmittedOriginReachesTheOpener) {
  const std::string page = "https://localhost:18443/cameras";
  struct Case {
    const wchar_t* uri;
    BOOL user;
    const wchar_t* frame;
    bool opened;
  };
  const Case cases[] = {
      {L"https://www.tarvex.example/help", TRUE, nullptr, true},
      {L"http://example.org/", TRUE, L"https://localhost:18443/frame", true},
      {L"mailto:support@tarvex.example", TRUE, L"http://tarvex.localhost/index.html", true},
      {L"tel:+15551234", TRUE, nullptr, true},
      // Not the opener's kind of address.
      {L"file:///C:/Windows/win.ini", TRUE, nullptr, false},
      {L"javascript:alert(1)", TRUE, nullptr, false},
      {L"ms-settings:privacy", TRUE, nullptr, false},
      // Script that opens windows by itself, or a frame of an origin that is not admitted.
      {L"https://www.tarvex.example/help", FALSE, nullptr, false},
      {L"https://www.tarvex.example/help", TRUE, L"https://ads.example/frame", false},
      {L"https://www.tarvex.example/help", TRUE, L"about:blank", false},
  };
  for (const auto& c : cases) {
    auto* a = new FakeNewWindow;
    a->uri = c.uri;
    a->user = c.user;
    a->frame = c.frame;
    std::vector<std::string> seen;
    // The opener is replaced by a lambda that notes the address, so no browser starts and the test
    // can see how often it was called.
    EXPECT_EQ(answer_new_window(a, page, kAdmits, [&](const std::string& u) { seen.push_back(u); }), S_OK);
    // Expected for refused requests too. A request left unhandled would make the engine open a
    // window of its own, which is the very thing a refusal has to prevent.
    EXPECT_EQ(a->handled, TRUE) << narrow(c.uri);
    // Compares the full list: one entry with the unchanged address when opened, none otherwise.
    // Opening the same address twice would fail as well.
    EXPECT_EQ(seen, c.opened ? std::vector<std::string>{narrow(c.uri)} : std::vector<std::string>{})
        << narrow(c.uri) << " from " << (c.frame ? narrow(c.frame) : page) << (c.user ? "" : ", not the user's");
    a->Release();
  }
}

class FakePermission : public Com<ICoreWebView2PermissionRequestedEventArgs, &IID_ICoreWebView2PermissionRequestedEventArgs> {
 public:
  COREWEBVIEW2_PERMISSION_KIND kind{};
  // The default state leaves the question to the engine. The rows that expect it therefore check
  // that the glue stays out of the matter and does not deny on its own.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  std::wstring uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { *out = co_text(uri); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override { *out = kind; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) override { *out = state; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE v) override { state = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
};

// Only the notification kind is answered, and only with "allow" for an admitted origin. The camera
// rows use an admitted address on purpose: they show that being admitted for notifications gives
// no other permission.
TEST(WebView2Permission, NotificationsForAdmittedOriginsOthersToTheEngine) {
  struct Case {
    COREWEBVIEW2_PERMISSION_KIND kind;
    const wchar_t* uri;
    COREWEBVIEW2_PERMISSION_STATE state;
  };
  const Case cases[] = {
      {COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, L"https://localhost:18443/cameras", COREWEBVIEW2_PERMISSION_STATE_ALLOW},
      {COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, L"http://tarvex.localhost/index.html", COREWEBVIEW2_PERMISSION_STATE_ALLOW},
      {COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, L"https://ads.example/frame", COREWEBVIEW2_PERMISSION_STATE_DEFAULT},
      {COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, L"", COREWEBVIEW2_PERMISSION_STATE_DEFAULT},
      {COREWEBVIEW2_PERMISSION_KIND_CAMERA, L"https://localhost:18443/cameras", COREWEBVIEW2_PERMISSION_STATE_DEFAULT},
      {COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, L"https://localhost:18443/cameras", COREWEBVIEW2_PERMISSION_STATE_DEFAULT},
  };
  for (const auto& c : cases) {
    auto* a = new FakePermission;
    a->kind = c.kind;
    a->uri = c.uri;
    EXPECT_EQ(answer_permission(a, kAdmits), S_OK);
    EXPECT_EQ(a->state, c.state) << c.kind << " " << narrow(c.uri);
    a->Release();
  }
}

class FakeCertificateError
    : public Com<ICoreWebView2ServerCertificateErrorDetectedEventArgs, &IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs> {
 public:
  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action = COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW;
  // Records that an answer was given at all. The action alone could not show whether the glue
  // wrote it or it merely had that value from the start.
  bool set = false;
  HRESULT STDMETHODCALLTYPE get_ErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    *out = COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestUri(LPWSTR* out) override { *out = co_text(L"https://localhost:18443/"); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ServerCertificate(ICoreWebView2Certificate**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION* out) override { *out = action; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION v) override {
    action = v;
    set = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
};

TEST(WebView2Certificates, ErrorsAreNeverAllowed) {
  // If the answering function did nothing, the action would still be "always allow" and the test
  // would fail.
  auto* a = new FakeCertificateError;  // starts at "always allow": the answer must overwrite it
  EXPECT_EQ(answer_certificate_error(a), S_OK);
  EXPECT_TRUE(a->set);
  EXPECT_NE(a->action, COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
  // The default action leaves the engine to show its own error page, so the connection stays
  // refused and the user sees why.
  EXPECT_EQ(a->action, COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT);
  a->Release();
}

// ---------------------------------------------------------------- recovery

TEST(WebView2Recovery, OnlyTheStartSitesUnreachableLoadsHandOverToTheLocalPage) {
  // Written with a capital letter and a path, so the comparison with the failing address has to
  // work on normalised origins and not on text.
  const std::string start = "https://Localhost:18443/dashboard?x=1";
  struct Case {
    const char* uri;
    COREWEBVIEW2_WEB_ERROR_STATUS status;
    bool local_page;
  };
  const Case cases[] = {
      {"https://localhost:18443/", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, true},
      {"https://LOCALHOST:18443/other#a", COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED, true},
      {"https://user@localhost:18443", COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT, true},
      {"https://localhost:18443/", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET, true},
      // Refusals that a retry would not mend, and a user's cancel, keep the engine's own page.
      {"https://localhost:18443/", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID, false},
      {"https://localhost:18443/", COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, false},
      {"https://localhost:18443/", COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED, false},
      // Another site, another port, another scheme: not the dashboard.
      {"https://example.com/", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, false},
      {"https://localhost:18444/", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, false},
      {"http://localhost:18443/", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, false},
      {"", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, false},
  };
  // Both conditions count: the same origin as the start address, and an error that means the site
  // could not be reached. For example, CANNOT_CONNECT on port 18443 hands over, the same error on
  // 18444 does not, and neither does an invalid certificate on 18443.
  for (const auto& c : cases) EXPECT_EQ(stands_in_for(c.uri, start, c.status), c.local_page) << c.uri << " " << c.status;
  EXPECT_EQ(origin_of("https://svc.example:443/a"), origin_of("https://SVC.example/b"));
  // The page that stands in has to be served by the local content itself. If its address lay
  // elsewhere, showing it could fail for the same reason as the page it replaces.
  EXPECT_EQ(origin_of(local_page()), origin_of(kLocalOrigin));
  EXPECT_EQ(local_path(local_page()), "/index.html");
}

TEST(WebView2Recovery, WhatEachDeadProcessBringsAbout) {
  // The reaction grows with the loss: the browser process takes all views with it, so the engine
  // is started again; a dead page process needs a reload; frame, GPU and utility processes ask for
  // nothing here.
  const std::pair<COREWEBVIEW2_PROCESS_FAILED_KIND, ProcessFailureAction> cases[] = {
      {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, ProcessFailureAction::RestartEngine},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, ProcessFailureAction::ReloadPage},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, ProcessFailureAction::Busy},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, ProcessFailureAction::None},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, ProcessFailureAction::None},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED, ProcessFailureAction::None},
  };
  for (const auto& [kind, action] : cases) EXPECT_EQ(action_for(kind), action) << kind;
}

TEST(WebView2Recovery, ABusyPageIsReloadedOnlyWhenItKeepsNotAnswering) {
  using S = HangWatch::Step;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::vector<int> reports;  // seconds since the first report
    std::vector<S> steps;
  };
  // Reports come with gaps, and the gaps decide. Five or ten seconds continue a spell, the sixteen
  // from 10 to 26 begin a new one. A spell ends in a reload 30 seconds after its start: 0 to 30 in
  // the second row, 26 to 56 in the third. In the fourth the report at 35 starts afresh, because
  // the reload at 30 closed the spell.
  const Case cases[] = {
      {"a short spell after a resume", {0, 5, 10}, {S::Started, S::Waiting, S::Waiting}},
      {"a hang that lasts", {0, 5, 10, 15, 20, 25, 30}, {S::Started, S::Waiting, S::Waiting, S::Waiting, S::Waiting, S::Waiting, S::Reload}},
      {"answered in between: a new spell", {0, 5, 10, 26, 31, 36, 41, 46, 51, 56}, {S::Started, S::Waiting, S::Waiting, S::Started, S::Waiting, S::Waiting, S::Waiting, S::Waiting, S::Waiting, S::Reload}},
      {"after a reload the count starts again", {0, 10, 20, 30, 35, 40}, {S::Started, S::Waiting, S::Waiting, S::Reload, S::Started, S::Waiting}},
  };
  for (const auto& c : cases) {
    HangWatch watch;
    // Times are computed from one start and passed in, so half a minute of hanging is played
    // through at once and does not depend on the machine's speed.
    const auto t0 = HangWatch::Clock::now();
    std::vector<S> got;
    for (int at : c.reports) got.push_back(watch.on_unresponsive(t0 + seconds(at)));
    EXPECT_EQ(got, c.steps) << c.what;
  }
  HangWatch watch;  // a page that loaded meanwhile starts from nothing
  const auto t0 = HangWatch::Clock::now();
  watch.on_unresponsive(t0);
  watch.on_unresponsive(t0 + seconds(10));
  watch.reset();
  EXPECT_EQ(watch.on_unresponsive(t0 + seconds(31)), S::Started);
}

// ---------------------------------------------------------------- dialogs and outside handlers

// Two windows share one browser process: a newer runtime closes both views together, once
// neither is shown, since closing one alone never ends it.
TEST(WebView2Recovery, ANewerRuntimeIsTakenByEveryWindowOnceNoneIsShown) {
  struct Step {
    const char* what;
    char event;  // 'n' new version, 'h' a window hidden, 'c' window `window` closed
    // Used only when a window is closed. In the rows for hiding it says for the reader which
    // window it was; the call itself gets no number.
    int window;
    // Which windows show at that moment. A closed window is missing here, and asking about it is
    // an error.
    std::map<int, bool> shown;
    std::vector<int> closing;  // the views that close now
  };
  // The rows are one story on one object. A new version is remembered while a window shows, taken
  // when none does, and then forgotten, so hiding again closes nothing. In the last row closing
  // window 2 removes the one that was in the way, and window 1 closes alone.
  const Step steps[] = {
      {"a newer runtime while the first window shows", 'n', 0, {{1, true}, {2, false}}, {}},
      {"the second, already hidden, does not go alone", 'h', 2, {{1, true}, {2, false}}, {}},
      {"the first is hidden: both go together", 'h', 1, {{1, false}, {2, false}}, {1, 2}},
      {"and only once", 'h', 1, {{1, false}, {2, false}}, {}},
      {"the next runtime, both hidden: at once", 'n', 0, {{1, false}, {2, false}}, {1, 2}},
      {"another while the second shows", 'n', 0, {{1, false}, {2, true}}, {}},
      {"the shown window is closed: the other takes it", 'c', 2, {{1, false}}, {1}},
  };
  RuntimeUpdate update;
  update.add(1);
  update.add(2);
  for (const auto& s : steps) {
    // Answers whether a window shows and also checks the question: a window that is not in the row
    // must not be asked about. This catches a closed window that is still on the list.
    auto shown = [&s](int w) {
      auto it = s.shown.find(w);
      EXPECT_NE(it, s.shown.end()) << s.what << ": asked about window " << w;
      return it != s.shown.end() && it->second;
    };
    std::vector<int> closing = s.event == 'n'   ? update.on_new_version(shown)
                               : s.event == 'h' ? update.on_hidden(shown)
                                                : update.remove(s.window, shown);
    // The order in which the views close is not part of the rule, so the numbers are sorted before
    // they are compared.
    std::sort(closing.begin(), closing.end());
    EXPECT_EQ(closing, s.closing) << s.what;
  }
  RuntimeUpdate none;
  // With no window registered, a new version has nothing to close. It must not stay pending
  // either, or the first window added later would be closed for it.
  EXPECT_TRUE(none.on_new_version([](int) { return false; }).empty());
  EXPECT_FALSE(none.pending());
}

class FakeScriptDialog : public Com<ICoreWebView2ScriptDialogOpeningEventArgs, &IID_ICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  // Set by Accept alone. A dialog that is answered without it counts as dismissed, so false means
  // the negative answer and not a missing one.
  bool accepted = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { *out = co_text(L"https://localhost:18443/"); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* out) override { *out = kind; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Accept() override { accepted = true; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_DefaultText(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResultText(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR) override { return E_NOTIMPL; }
  // A deferral would keep the page waiting: the answer is given at once.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
};

// A hidden page must not stop at a question that no one can see. Leaving the page is the
// exception, since declining it would hold up the reload that is meant to bring the page back.
TEST(WebView2Dialogs, NothingWaitsForAnAnswerOnlyLeavingIsAccepted) {
  const std::pair<COREWEBVIEW2_SCRIPT_DIALOG_KIND, bool> cases[] = {
      {COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, false},    // dismissed
      {COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, false},  // false
      {COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, false},   // null
      {COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD, true},  // a reload or the local page goes ahead
  };
  for (const auto& [kind, accepted] : cases) {
    auto* a = new FakeScriptDialog;
    a->kind = kind;
    // The result is S_OK for dismissed dialogs as well; not accepting is the answer, and an error
    // would say that the handler itself had failed.
    EXPECT_EQ(answer_script_dialog(a), S_OK) << kind;
    EXPECT_EQ(a->accepted, accepted) << kind;
    a->Release();
  }
}

class FakeExternalScheme
    : public Com<ICoreWebView2LaunchingExternalUriSchemeEventArgs, &IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs> {
 public:
  std::wstring uri, origin;
  // Starts as not started by the user, the stricter case, so a row has to grant it expressly.
  BOOL user = FALSE;
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { *out = co_text(uri); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_InitiatingOrigin(LPWSTR* out) override { *out = co_text(origin); return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { *out = user; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { *out = cancel; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { cancel = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
};

TEST(WebView2Outside, OnlyMailAndPhoneFromAdmittedOriginsReachTheSystemsPrompt) {
  // The capability admits open_url for the dashboard's origin only.
  const Admits admits = [](const std::string& command, const std::string& uri) {
    return command == kOpenCommand && origin_of(uri) == "https://localhost:18443";
  };
  struct Case {
    const wchar_t* uri;
    const wchar_t* origin;
    BOOL user;
    bool goes_on;
    // Judged only when the reported origin is the target address itself, as in the rows where both
    // are the same. A frame with an origin of its own and the text "null" are judged by that, even
    // under an admitted top document.
    std::string top = "https://localhost:18443/grid";  // the view's Source
  };
  const Case cases[] = {
      {L"mailto:ops@example.com", L"https://localhost:18443", TRUE, true},
      // Script set the location: the runtime names the target; the top document is judged.
      {L"mailto:ops@example.com", L"mailto:ops@example.com", TRUE, true},
      {L"tel:+4930123", L"tel:+4930123", TRUE, true},
      {L"mailto:ops@example.com", L"mailto:ops@example.com", TRUE, false, "https://ads.example/"},
      {L"mailto:ops@example.com", L"mailto:ops@example.com", TRUE, false, "about:blank"},
      {L"mailto:ops@example.com", L"mailto:ops@example.com", TRUE, false, ""},
      {L"mailto:ops@example.com", L"mailto:ops@example.com", FALSE, false},
      {L"ms-msdt:/id PCWDiagnostic", L"ms-msdt:/id PCWDiagnostic", TRUE, false},
      // A frame of another site under the dashboard is judged as itself.
      {L"mailto:ops@example.com", L"https://ads.example", TRUE, false},
      {L"TEL:+4930123", L"https://localhost:18443", TRUE, true},
      {L"mailto:ops@example.com", L"https://localhost:18443", FALSE, false},  // not the user's
      {L"mailto:ops@example.com", L"null", TRUE, false},                      // sandboxed, opaque
      {L"mailto:ops@example.com", L"", TRUE, false},
      {L"search-ms:query=x&crumb=location:\\\\evil\\share", L"https://localhost:18443", TRUE, false},
      {L"ms-msdt:/id PCWDiagnostic", L"https://localhost:18443", TRUE, false},
      {L"ms-settings:", L"https://localhost:18443", TRUE, false},
      {L"file:///C:/Windows/System32/calc.exe", L"https://localhost:18443", TRUE, false},
  };
  // The rows cover three separate questions: whether the scheme is mail or telephone, whether the
  // user acted, and whose origin counts. "TEL:" in capitals passes, while the other schemes fail
  // even from the admitted origin with the user's action.
  for (const auto& c : cases) {
    auto* a = new FakeExternalScheme;
    a->uri = c.uri;
    a->origin = c.origin;
    a->user = c.user;
    EXPECT_EQ(answer_external_scheme(a, admits, c.top), S_OK) << narrow(c.uri);
    // The expected flag is the reverse of the column: a launch goes on by leaving cancel at FALSE.
    // The message names origin and top document, since two rows may differ in nothing else.
    EXPECT_EQ(a->cancel, c.goes_on ? FALSE : TRUE) << narrow(c.uri) << " from " << narrow(c.origin) << " under " << c.top;
    a->Release();
  }
}

class FakeDownload : public Com<ICoreWebView2DownloadStartingEventArgs, &IID_ICoreWebView2DownloadStartingEventArgs> {
 public:
  // Both start at FALSE, so the test can tell the two answers apart: cancel stops the download,
  // handled keeps the engine's own download box from appearing.
  BOOL cancel = FALSE, handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { *out = cancel; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { cancel = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { *out = handled; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { handled = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
};

TEST(WebView2Outside, DownloadsAreCancelledWithoutTheDownloadBox) {
  auto* a = new FakeDownload;
  EXPECT_EQ(answer_download(a), S_OK);
  EXPECT_EQ(a->cancel, TRUE);
  EXPECT_EQ(a->handled, TRUE);
  a->Release();
}

// ---------------------------------------------------------------- looks

class FakeController2 : public Controller2Stubs {
 public:
  // A list and not a single value, so that the dark and the light call can be checked in order and
  // a repeated call would show.
  std::vector<COREWEBVIEW2_COLOR> colours;
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR v) override {
    colours.push_back(v);
    return S_OK;
  }
};

TEST(WebView2Looks, TheThemesColourUnderThePageUntilItPaints) {
  auto* c = new FakeController2;
  EXPECT_EQ(apply_background(c, true), S_OK);
  EXPECT_EQ(apply_background(c, false), S_OK);
  ASSERT_EQ(c->colours.size(), 2u);
  // Puts the colour into comparable form, as the SDK's structure has no operator for it. The order
  // is alpha, red, green, blue.
  auto rgba = [](COREWEBVIEW2_COLOR v) { return std::vector<int>{v.A, v.R, v.G, v.B}; };
  EXPECT_EQ(rgba(c->colours[0]), (std::vector<int>{255, 32, 32, 32}));  // opaque: transparency is not asked for
  EXPECT_EQ(rgba(c->colours[1]), (std::vector<int>{255, 255, 255, 255}));
  c->Release();
  auto* old = new ControllerStubs;  // a runtime before ICoreWebView2Controller2
  // S_FALSE is a success code that says nothing was done. A runtime without the second controller
  // interface is thus not an error, and the window goes on with the engine's own background.
  EXPECT_EQ(apply_background(old, true), S_FALSE);
  old->Release();
  EXPECT_EQ(apply_background(nullptr, true), S_FALSE);
  // The runtime's own variable, for the frames before the controller's setting: AARRGGBB.
  for (bool dark : {true, false}) {
    ASSERT_TRUE(apply_background_variable(dark));
    wchar_t value[32] = {};
    // The function returns 0 when the variable does not exist, so this proves that it was set.
    // Thirty-two characters are ample for eight digits and the terminator.
    ASSERT_GT(::GetEnvironmentVariableW(kBackgroundVariable, value, 32), 0u);
    EXPECT_EQ(std::wstring(value), dark ? L"FF202020" : L"FFFFFFFF");
    const auto c = page_background(dark);
    // Ties the variable to the controller's colour, which could otherwise drift apart and make the
    // page flash from one to the other. In the dark theme 32 is 0x20 in each part, so the sum is
    // 0xFF202020; casting to unsigned first keeps the shifts free of a sign.
    EXPECT_EQ(std::wcstoul(value, nullptr, 16), (0xFFu << 24) | (unsigned(c.R) << 16) | (unsigned(c.G) << 8) | c.B);
  }
}

// ---------------------------------------------------------------- keyboard and placement

class FakeController : public ControllerStubs {
 public:
  std::vector<std::string> calls;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    // The reason is part of the record. Moving the focus with a reason meant for tabbing would put
    // it on the first or last element of the page and not where it was before.
    calls.push_back(reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC ? "focus" : "focus (other reason)");
    return S_OK;
  }
  // Logged under a word of its own, so a test sees whether a message led to moving the focus or to
  // following the window.
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    calls.push_back("follow");
    return S_OK;
  }
};

// The parameter of WM_ACTIVATE packs two values: the low word says how the window is activated,
// the high word whether it is minimized. MAKEWPARAM(WA_ACTIVE, 1) is thus an activation that must
// not move the focus.
TEST(WebView2Keyboard, ActivationAndFocusGoIntoThePageMovesAreFollowed) {
  struct Case {
    const char* what;
    UINT msg;
    WPARAM wp;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"focus to the frame", WM_SETFOCUS, 0, {"focus"}},
      {"activated (Alt+Tab, tray, second start)", WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), {"focus"}},
      {"activated by a click", WM_ACTIVATE, MAKEWPARAM(WA_CLICKACTIVE, 0), {"focus"}},
      {"activated while minimized", WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 1), {}},
      {"deactivated", WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), {}},
      {"moved", WM_MOVE, 0, {"follow"}},
      {"resized", WM_SIZE, 0, {}},
  };
  for (const auto& c : cases) {
    auto* controller = new FakeController;
    // Two steps in one line: frame_action turns the message into a decision, apply_frame_action
    // carries it out on the controller. A message without meaning here ends in an empty list of
    // calls.
    apply_frame_action(controller, frame_action(c.msg, c.wp));
    EXPECT_EQ(controller->calls, c.calls) << c.what;
    controller->Release();
  }
  EXPECT_EQ(apply_frame_action(nullptr, FrameAction::Focus), S_FALSE);  // no web view yet
}

// ---------------------------------------------------------------- shown and hidden

// A web view of a runtime with (or without) a memory target; records what the glue asks of it.
class FakeView19 : public WebView22Stubs {
 public:
  // Points into the controller's own list, so that calls on the view and on the controller fall
  // into one sequence and their order can be checked. The list has to outlive the view's last
  // call, which holds because the controller owns the view.
  std::vector<std::string>* calls = nullptr;
  HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) override {
    calls->push_back(level == COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW ? "memory low" : "memory normal");
    return S_OK;
  }
  // Recorded although no row expects it: with the stub in its place a call would go unseen, while
  // this way "suspend" in the list fails the comparison.
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) override {
    calls->push_back("suspend");
    return S_OK;
  }
};
class FakeOldView : public WebViewStubs {};  // before ICoreWebView2_19

class VisibilityController : public ControllerStubs {
 public:
  std::vector<std::string> calls;
  // Held as IUnknown because the two fake views share no closer type that both tests need. The
  // pointer carries one reference, which is given back in the destructor.
  IUnknown* view = nullptr;
  ~VisibilityController() override {
    if (view) view->Release();
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    calls.push_back(visible ? "visible" : "hidden");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // Without a view the call fails and does not return success with a null pointer, so the glue
    // can rely on the result.
    if (!view) return E_NOINTERFACE;
    // Going through the view's own query adds the reference that the caller will release, and
    // gives the right interface whichever fake is behind it.
    return view->QueryInterface(IID_ICoreWebView2, reinterpret_cast<void**>(out));
  }
};

// The last column has three states: show, hide, or no value when the message does not concern the
// page. "shown while minimized" gives false, because a window can be visible to the system and
// still have nothing on the screen.
TEST(WebView2Visibility, TheWindowsStateDecidesWhetherThePageIsShown) {
  struct Case {
    const char* what;
    UINT msg;
    WPARAM wp;
    bool minimized, visible;  // as the message arrives
    std::optional<bool> shown;
  };
  const Case cases[] = {
      {"hidden to the tray", WM_SHOWWINDOW, FALSE, false, true, false},
      {"shown from the tray", WM_SHOWWINDOW, TRUE, false, false, true},
      {"shown while minimized", WM_SHOWWINDOW, TRUE, true, false, false},
      {"minimized", WM_SIZE, SIZE_MINIMIZED, true, true, false},
      {"restored", WM_SIZE, SIZE_RESTORED, false, true, true},
      {"maximized from the taskbar", WM_SIZE, SIZE_MAXIMIZED, false, true, true},
      {"resized while hidden", WM_SIZE, SIZE_RESTORED, false, false, std::nullopt},
      {"another window maximized", WM_SIZE, SIZE_MAXHIDE, false, true, std::nullopt},
      {"moved", WM_MOVE, 0, false, true, std::nullopt},
      {"activated", WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), false, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_shown_after(c.msg, c.wp, c.minimized, c.visible), c.shown) << c.what;
}

// The order of the calls is part of the expectation. On hiding, the page goes first and the memory
// target is lowered after; on showing, the target returns to normal before the page appears. On an
// older runtime only the visibility call remains.
TEST(WebView2Visibility, TheEngineIsToldNeverSuspendedAndAsksForLessMemoryWhereItCan) {
  struct Case {
    const char* what;
    bool memory_target;  // the runtime has ICoreWebView2_19
    bool shown;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"hidden, current runtime", true, false, {"hidden", "memory low"}},
      {"shown, current runtime", true, true, {"memory normal", "visible"}},
      {"hidden, older runtime", false, false, {"hidden"}},
      {"shown, older runtime", false, true, {"visible"}},
  };
  for (const auto& c : cases) {
    auto* controller = new VisibilityController;
    if (c.memory_target) {
      auto* view = new FakeView19;
      // Has to be set before the view is used, since the recording methods write through this
      // pointer without a check.
      view->calls = &controller->calls;
      controller->view = static_cast<ICoreWebView2_22*>(view);
    } else {
      controller->view = new FakeOldView;
    }
    EXPECT_EQ(apply_page_shown(controller, c.shown), S_OK) << c.what;
    EXPECT_EQ(controller->calls, c.calls) << c.what;
    // Destroys the controller and with it the view it holds, so the view needs no Release of its
    // own here. The recorded calls have been compared by then.
    controller->Release();
  }
  // No web view yet (the runtime is missing or still starting): nothing to tell.
  EXPECT_EQ(apply_page_shown(nullptr, false), S_FALSE);
}

TEST(Win32Placement, ARestoredSizeSurvivesADpiChangeOnTheWay) {
  // A window sized at one DPI and moved onto a monitor of another: the system suggests the same
  // logical size, which for a placement of ours would grow or shrink the saved physical size on
  // every start.
  struct Case {
    const char* what;
    SIZE inner;       // asked for, physical
    UINT from, to;    // DPIs
    // What border and title bar add to the inner size at the new DPI: 24 by 53 at 150 percent. It
    // is passed in as a number, so the test needs no real window and no second monitor.
    SIZE frame;       // outer minus inner at the new DPI
    bool ours;
    SIZE outer;       // the result
  };
  // The first and the last row start from the same window and differ only in whose move it is.
  // Ours keeps the inner size: 1280 + 24 by 820 + 53 gives 1304 by 873. The user's takes the
  // system's suggestion of 1944 by 1282.
  const Case cases[] = {
      {"restored onto a 150 % monitor", {1280, 820}, 96, 144, {24, 53}, true, {1304, 873}},
      {"restored onto a 100 % monitor", {1920, 1230}, 144, 96, {16, 39}, true, {1936, 1269}},
      {"restored onto a 125 % monitor", {1601, 1001}, 96, 120, {20, 46}, true, {1621, 1047}},
      {"dragged by the user onto 150 %", {1280, 820}, 96, 144, {24, 53}, false, {1944, 1282}},
  };
  for (const auto& c : cases) {
    // The system's suggestion scales the old outer size by the ratio of the DPIs.
    const SIZE old_frame{c.frame.cx * static_cast<LONG>(c.from) / static_cast<LONG>(c.to),
                         c.frame.cy * static_cast<LONG>(c.from) / static_cast<LONG>(c.to)};
    // Multiplying before dividing keeps the precision that integers allow. For the first row:
    // (1280 + 16) * 144 / 96 = 1944 wide, and in height (820 + 35) * 144 / 96 = 1282, with the
    // half cut off.
    const LONG w = (c.inner.cx + old_frame.cx) * static_cast<LONG>(c.to) / static_cast<LONG>(c.from);
    const LONG h = (c.inner.cy + old_frame.cy) * static_cast<LONG>(c.to) / static_cast<LONG>(c.from);
    // The corner is not at zero, so the checks below can tell a rectangle that kept its place from
    // one that was built anew at the origin.
    const RECT suggested{2000, 100, 2000 + w, 100 + h};
    const RECT r = rect_after_dpi_change(suggested, c.ours ? std::optional<SIZE>(c.inner) : std::nullopt, c.frame);
    EXPECT_EQ(r.left, 2000) << c.what;
    EXPECT_EQ(r.top, 100) << c.what;
    EXPECT_EQ(r.right - r.left, c.outer.cx) << c.what;
    EXPECT_EQ(r.bottom - r.top, c.outer.cy) << c.what;
    if (c.ours) {
      // What the next save reads back is what was restored.
      EXPECT_EQ(r.right - r.left - c.frame.cx, c.inner.cx) << c.what;
      EXPECT_EQ(r.bottom - r.top - c.frame.cy, c.inner.cy) << c.what;
    }
  }
}

// ---------------------------------------------------------------- identity

TEST(Win32Identity, OneAppUserModelIdFromTheIdentifier) {
  // The identifier is kept as far as its characters are allowed: the second row loses its space
  // and its underscore. The third shows the limit of 128 characters that the system sets, reached
  // by cutting and not by an error.
  const std::pair<std::string, std::wstring> cases[] = {
      {"com.tarvexcompany.vision", L"com.tarvexcompany.vision"},
      {"com.tarvex company.vision_2", L"com.tarvexcompany.vision2"},
      {std::string(200, 'a'), std::wstring(128, L'a')},
  };
  for (const auto& [identifier, id] : cases) EXPECT_EQ(app_user_model_id(identifier), id) << identifier;
  // The process carries it, as the launcher's does: the taskbar sees one program.
  ASSERT_EQ(set_app_identity("com.tarvexcompany.vision"), S_OK);
  PWSTR got = nullptr;
  const HRESULT read = ::GetCurrentProcessExplicitAppUserModelID(&got);
  // Reading back is not possible on every system on which these tests run. Skipping here still
  // leaves the conversions above and the successful call checked, and it is done for this one code
  // only, so other errors fail.
  if (read == E_NOTIMPL) GTEST_SKIP() << "this system keeps no AppUserModelID to read back (wine)";
  ASSERT_EQ(read, S_OK);
  // The string was allocated by the system for the caller, so the test has to free it after the
  // comparison.
  EXPECT_EQ(std::wstring(got), L"com.tarvexcompany.vision");
  ::CoTaskMemFree(got);
}

// What the notification area's messages about a balloon mean for its notification.
TEST(TrayBalloon, MessagesToNotificationEvents) {
  using Kind = NotificationEvent::Kind;
  struct Case { UINT message; std::optional<Kind> event; };
  // Time-out and hiding both count as closing, since the notification is gone either way. Showing
  // a balloon is no event, and clicks on the icon itself are not clicks on the balloon.
  const Case cases[] = {
      {NIN_BALLOONUSERCLICK, Kind::Click}, {NIN_BALLOONTIMEOUT, Kind::Close}, {NIN_BALLOONHIDE, Kind::Close},
      {NIN_BALLOONSHOW, std::nullopt},     {NIN_SELECT, std::nullopt},        {WM_LBUTTONUP, std::nullopt},
      {WM_CONTEXTMENU, std::nullopt},      {NIN_POPUPOPEN, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(balloon_event(c.message), c.event) << c.message;
}

// The latest balloon's route through a run of messages: its close once, a click even after it
// (a toast clicked in the Action Center), and a replaced balloon's late time-out left alone.
TEST(TrayBalloon, RouteKeptUntilTheNextBalloon) {
  struct Case {
    const char* what;
    // Seeds the route as if an older balloon were still waiting for its closing message. The first
    // time-out or hide then belongs to that one and is passed over.
    bool after_open;  // the balloon replaced one not yet closed
    std::vector<UINT> messages;
    std::string events;
  };
  // A click on an open balloon also closes it, hence "click close". Once closed, further clicks
  // give "click" alone. With a replaced balloon, the first NIN_BALLOONTIMEOUT is swallowed, the
  // second closes, and the click after it counts as a click on a closed one.
  const Case cases[] = {
      {"a click", false, {NIN_BALLOONSHOW, NIN_BALLOONUSERCLICK}, "click close "},
      {"timed out, then clicked in the Action Center", false, {NIN_BALLOONTIMEOUT, NIN_BALLOONUSERCLICK},
       "close click "},
      {"hidden, then clicked twice", false, {NIN_BALLOONHIDE, NIN_BALLOONUSERCLICK, NIN_BALLOONUSERCLICK},
       "close click click "},
      {"closed once", false, {NIN_BALLOONTIMEOUT, NIN_BALLOONHIDE, NIN_BALLOONTIMEOUT}, "close "},
      {"the replaced one's late time-out", true,
       {NIN_BALLOONTIMEOUT, NIN_BALLOONSHOW, NIN_BALLOONTIMEOUT, NIN_BALLOONUSERCLICK}, "close click "},
      {"the replaced one's late hide, then a click", true, {NIN_BALLOONHIDE, NIN_BALLOONUSERCLICK}, "click close "},
      {"no balloon messages", false, {NIN_SELECT, WM_LBUTTONUP, WM_CONTEXTMENU, NIN_POPUPOPEN}, ""},
  };
  for (const auto& c : cases) {
    // A new route for each row. It carries the state from one message to the next, so it has to be
    // created outside the inner loop.
    BalloonRoute route{false, c.after_open};
    std::string events;
    for (UINT m : c.messages) {
      const BalloonStep step = balloon_step(route, m);
      // One message can bring both events, and the click is written first: a listener has to learn
      // of the click before the notification is reported as closed.
      if (step.click) events += "click ";
      if (step.close) events += "close ";
    }
    EXPECT_EQ(events, c.events) << c.what;
  }
}

// ---------------------------------------------------------------- tray icon forms

// One pixel of an icon's colour bitmap, as RGBA.
std::array<int, 4> icon_pixel(HICON icon, int x, int y) {
  ICONINFO info{};
  // Values of -1 cannot occur in a pixel, so a failure here shows as a mismatch in the test and
  // cannot be taken for black.
  if (!::GetIconInfo(icon, &info)) return {-1, -1, -1, -1};
  BITMAP bm{};
  ::GetObjectW(info.hbmColor, sizeof bm, &bm);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = bm.bmWidth;
  // With a positive height the rows would come from the bottom up, and y = 3 would read a pixel
  // near the lower edge instead of the dot.
  bi.bmiHeader.biHeight = -bm.bmHeight;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  // Four bytes per pixel at 32 bits, which needs no padding at the end of a row, so the plain
  // product is the right size. The cast widens the first factor, so the multiplication is done in
  // std::size_t.
  std::vector<std::uint8_t> bgra(std::size_t(bm.bmWidth) * bm.bmHeight * 4);
  HDC dc = ::GetDC(nullptr);
  const int rows = ::GetDIBits(dc, info.hbmColor, 0, bm.bmHeight, bgra.data(), &bi, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  // Checked only after the device context and both bitmaps are given back, since GetIconInfo makes
  // copies that the caller has to delete and an early return would leak them.
  if (rows != bm.bmHeight) return {-1, -1, -1, -1};
  const std::uint8_t* p = &bgra[(std::size_t(y) * bm.bmWidth + x) * 4];
  // The system stores blue first, while the tests and Image use red first, so the first and third
  // byte change places.
  return {p[2], p[1], p[0], p[3]};
}

// A square image of one colour: with side 16 the loop appends four bytes 256 times, 1024 in all. A
// single colour makes anything painted on top stand out.
Image filled(std::uint32_t side, std::array<std::uint8_t, 4> rgba) {
  Image img{side, side, {}};
  for (std::uint32_t i = 0; i < side * side; ++i) img.rgba.insert(img.rgba.end(), rgba.begin(), rgba.end());
  return img;
}

// A marked icon shows its red-dot form when it has pixels of its own; the program icon, which
// has none, stays as it is; unmarked, each shows its plain form.
TEST(TrayIconForm, AttentionVariantOnlyFromTheIconsOwnPixels) {
  constexpr int kSide = 16;
  // Three clearly different colours tell where a pixel came from: blue from the page's image,
  // green from the program icon, red from the dot.
  const std::array<int, 4> blue{20, 60, 200, 255}, green{10, 180, 40, 255}, red{224, 36, 36, 255};
  const Image program = filled(kSide, {10, 180, 40, 255});
  int program_loads = 0;
  // Counts how often the program icon is asked for, so the test can require that it is not loaded
  // when the page has pixels of its own.
  auto program_icon = [&](int size) {
    ++program_loads;
    return icon_from_image(program, size);
  };
  // The dot's middle and a corner far from it.
  const int dot_x = kSide - static_cast<int>(kSide * 0.24) - 1, dot_y = static_cast<int>(kSide * 0.24);
  struct Case {
    bool pixels;
    bool attention;
    bool attention_form;  // the attention variant is the one shown
    std::array<int, 4> at_dot, at_corner;
  };
  // The last row is the special one: marked, but without pixels of its own, so the plain green
  // icon is expected and no dot. The second row shows that the dot covers only its place, since
  // the corner stays blue.
  const Case cases[] = {
      {true, false, false, blue, blue},
      {true, true, true, red, blue},
      {false, false, false, green, green},
      {false, true, false, green, green},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.pixels ? "page pixels" : "program icon") +
                             (c.attention ? ", marked" : ", not marked");
    std::optional<Image> pixels;
    if (c.pixels) pixels = filled(kSide, {20, 60, 200, 255});
    program_loads = 0;
    TrayIcons icons = make_tray_icons(pixels, kSide, program_icon);
    ASSERT_NE(icons.plain, nullptr) << what;
    // The marked form is made together with the plain one whenever there are pixels, whether or
    // not the icon is marked at the time. Switching the mark later then only picks the other
    // handle.
    EXPECT_EQ(icons.attention != nullptr, c.pixels) << what;
    EXPECT_EQ(program_loads, c.pixels ? 0 : 1) << what;
    HICON shown = tray_icon_shown(icons, c.attention);
    // Compares the handles themselves: the chosen icon is one of the two and not a copy, so it
    // must not be destroyed separately.
    EXPECT_EQ(shown, c.attention_form ? icons.attention : icons.plain) << what;
    EXPECT_EQ(icon_pixel(shown, dot_x, dot_y), c.at_dot) << what;
    EXPECT_EQ(icon_pixel(shown, 0, kSide - 1), c.at_corner) << what;
    destroy_tray_icons(icons);
    // Cleared handles make a second call harmless to the icons' owner, and they show that neither
    // form is still in use after the icons are destroyed.
    EXPECT_EQ(icons.plain, nullptr);
    EXPECT_EQ(icons.attention, nullptr);
  }
}

}  // namespace
}  // namespace tarvex::test
