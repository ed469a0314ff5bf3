/*
 * Runs one blocking HTTPS GET through libcurl and passes the response to the caller's callbacks.
 * http_get sets up a fresh handle, and curl_easy_perform calls on_write for the body pieces; a
 * Transfer on http_get's stack carries the state between them. announce_headers reports status and
 * length once, before the first piece or, for an empty body, after the transfer. A callback that
 * returns false ends the request with the status code as its result, not with an error.
 */
#include "shell/services/updater/http.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <curl/curl.h>

namespace tarvex::shell::updater {
namespace {

constexpr long kStallBytes = 1;     // per second, averaged over
constexpr long kStallSeconds = 60;  // this window

void global_init() {
  // Requests may start on several threads; call_once makes the others wait until the one
  // initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("failed to read the CA file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// CURLOPT_CAINFO names one bundle only, so the system bundle and the extra CA go in one blob.
Result<std::string> trust_bundle(const std::string& extra_ca_file) {
  auto extra = read_file(extra_ca_file);
  if (!extra) return extra.error();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string system_path = info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
  auto system = read_file(system_path);
  // An unreadable system bundle is no error: the transfer then trusts the extra CA alone.
  std::string bundle = system ? std::move(system).value() : std::string();
  // Keeps the last line of the first file and the first line of the second apart when the first
  // has no final newline.
  bundle += "\n";
  bundle += extra.value();
  return bundle;
}

struct Transfer {
  const HttpCallbacks* callbacks;
  CURL* easy;
  bool headers_done = false;
  bool stopped = false;
};

bool announce_headers(Transfer& t) {
  if (t.headers_done) return true;
  t.headers_done = true;
  if (!t.callbacks->on_headers) return true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> content_length;
  // libcurl gives -1 when the length is unknown, which becomes an empty optional; a real 0 is
  // passed on as 0.
  if (length >= 0) content_length = static_cast<std::uint64_t>(length);
  if (!t.callbacks->on_headers(status, content_length)) t.stopped = true;
  return !t.stopped;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Returning fewer bytes than were delivered makes libcurl abort the transfer.
  if (!announce_headers(t)) return 0;
  if (t.callbacks->on_body &&
      !t.callbacks->on_body(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

Result<long> http_get(const HttpGet& request, const HttpCallbacks& callbacks) {
  global_init();
  std::string bundle;
  if (!request.extra_ca_file.empty()) {
    auto b = trust_bundle(request.extra_ca_file);
    if (!b) return b.error();
    bundle = std::move(b).value();
  }

  struct EasyCloser {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct ListCloser {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
  if (!easy) return make_error("failed to start an HTTP request");
  CURL* c = easy.get();

  std::string accept = "Accept: " + request.accept;
  // libcurl keeps a pointer to this list, not a copy, so it has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, ListCloser> headers(curl_slist_append(nullptr, accept.c_str()));
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer transfer{&callbacks, c};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // Redirects have their own protocol list; the setting above covers the first address.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for time-outs, which would not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host asked for.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // No overall time-out (a large package may be slow), but a transfer that stops moving fails,
  // or a stalled host would hold a worker thread for the rest of the run. The speed check does
  // not cover the TLS handshake: the connect bound does.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Fewer, larger pieces for a package: each one is a copy and a wake-up of the hasher.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_blob blob{};
  if (!bundle.empty()) {
    blob.data = bundle.data();
    blob.len = bundle.size();
    // libcurl reads the bundle in place, so the string must stay unchanged until curl_easy_perform
    // returns.
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because a stop asked for by a callback comes back from libcurl as a write
  // error.
  if (transfer.stopped) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    return make_error(text);
  }
  // Without a body on_write has not run, so the headers are announced here; after a body this
  // returns true at once.
  if (!announce_headers(transfer)) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace tarvex::shell::updater
