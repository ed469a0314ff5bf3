// The extra certificate authority of demo and test builds (TARVEX_EXTRA_CA_FILE). The engine
// has no setting for a trust store of its own, only a per-host allowance of one certificate:
// a certificate is allowed only after it verified against that authority for its host. The
// start pages' hosts are checked by a handshake of our own at start, in parallel with the rest
// of the start, so that their first load needs no failed handshake and reload; any other host
// (and a start page whose check did not finish) goes through the engine's TLS error instead.
#include <thread>

#include "shell/backend/gtk/gtk_internal.hpp"
#include "shell/log.hpp"
#include "tarvex/settings.hpp"

namespace tarvex::shell::gtk {

namespace {

// A start page's load waits at most this long for the check of its host.
constexpr guint kPreflightWaitMs = 1500;
constexpr guint kPreflightSocketTimeoutS = 2;

GTlsDatabase* extra_ca_database(std::string* why) {
  GError* err = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(settings::kExtraCaFile, &err);
  if (!db && why) *why = err ? err->message : "unreadable";
  g_clear_error(&err);
  return db;
}

// A handshake with the host under the extra authority alone; the peer's certificate when it
// verified, else null. Runs on a thread of its own.
GTlsCertificate* fetch_verified_certificate(const std::string& host, int port) {
  GTlsDatabase* db = extra_ca_database(nullptr);
  if (!db) return nullptr;
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, kPreflightSocketTimeoutS);
  GError* err = nullptr;
  GTlsCertificate* out = nullptr;
  GSocketConnection* conn = g_socket_client_connect_to_host(client, host.c_str(), static_cast<guint16>(port), nullptr,
                                                            &err);
  if (conn) {
    GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port));
    // The database given at construction: a connection made without one first loads the
    // system's whole trust store (megabytes that would stay in this thread's heap).
    auto* tls = static_cast<GIOStream*>(g_initable_new(
        g_tls_backend_get_client_connection_type(g_tls_backend_get_default()), nullptr, &err, "base-io-stream", conn,
        "server-identity", identity, "database", db, nullptr));
    g_object_unref(identity);
    if (tls) {
      if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &err)) {
        GTlsCertificate* peer = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls));
        // Checked again the same way as a certificate the engine reports.
        if (peer && verified_by_extra_ca(peer, host, port)) out = G_TLS_CERTIFICATE(g_object_ref(peer));
      }
      g_clear_error(&err);
      g_io_stream_close(tls, nullptr, nullptr);
      g_object_unref(tls);
    }
    g_clear_error(&err);
    g_object_unref(conn);
  }
  g_clear_error(&err);
  g_object_unref(client);
  g_object_unref(db);
  return out;
}

struct HostPort {
  std::string host;
  int port = 0;
};

std::optional<HostPort> https_host_of(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  std::optional<HostPort> out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host && g_ascii_strcasecmp(scheme, "https") == 0) {
    int port = g_uri_get_port(uri);
    out = HostPort{host, port > 0 ? port : 443};
  }
  g_uri_unref(uri);
  return out;
}

}  // namespace

bool verified_by_extra_ca(GTlsCertificate* cert, const std::string& host, int port) {
  std::string why;
  GTlsDatabase* db = extra_ca_database(&why);
  if (!db) {
    log_warn(kLogTarget, fill("extra certificate authority {} unusable: {}", {settings::kExtraCaFile, why}));
    return false;
  }
  GError* err = nullptr;
  GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port > 0 ? port : 443));
  GTlsCertificateFlags flags = g_tls_database_verify_chain(db, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                                           identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &err);
  g_object_unref(identity);
  g_object_unref(db);
  const bool ok = !err && flags == 0;
  g_clear_error(&err);
  return ok;
}

void GtkBackend::start_tls_preflight() {
  if (!*settings::kExtraCaFile) return;
  // Settled on this thread first: the check's first connection loads GIO's proxy module, which
  // opens GSettings, while the toolkit's start opens GSettings here (GDK's Wayland backend does),
  // and the two first-time initialisations then wait on each other for good.
  (void)g_proxy_resolver_get_default();
  for (const WindowConfig& w : host_->config().windows) {
    auto hp = https_host_of(w.url);
    if (!hp) continue;
    const std::string key = hp->host + ":" + std::to_string(hp->port);
    if (!preflight_pending_.insert(key).second) continue;
    std::thread([queue = queue_, this, key, hp = *hp] {
      GTlsCertificate* cert = fetch_verified_certificate(hp.host, hp.port);
      // The backend outlives its loop's queue drains; after the loop the post is dropped.
      queue->post([this, key, host = hp.host, cert] {
        if (cert) {
          webkit_web_context_allow_tls_certificate_for_host(context_, cert, host.c_str());
          g_object_unref(cert);
        }
        preflight_pending_.erase(key);
        release_held_loads(false);
      });
    }).detach();
  }
  if (!preflight_pending_.empty()) {
    g_timeout_add(kPreflightWaitMs, [](gpointer self) -> gboolean {
      static_cast<GtkBackend*>(self)->release_held_loads(true);
      return G_SOURCE_REMOVE;
    }, this);
  }
}

bool GtkBackend::hold_load(const std::string& label, const std::string& url) {
  if (preflight_pending_.empty()) return false;
  auto hp = https_host_of(url);
  if (!hp || !preflight_pending_.count(hp->host + ":" + std::to_string(hp->port))) return false;
  held_loads_.emplace_back(label, url);
  return true;
}

void GtkBackend::release_held_loads(bool all) {
  if (all) preflight_pending_.clear();
  std::vector<std::pair<std::string, std::string>> keep;
  for (auto& [label, url] : held_loads_) {
    auto hp = https_host_of(url);
    if (hp && preflight_pending_.count(hp->host + ":" + std::to_string(hp->port))) {
      keep.emplace_back(label, url);
      continue;
    }
    // A window destroyed or sent elsewhere meanwhile has no held load any more.
    if (GtkWin* w = find(label)) webkit_web_view_load_uri(w->view, url.c_str());
  }
  held_loads_ = std::move(keep);
}

}  // namespace tarvex::shell::gtk
