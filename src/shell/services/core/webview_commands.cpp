// plugin:webview: each window carries one web view of the same label, filling its content area.
#include "shell/impl/core.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell::commands {

void register_webview_commands(CommandRegistry& r) {
  r.add("plugin:webview|get_all_webviews", sync([](Invoke& i) -> Result<json> {
          json out = json::array();
          for (const auto& w : i.app_handle().windows())
            out.push_back({{"label", w.label()}, {"windowLabel", w.label()}});
          return out;
        }));
  // Relative to the window's content area, which the web view fills.
  r.add("plugin:webview|webview_position", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          TARVEX_TRY(snap, window.snapshot());
          (void)snap;
          return json{{"x", 0}, {"y", 0}};
        }));
  r.add("plugin:webview|webview_size", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          TARVEX_TRY(snap, window.snapshot());
          return json{{"width", snap.inner_width}, {"height", snap.inner_height}};
        }));
  r.add("plugin:webview|internal_toggle_devtools", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(window, target_window(i));
          auto core = i.app_handle().core();
          std::string label = window.label();
          return done(core->on_loop([&] { return core->backend->webview_toggle_devtools(label); }));
        }));
}

}  // namespace tarvex::shell::commands
