// HTTPS GET for the update service, one rule set for both clients (libcurl on Linux in
// http_curl.cpp, WinHTTP on Windows in http_winhttp.cpp): https only, redirects only to https,
// no overall time-out but a stalled transfer fails (libcurl: under 1 byte/s for 60 s; WinHTTP: its
// own connect, send and receive time-outs), the proxy the system names (on Linux the environment's), the system's trust store
// (plus, on Linux, an optional extra CA for test and demo builds). Certificate checks are never off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "shell/result.hpp"

namespace tarvex::shell::updater {

struct HttpGet {
  std::string url;
  std::string accept;
  std::string user_agent;
  std::string extra_ca_file;  // empty: the system store alone
};

struct HttpCallbacks {
  // Once the response's headers are in (before any body), with its Content-Length if given.
  // Return false to stop the transfer.
  std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_headers;
  // Each piece of the body; return false to stop.
  std::function<bool(std::span<const std::uint8_t>)> on_body;
};

// The final status code, or the transfer's failure as text.
Result<long> http_get(const HttpGet& request, const HttpCallbacks& callbacks);

}  // namespace tarvex::shell::updater
