// The program's tray and host commands on the desktop backend, with a local page of the
// test's own in place of the fallback page: the page calls set_status as local content.
// The window starts on tarvex://localhost/, so the call comes from the local origin and
// passes the program's real capability.
#include <brotli/encode.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "manifest/manifest.hpp"
#include "shell/builder.hpp"
#include "shell/services/opener/opener.hpp"
#include "shell/services/window_state/window_state.hpp"
#include "tray/host_commands.hpp"
#include "tray/tray.hpp"

using namespace tarvex;

namespace {

constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Local status</title></head><body>
<script>
addEventListener('load', () => {
  window.tarvexDesktop.core.invoke('set_status', {text: 'Online'})
    .then(() => { document.title = 'status set'; }, (e) => { document.title = 'refused: ' + e; });
});
</script></body></html>
)html";

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace

int main() {
  static const std::vector<std::uint8_t> page = brotli(kPage);
  shell::AppConfig config = manifest::build_app_manifest().config;
  config.assets = {shell::EmbeddedAsset{"/index.html", "text/html", page}};
  config.windows.at(0).url = "tarvex://localhost/status";

  shell::Builder builder;
  builder.service(std::make_shared<shell::WindowStateService>(shell::WindowStateSettings{}))
      .service(std::make_shared<shell::OpenerService>())
      .invoke_handler(tray::dispatch_host_command)
      .setup([](const shell::AppHandle& app) { return tray::build_tray(app); });
  auto shell = builder.build(std::move(config));
  if (!shell) {
    std::fprintf(stderr, "could not start: %s\n", shell.error().message.c_str());
    return 2;
  }
  shell.value().run();
}
