// HTTPS GET through WinHTTP and the Windows certificate store.
#include "shell/services/updater/http.hpp"

#include <windows.h>
#include <winhttp.h>

#include <cwchar>
#include <memory>
#include <vector>

#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::updater {
namespace {

// Lets unique_ptr own a WinHTTP handle. http_get() declares session, connection and request in
// that order, so an early return closes them in reverse, children before parents.
struct InternetCloser {
  void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// Changes only the wording of the message: winhttp_error() puts a plain sentence about the
// certificate in front for these codes.
bool is_certificate_failure(DWORD err) {
  switch (err) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    // wine reports every failed certificate check as a secure channel error.
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return true;
    default:
      return false;
  }
}

std::string winhttp_error(DWORD err) {
  std::string text;
  wchar_t* raw = nullptr;
  // The text is looked up in winhttp.dll's own message table as well as the system's, because
  // WinHTTP's codes are described there. With ALLOCATE_BUFFER the function stores a pointer in
  // raw, which is why its address is passed, and LocalFree must release it.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<wchar_t*>(&raw), 0,
                             nullptr);
  if (n > 0 && raw) {
    text = win32::narrow(std::wstring_view(raw, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (raw) ::LocalFree(raw);
  if (text.empty()) text = "WinHTTP error";
  // The number is added even when a text was found, so a code without one still identifies itself,
  // as in "WinHTTP error (12002)".
  text += " (" + std::to_string(err) + ")";
  if (is_certificate_failure(err)) text = "the server certificate was not accepted: " + text;
  return text;
}

// Reads the thread's last error, so call it straight after the failed WinHTTP call, before another
// API call can overwrite the code.
Error last_failure(const std::string& step) {
  return make_error(step + ": " + winhttp_error(::GetLastError()));
}

}  // namespace

// Runs the whole exchange synchronously on the calling thread, callbacks included. An error means
// that the transfer itself failed; a status such as 404 is returned as a value. A callback that
// returns false also ends with the status, so the result alone does not tell a stopped transfer
// from a complete one.
Result<long> http_get(const HttpGet& request, const HttpCallbacks& callbacks) {
  if (!request.extra_ca_file.empty())
    return make_error("an extra CA file is not used on Windows: the certificate store decides");

  std::wstring url = win32::widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for pointers into url instead of copies. So url must
  // outlive parts, and the pieces have no terminator of their own: they are copied out by length
  // below.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return last_failure("invalid address " + request.url);
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return make_error("only https addresses are fetched: " + request.url);
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query is split from the path and has to be joined again: "/a" and "?b=1" become "/a?b=1".
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The proxy the system names (its automatic settings); none of the environment's.
  Internet session(::WinHttpOpen(win32::widen(request.user_agent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return last_failure("failed to start an HTTP request");
  // WinHTTP's own time-outs stay (connect 60 s, each send and receive 30 s): they bound a stalled
  // host, not a slow download that keeps moving.
  // Redirects are followed, never from https to http.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD max_redirects = 10;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);

  // This only records host and port. The network is first used by WinHttpSendRequest, so an
  // unreachable host is reported as "the request failed".
  Internet connect(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connect) return last_failure("failed to connect");
  Internet req(::WinHttpOpenRequest(connect.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!req) return last_failure("failed to start an HTTP request");
  std::wstring accept = L"Accept: " + win32::widen(request.accept);
  // A length of -1 tells WinHTTP to measure the zero-terminated header itself.
  if (!::WinHttpAddRequestHeaders(req.get(), accept.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD))
    return last_failure("failed to start an HTTP request");

  if (!::WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return last_failure("the request failed");
  // Waits for the response headers; the header queries and body reads below need this to have
  // succeeded.
  if (!::WinHttpReceiveResponse(req.get(), nullptr)) return last_failure("the request failed");

  DWORD status = 0;
  DWORD size = sizeof status;
  // The NUMBER flag makes WinHTTP write a DWORD into status instead of text.
  if (!::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return last_failure("the response has no status");
  // The final address must still be https (the policy above already refuses a step down).
  std::wstring final_url(2048, L'\0');
  DWORD url_bytes = static_cast<DWORD>(final_url.size() * sizeof(wchar_t));
  if (::WinHttpQueryOption(req.get(), WINHTTP_OPTION_URL, final_url.data(), &url_bytes)) {
    final_url.resize(url_bytes / sizeof(wchar_t));
    if (final_url.rfind(L"https://", 0) != 0) return make_error("a redirect left https: " + win32::narrow(final_url));
  }

  std::optional<std::uint64_t> content_length;
  // Read as text because the numeric query gives 32 bits, too few for a length such as 5368709120.
  // A missing or not fully numeric header leaves content_length empty, and the download goes on
  // without a known size.
  wchar_t length_text[32] = {};
  DWORD length_bytes = sizeof length_text;
  if (::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text,
                            &length_bytes, WINHTTP_NO_HEADER_INDEX)) {
    wchar_t* end = nullptr;
    unsigned long long n = std::wcstoull(length_text, &end, 10);
    if (end != length_text && *end == L'\0') content_length = n;
  }
  // Called once, before any body is read and whatever the status is, so the caller can refuse an
  // error page or an oversized body here.
  if (callbacks.on_headers && !callbacks.on_headers(static_cast<long>(status), content_length))
    return static_cast<long>(status);

  // Fewer, larger pieces for a package: each one is a copy and a wake-up of the hasher.
  std::vector<std::uint8_t> buf(512 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::WinHttpReadData(req.get(), buf.data(), static_cast<DWORD>(buf.size()), &got))
      return last_failure("reading the response failed");
    // A successful read of zero bytes marks the end of the response.
    if (got == 0) break;
    // The span points into buf, which the next read overwrites, so on_body must use or copy the
    // bytes before it returns.
    if (callbacks.on_body && !callbacks.on_body(std::span<const std::uint8_t>(buf.data(), got))) break;
  }
  return static_cast<long>(status);
}

}  // namespace tarvex::shell::updater
