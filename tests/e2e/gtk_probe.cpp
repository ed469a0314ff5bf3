// The shell on the desktop backend with the program's manifest and a recording host-command
// handler, for end-to-end tests of the backend itself (bridge transport, schemes, window).
//
// Environment: TARVEX_PROBE_RECORD (file; one JSON line per host command that arrived),
// TARVEX_PROBE_URL (start address instead of the dashboard), TARVEX_PROBE_LOCAL_PAGE (a file
// served as the local content instead of the fallback page), TARVEX_PROBE_WEBRTC (set: the
// window's web view has the engine's enable-webrtc setting on; recorded as {"webrtc": <read back>}).
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/manifest.hpp"
#include "shell/builder.hpp"
#include "shell/backend/gtk/gtk_backend.hpp"
#include "shell/fatal.hpp"

using namespace tarvex;

namespace {

WebKitWebView* find_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The program leaves enable-webrtc off; this turns it on to see what the engine then offers.
bool enable_webrtc() {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* t = tops; t && !view; t = t->next) view = find_view(GTK_WIDGET(t->data));
  g_list_free(tops);
  if (!view) return false;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  // A load already under way made its page with the old setting.
  if (webkit_web_view_get_uri(view)) webkit_web_view_reload(view);
  return webkit_settings_get_enable_webrtc(settings);
}

}  // namespace

int main() {
  auto m = manifest::build_app_manifest();
  shell::AppConfig config = m.config;
  if (const char* url = std::getenv("TARVEX_PROBE_URL")) config.windows.at(0).url = url;
  static std::vector<std::uint8_t> local_page;
  if (const char* page = std::getenv("TARVEX_PROBE_LOCAL_PAGE")) {
    std::ifstream in(page, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    local_page.resize(size);
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, local_page.data())) {
      shell::fail_fast("cannot compress the local page");
    }
    local_page.resize(size);
    config.assets = {shell::EmbeddedAsset{"/index.html", "text/html", local_page}};
  }
  const char* record_path = std::getenv("TARVEX_PROBE_RECORD");
  auto mu = std::make_shared<std::mutex>();
  auto record = [record_path, mu](const nlohmann::json& line) {
    if (!record_path) return;
    std::lock_guard lock(*mu);
    std::ofstream(record_path, std::ios::app) << line.dump() << "\n";
  };

  shell::Builder builder;
  builder.invoke_handler([record](shell::Invoke& call) {
    const auto& r = call.request();
    nlohmann::json payload = call.has_bytes() ? nlohmann::json(call.bytes().size()) : call.args();
    record({{"command", r.command}, {"origin", r.origin}, {"window", r.window_label}, {"local", r.local},
            {"bytes", call.has_bytes()}, {"payload", payload}});
    if (r.command == "echo") {
      call.resolve(payload);
      return true;
    }
    if (r.command == "fail") {
      call.reject("failed on purpose");
      return true;
    }
    if (r.command == "later") {  // answered from another thread
      call.app_handle().spawn([call]() mutable { call.resolve("late answer"); });
      return true;
    }
    return false;
  });
  builder.on_window_event([record](const shell::Window& w, shell::WindowEvent& e) {
    if (e.kind() == shell::WindowEventKind::CloseRequested) {
      e.prevent_close();
      (void)w.hide();
      record({{"event", "close-requested"}, {"window", w.label()}});
    }
  });
  builder.setup([record](const shell::AppHandle& app) -> shell::Status {
    if (std::getenv("TARVEX_PROBE_WEBRTC")) record({{"webrtc", enable_webrtc()}});
    if (auto w = app.get_window("main")) return w->show();
    return {};
  });
  auto built = builder.build(config, shell::gtk::make_gtk_backend());
  if (!built) shell::fail_fast("probe could not start: " + built.error().message);
  return built.value().run_return();
}
