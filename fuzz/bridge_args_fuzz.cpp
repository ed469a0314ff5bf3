// Any call page script can make: a command name and a body, through the permission check and
// the argument decoding of every command, on the headless backend. Every call is answered, and
// nothing crashes, leaks or runs into undefined behaviour.
//
// Input: one byte of choices, then the command name up to the first newline, then the body.
// An empty name picks one of the granted commands by the next byte, so that each is reached
// without a dictionary. The body is JSON, or raw bytes when the choices say so.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/capability.hpp"
#include "shell/bridge/permissions.hpp"
#include "shell/services/dialog/dialog.hpp"
#include "shell/services/notification/notification.hpp"
#include "shell/services/opener/opener.hpp"
#include "shell/services/process/process.hpp"
#include "shell/services/updater/updater.hpp"
#include "support/headless_app.hpp"
#include "tarvex/settings.hpp"

namespace {

using tarvex::shell::InvokeRequest;
using tarvex::shell::json;

struct Harness {
  tarvex::shell::Builder builder;
  std::unique_ptr<tarvex::testkit::HeadlessApp> app;
  std::vector<std::string> granted;
  std::size_t calls = 0;

  Harness() {
    auto cap = tarvex::manifest::dashboard_access();
    granted = tarvex::shell::permissions::resolve_all(cap.permissions).value();
    start();
  }

  void start() {
    app.reset();
    builder = tarvex::shell::Builder();
    builder.service(std::make_shared<tarvex::shell::NotificationService>())
        .service(std::make_shared<tarvex::shell::ProcessService>())
        .service(std::make_shared<tarvex::shell::OpenerService>())
        .service(std::make_shared<tarvex::shell::DialogService>())
        .service(std::make_shared<tarvex::shell::UpdaterService>());
    auto config = tarvex::testkit::test_config();
    config.security.capabilities.push_back(tarvex::manifest::dashboard_access());
    app = tarvex::testkit::start_headless(builder, std::move(config));
    if (!app) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: the shell's worker threads outlive the fuzzer's exit, as they outlive the
  // program's (which ends with _Exit).
  static Harness& h = *new Harness;
  if (size < 1) return 0;
  const std::uint8_t choices = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nl = rest.find('\n');
  std::string name(rest.substr(0, nl));
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (name.empty()) {
    if (body.empty()) return 0;
    name = h.granted[static_cast<std::uint8_t>(body[0]) % h.granted.size()];
    body.remove_prefix(1);
  }
  // A restart ends the process by design; it takes no arguments to decode.
  if (name == "plugin:process|restart") return 0;

  InvokeRequest r;
  r.command = name;
  if (choices & 4) {
    r.payload = std::vector<std::uint8_t>(body.begin(), body.end());
  } else {
    json args = json::parse(body, nullptr, false);
    if (args.is_discarded()) return 0;
    r.payload = std::move(args);
  }
  static const char* const origins[] = {"dashboard", "tarvex://localhost", "https://evil.example", ""};
  std::string origin = origins[choices & 3];
  if (origin == "dashboard") origin = std::string("https://") + tarvex::settings::kDashboardHost;
  r.origin = origin;
  r.local = origin == "tarvex://localhost";
  r.window_label = r.webview_label = (choices & 8) ? "other" : "main";

  auto answer = h.app->backend().invoke(std::move(r), std::chrono::seconds(20));
  // Every call gets an answer, as a page's promise must settle.
  if (!answer) __builtin_trap();
  // A page may close the window or end the loop; the next input starts on a fresh shell, as
  // does every ten thousandth so that what the calls made does not pile up.
  if (h.app->wait_exit(std::chrono::milliseconds(0)) || !h.app->backend().window("main") || ++h.calls % 10000 == 0)
    h.start();
  return 0;
}
