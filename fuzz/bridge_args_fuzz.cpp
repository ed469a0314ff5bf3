// Calls page script can make, through the permission check and the argument decoding of every
// command, on the headless backend. Every call is answered; a caller the capability does not
// admit is refused with the ACL answer and runs no handler; nothing crashes, leaks or runs into
// undefined behaviour.
//
// Each input starts a fresh shell and makes up to eight calls in a row, so that a saved input
// replays the whole sequence that led to a finding. Calls are separated by "\n\x1e". A call:
// one byte of choices, then the command name up to the first newline, then the body. An empty
// name picks one of the granted commands by the next byte, so that each is reached without a
// dictionary. The body goes through the bridges' own decoding: raw bytes when the choices say
// so, an empty object when empty, else the bounded JSON parser (a body it refuses is refused by
// the bridge and never reaches the shell).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/grant_table.hpp"
#include "manifest/capability.hpp"
#include "shell/impl/bounded_json.hpp"
#include "shell/services/dialog/dialog.hpp"
#include "shell/services/notification/notification.hpp"
#include "shell/services/opener/opener.hpp"
#include "shell/services/process/process.hpp"
#include "shell/services/updater/updater.hpp"
#include "support/headless_app.hpp"
#include "tarvex/settings.hpp"

namespace {

using tarvex::shell::CommandRegistry;
using tarvex::shell::InvokeRequest;
using tarvex::shell::InvokeResponse;
using tarvex::shell::json;

constexpr std::string_view kSeparator = "\n\x1e";
constexpr std::size_t kMostCalls = 8;
constexpr const char* kLocal = "tarvex://localhost";

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "==bridge_args_fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Which handlers ran: registered last, it wraps every command the shell and the services
// registered, and stands in for the program's host-command handler.
struct Witness : tarvex::shell::Service {
  std::mutex mu;
  std::vector<std::string> ran;

  std::string_view name() const override { return "fuzz-witness"; }
  tarvex::shell::Status start(const tarvex::shell::AppHandle&) override { return tarvex::shell::ok_status(); }
  void register_commands(CommandRegistry& registry) override {
    const auto all = registry.all();
    for (const auto& [id, handler] : all) {
      registry.add(id, [this, id, handler](tarvex::shell::Invoke& call) {
        saw(id);
        handler(call);
      });
    }
  }
  void saw(const std::string& id) {
    std::lock_guard lock(mu);
    ran.push_back(id);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(ran, {});
  }
};

// An update endpoint on loopback that answers nothing: the port is held, never listened on,
// so every connection is refused at once and no other process can take the port meanwhile.
std::string silent_endpoint() {
  static int fd = -1;
  static std::string url;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      finding("no loopback port for the update endpoint");
    url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/downloads/latest.json";
  }
  return url;
}

struct Origins {
  std::string names[8];
  bool admitted[8];  // by the capability's origin rules, window aside
};

const Origins& origins() {
  static const Origins o = [] {
    std::string domain = tarvex::settings::kProductDomain, port;
    if (auto colon = domain.find(':'); colon != std::string::npos) {
      port = domain.substr(colon);
      domain.resize(colon);
    }
    const std::string dashboard = tarvex::settings::kDashboardHost;
    return Origins{{"https://" + dashboard, kLocal, "https://evil.example", "", "null", "https://cams." + domain + port,
                    "http://" + dashboard, "https://" + domain + port},
                   {true, true, false, false, false, true, false, false}};
  }();
  return o;
}

const std::vector<std::string>& granted() {
  static const std::vector<std::string> ids = tarvex::test::granted_commands().ids;
  return ids;
}

bool is_granted(const std::string& name) {
  static const std::set<std::string> set(granted().begin(), granted().end());
  return set.count(name) > 0;
}

struct Call {
  InvokeRequest request;
  bool admitted = false;  // what the capability promises: this caller may run this command
};

// One call's bytes as the bridge would hand it to the shell; none when the bridge refuses it.
std::optional<Call> decode(std::string_view in) {
  if (in.empty()) return std::nullopt;
  const std::uint8_t choices = static_cast<std::uint8_t>(in[0]);
  in.remove_prefix(1);
  const auto nl = in.find('\n');
  std::string name(in.substr(0, nl));
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  if (name.empty()) {
    if (body.empty()) return std::nullopt;
    name = granted()[static_cast<std::uint8_t>(body[0]) % granted().size()];
    body.remove_prefix(1);
  }
  if (body.size() > tarvex::shell::kMaxBridgeBody) return std::nullopt;
  Call c;
  InvokeRequest& r = c.request;
  r.command = name;
  if (choices & 16) {
    r.payload = std::vector<std::uint8_t>(body.begin(), body.end());
  } else if (body.empty()) {
    r.payload = json::object();
  } else {
    auto args = tarvex::shell::parse_bounded_json(body);
    if (!args) return std::nullopt;
    r.payload = std::move(args).value();
  }
  const unsigned which = choices & 7;
  r.origin = origins().names[which];
  r.local = r.origin == kLocal;
  const bool main = !(choices & 8);
  r.window_label = r.webview_label = main ? "main" : "other";
  r.top_frame = !(choices & 32);
  const bool host = !name.starts_with("plugin:");
  c.admitted = main && origins().admitted[which] && (is_granted(name) || (host && r.local && r.top_frame));
  return c;
}

void check(const Call& c, const InvokeResponse& answer, const std::vector<std::string>& ran) {
  const std::string& name = c.request.command;
  const std::string refusal = "Command " + name + " not allowed by ACL";
  const std::string who = name + " from \"" + c.request.origin + "\" in " + c.request.window_label;
  if (!c.admitted) {
    if (answer.ok) finding("a caller the capability does not admit was answered ok: " + who);
    if (answer.error != refusal) finding("refused otherwise than by the ACL (" + answer.error + "): " + who);
    if (!ran.empty()) finding("a refused call ran the handler of " + ran.front() + ": " + who);
    return;
  }
  if (!answer.ok && answer.error == refusal) finding("an admitted call was refused: " + who);
  const bool reached = !ran.empty() && ran.front() == name;
  if (!reached && answer.error != "Command " + name + " not found")
    finding("an admitted call ran no handler and was not unknown either: " + who);
}

std::vector<std::string_view> split(std::string_view in) {
  std::vector<std::string_view> out;
  while (out.size() < kMostCalls) {
    const auto at = in.find(kSeparator);
    out.push_back(in.substr(0, at));
    if (at == std::string_view::npos) break;
    in.remove_prefix(at + kSeparator.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Call> calls;
  for (auto part : split({reinterpret_cast<const char*>(data), size})) {
    auto c = decode(part);
    if (!c) continue;
    // An admitted restart ends the process by design; a refused one must never get there.
    if (c->admitted && c->request.command == "plugin:process|restart") continue;
    calls.push_back(std::move(*c));
  }
  if (calls.empty()) return 0;

  auto witness = std::make_shared<Witness>();
  tarvex::shell::Builder builder;
  builder.service(std::make_shared<tarvex::shell::NotificationService>())
      .service(std::make_shared<tarvex::shell::ProcessService>())
      .service(std::make_shared<tarvex::shell::OpenerService>())
      .service(std::make_shared<tarvex::shell::DialogService>())
      .service(std::make_shared<tarvex::shell::UpdaterService>())
      .service(witness)
      .invoke_handler([witness](tarvex::shell::Invoke& call) {
        witness->saw(call.command());
        return false;
      });
  auto config = tarvex::testkit::test_config();
  config.security.capabilities.push_back(tarvex::manifest::dashboard_access());
  config.plugins["updater"] = {{"endpoints", {silent_endpoint()}}, {"pubkey", tarvex::settings::kUpdatePubkey}};
  auto app = tarvex::testkit::start_headless(builder, std::move(config), nullptr, [](auto& backend) {
    backend.set_restart_hook([] { finding("the process was restarted"); });
  });
  if (!app) finding("the shell did not start");
  witness->take();

  for (auto& c : calls) {
    const Call copy{c.request, c.admitted};
    auto answer = app->backend().invoke(std::move(c.request), std::chrono::seconds(20));
    // Every call gets an answer, as a page's promise must settle.
    if (!answer) finding("no answer to " + copy.request.command);
    check(copy, *answer, witness->take());
    // A page may close the window or end the loop: the calls after that have no page.
    if (app->wait_exit(std::chrono::milliseconds(0)) || !app->backend().window("main")) break;
  }
  return 0;
}
