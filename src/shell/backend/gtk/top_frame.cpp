#include "shell/backend/gtk/top_frame.hpp"

#include <cstring>

namespace tarvex::shell::gtk {
namespace {

// The origin of an address as the engine serialises it in an Origin header; empty when it has none.
std::string origin_of(const char* address) {
  GUri* uri = address ? g_uri_parse(address, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!uri) return {};
  std::string out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host) {
    gchar* s = g_ascii_strdown(scheme, -1);
    gchar* h = g_ascii_strdown(host, -1);
    out = std::string(s) + "://" + (std::strchr(h, ':') ? "[" + std::string(h) + "]" : std::string(h));
    const int port = g_uri_get_port(uri);
    const bool usual = (port == 443 && out.starts_with("https:")) || (port == 80 && out.starts_with("http:"));
    if (port > 0 && !usual) out += ":" + std::to_string(port);
    g_free(s);
    g_free(h);
  }
  g_uri_unref(uri);
  return out;
}

}  // namespace

void TopFrame::on_load(WebKitLoadEvent event, const char* address) {
  // At the commit the view's address is the new document's (after any redirect).
  if (event == WEBKIT_LOAD_COMMITTED) committed_ = origin_of(address);
}

}  // namespace tarvex::shell::gtk
