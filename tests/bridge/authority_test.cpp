// The permission check, case by case: command, calling window, calling page.
#include <gtest/gtest.h>

#include <string>

#include "bridge/grant_table.hpp"
#include "manifest/capability.hpp"
#include "shell/bridge/authority.hpp"
#include "tarvex/settings.hpp"

namespace {

using tarvex::shell::Authority;
using tarvex::shell::Capability;
using tarvex::shell::InvokeRequest;
using tarvex::shell::SecurityConfig;

// Builds requests from table rows and asks an Authority whether each may run, comparing the
// verdict with the row's own. A row passes through request_for, which turns it into an
// InvokeRequest, and is_host_command, which supplies the flag that allowed takes beside the
// request. The first two tests run against the capability the program declares; the last two build
// capabilities by hand, so that a single rule decides each row. For a "plugin:" command one
// capability has to match window, page and permission together, while a host command depends on
// the window and on local content.
constexpr const char* kLocal = "tarvex://localhost";

struct Case {
  const char* what;
  std::string command;
  std::string window;
  std::string origin;  // kLocal: the program's local content
  bool allowed;
  bool top_frame = true;  // the caller is (of the origin of) the window's top frame
};

InvokeRequest request_for(const Case& c) {
  InvokeRequest r;
  r.command = c.command;
  r.window_label = c.window;
  r.webview_label = c.window;
  r.origin = c.origin;
  r.local = c.origin == kLocal;
  r.top_frame = c.top_frame;
  return r;
}

// The prefix alone decides: "plugin:window|hide" is a plugin command, "version" is a host command.
// Rows need no column for it, but a host command whose name began with "plugin:" would be checked
// under the wrong rule.
bool is_host_command(const std::string& command) { return !command.starts_with("plugin:"); }

void run_table(const Authority& authority, const std::vector<Case>& cases) {
  // EXPECT_EQ does not stop the loop, so one run reports every row that disagrees. Several rows
  // share the same description, which is why the message adds command, origin and window.
  for (const auto& c : cases)
    EXPECT_EQ(authority.allowed(request_for(c), is_host_command(c.command)), c.allowed)
        << c.what << ": " << c.command << " from " << c.origin << " in " << c.window;
}

// Holds the declared capability and nothing else, so whatever the tests see admitted comes from
// that one declaration.
SecurityConfig dashboard_security() {
  SecurityConfig s;
  s.capabilities.push_back(tarvex::manifest::dashboard_access());
  return s;
}

// Host and port of a "host[:port]" setting.
std::pair<std::string, std::string> split(const std::string& host_port) {
  auto colon = host_port.find(':');
  // Without this branch substr would be called with npos and throw std::out_of_range for a setting
  // that has no port.
  if (colon == std::string::npos) return {host_port, ""};
  // The colon stays with the port: "cams.test:8443" gives "cams.test" and ":8443". Callers can
  // append the second part unconditionally, because it is empty when there is no port.
  return {host_port.substr(0, colon), host_port.substr(colon)};
}

TEST(Authority, DashboardCapability) {
  const std::string dashboard = std::string("https://") + tarvex::settings::kDashboardHost;
  const auto [domain, domain_port] = split(tarvex::settings::kProductDomain);
  const std::string sub = "https://cams." + domain + domain_port;
  const std::string deep = "https://a.b." + domain + domain_port;
  Authority authority(dashboard_security());
  run_table(authority, {
      {"granted change", "plugin:window|set_title", "main", dashboard, true},
      {"granted getter", "plugin:window|inner_size", "main", dashboard, true},
      {"granted attention", "plugin:window|request_user_attention", "main", dashboard, true},
      {"drag-region toggle", "plugin:window|internal_toggle_maximize", "main", dashboard, true},
      {"notifications", "plugin:notification|notify", "main", dashboard, true},
      {"message box", "plugin:dialog|message", "main", dashboard, true},
      {"links", "plugin:opener|open_url", "main", dashboard, true},
      {"restart", "plugin:process|restart", "main", dashboard, true},
      {"updates", "plugin:updater|download_and_install", "main", dashboard, true},
      {"tray tooltip", "plugin:tray|set_tooltip", "main", dashboard, true},
      {"shell version", "plugin:app|shell_version", "main", dashboard, true},
      {"resize", "plugin:window|set_size", "main", dashboard, false},
      {"close", "plugin:window|close", "main", dashboard, false},
      {"hide", "plugin:window|hide", "main", dashboard, false},
      {"log", "plugin:log|log", "main", dashboard, false},
      {"window state", "plugin:window-state|save_window_state", "main", dashboard, false},
      {"file dialog", "plugin:dialog|open", "main", dashboard, false},
      {"file dialog", "plugin:dialog|save", "main", dashboard, false},
      {"unknown", "plugin:window|nothing", "main", dashboard, false},
      {"subdomain", "plugin:window|set_title", "main", sub, true},
      {"deeper subdomain", "plugin:window|set_title", "main", deep, true},
      {"bare product domain", "plugin:window|set_title", "main", "https://" + domain + domain_port, false},
      {"plain http", "plugin:window|set_title", "main", std::string("http://") + tarvex::settings::kDashboardHost, false},
      {"plain http subdomain", "plugin:window|set_title", "main", "http://cams." + domain + domain_port, false},
      {"look-alike", "plugin:window|set_title", "main", "https://cams" + domain + domain_port, false},
      {"look-alike suffix", "plugin:window|set_title", "main", "https://cams." + domain + ".attacker.test", false},
      {"other window", "plugin:window|set_title", "settings", dashboard, false},
      {"other window, local", "plugin:window|set_title", "settings", kLocal, false},
      {"no origin", "plugin:window|set_title", "main", "", false},
      {"opaque origin", "plugin:window|set_title", "main", "null", false},
      {"local granted", "plugin:window|set_title", "main", kLocal, true},
      {"local refused", "plugin:window|set_size", "main", kLocal, false},
      {"local log", "plugin:log|log", "main", kLocal, false},
      {"host command, local", "set_status", "main", kLocal, true},
      {"host command, local", "attention", "main", kLocal, true},
      {"host command, local", "version", "main", kLocal, true},
      {"host command, local", "install_update", "main", kLocal, true},
      {"host command, local, other window", "version", "settings", kLocal, false},
      {"host command, dashboard", "version", "main", dashboard, false},
      // The fallback page framed by a remote page is local content, but not the window's top frame.
      {"host command, local content framed by a remote page", "version", "main", kLocal, false, false},
      {"host command, local content framed by a remote page", "set_status", "main", kLocal, false, false},
  });
}

// Every command of the promised table, not of the shell's own permission sets.
TEST(Authority, EveryGrantedCommandInAllThreeContexts) {
  Authority authority(dashboard_security());
  const auto [domain, domain_port] = split(tarvex::settings::kProductDomain);
  // Takes the list by value, so it outlives the temporary that granted_commands returns.
  const auto commands = tarvex::test::granted_commands().ids;
  for (const auto& command : commands) {
    // Local content, the dashboard and a subdomain must each carry the whole grant. With 124
    // commands, three origins and two windows this makes 744 checks, and a permission tied to just
    // one kind of page would show up here.
    for (std::string origin : {std::string(kLocal), std::string("https://") + tarvex::settings::kDashboardHost,
                               "https://x." + domain + domain_port}) {
      // The flag is a plain false because each id in the table starts with "plugin:". The verdict
      // inside the braces is ignored by request_for; the EXPECT macro carries the expectation.
      EXPECT_TRUE(authority.allowed(request_for({"grant", command, "main", origin, true}), false)) << command << origin;
      EXPECT_FALSE(authority.allowed(request_for({"grant", command, "other", origin, false}), false)) << command;
    }
  }
  // An empty or shortened table would let the loop pass while checking little or nothing, so the
  // size is pinned too.
  EXPECT_EQ(commands.size(), 124u);
}

// The URL matcher on fixed hosts, independent of the build's settings.
TEST(Authority, RemotePatterns) {
  Capability cap;
  cap.identifier = "t";
  cap.windows = {"main"};
  // With local content off, the remote patterns are the only way in, and each admitted row is owed
  // to one of them.
  cap.local = false;
  // A host pattern, a subdomain wildcard and a pattern with its own port. The port belongs to its
  // pattern: 8443 is accepted on dev.test but refused on the app host, and dev.test without a port
  // is refused because that means 443.
  cap.remote_urls = {"https://app.tarvex.example/*", "https://*.tarvex.example/*", "https://dev.test:8443/*"};
  cap.permissions = {"core:window:allow-set-title"};
  SecurityConfig s;
  s.capabilities = {cap};
  Authority authority(s);
  const std::string cmd = "plugin:window|set_title";
  // An explicit :443 equals no port for https, and a path after the host is ignored. Other
  // spellings are refused, not normalised: upper case, a trailing dot, an empty port, a percent
  // escape or user info. The wildcard needs at least one non-empty label before the domain, so
  // "a.b." passes while the bare domain and "a.." do not.
  run_table(authority, {
      {"exact host", cmd, "main", "https://app.tarvex.example", true},
      {"explicit default port", cmd, "main", "https://app.tarvex.example:443", true},
      {"other port", cmd, "main", "https://app.tarvex.example:8443", false},
      {"subdomain", cmd, "main", "https://cams.tarvex.example", true},
      {"two labels", cmd, "main", "https://a.b.tarvex.example", true},
      {"with a path", cmd, "main", "https://a.tarvex.example/x/y", true},
      {"bare domain", cmd, "main", "https://tarvex.example", false},
      {"http", cmd, "main", "http://app.tarvex.example", false},
      {"http on 443", cmd, "main", "http://app.tarvex.example:443", false},
      {"wss", cmd, "main", "wss://app.tarvex.example", false},
      {"look-alike prefix", cmd, "main", "https://eviltarvex.example", false},
      {"look-alike suffix", cmd, "main", "https://app.tarvex.example.evil.test", false},
      {"user info", cmd, "main", "https://app.tarvex.example@evil.test", false},
      {"user info before host", cmd, "main", "https://evil.test@app.tarvex.example", false},
      {"user and password", cmd, "main", "https://u:p@app.tarvex.example", false},
      {"trailing dot", cmd, "main", "https://app.tarvex.example.", false},
      {"trailing dot subdomain", cmd, "main", "https://x.tarvex.example.", false},
      {"empty label", cmd, "main", "https://.tarvex.example", false},
      {"empty inner label", cmd, "main", "https://a..tarvex.example", false},
      {"IPv4", cmd, "main", "https://127.0.0.1", false},
      {"IPv4 under domain", cmd, "main", "https://tarvex.example.127.0.0.1", false},
      {"hex IPv4", cmd, "main", "https://0x7f000001", false},
      {"IPv6", cmd, "main", "https://[::1]", false},
      {"upper case", cmd, "main", "https://APP.tarvex.example", false},
      {"scheme upper case", cmd, "main", "HTTPS://app.tarvex.example", false},
      {"percent", cmd, "main", "https://app%2etarvex.example", false},
      {"empty port", cmd, "main", "https://app.tarvex.example:", false},
      {"bad port", cmd, "main", "https://app.tarvex.example:99999", false},
      {"signed port", cmd, "main", "https://app.tarvex.example:+443", false},
      {"port pattern", cmd, "main", "https://dev.test:8443", true},
      {"port pattern, default port", cmd, "main", "https://dev.test", false},
      {"no scheme", cmd, "main", "app.tarvex.example", false},
      {"local content", cmd, "main", kLocal, false},  // this capability admits no local content
      {"other command", "plugin:window|show", "main", "https://app.tarvex.example", false},
  });
}

// Two capabilities that each fit half of a request must not add up to a grant. The rows cross
// their windows, origins and permissions to show that a single capability has to satisfy all
// three.
TEST(Authority, WindowPatternsAndSeveralCapabilities) {
  Capability a;
  a.identifier = "a";
  // The star makes this a glob, so "tool-1" matches; "main" is named only by the second
  // capability.
  a.windows = {"tool-*"};
  a.local = true;
  a.permissions = {"core:window:allow-hide"};
  Capability b;
  b.identifier = "b";
  b.windows = {"main"};
  b.local = false;
  b.remote_urls = {"https://x.test/*"};
  b.permissions = {"core:window:allow-hide", "core:window:allow-show"};
  SecurityConfig s;
  s.capabilities = {a, b};
  Authority authority(s);
  // Hiding "main" from local content is refused although the first capability admits local pages
  // and the second names "main". Likewise "tool-1" may not use show: the capability that fits its
  // window and page lacks that permission, and the one that has it does not name the window.
  run_table(authority, {
      {"glob window, local", "plugin:window|hide", "tool-1", kLocal, true},
      {"glob window, remote", "plugin:window|hide", "tool-1", "https://x.test", false},
      {"second capability", "plugin:window|hide", "main", "https://x.test", true},
      {"second capability, local", "plugin:window|hide", "main", kLocal, false},
      {"only in second", "plugin:window|show", "tool-1", kLocal, false},
      {"only in second", "plugin:window|show", "main", "https://x.test", true},
  });
  // Neither capability lists a permission for version, yet "tool-1" may call it: a host command
  // needs a capability that names the window and admits local content. "main" fails because its
  // only capability has local set to false.
  run_table(authority, {
      {"host command, local, glob window", "version", "tool-1", kLocal, true},
      {"host command, local, window of a remote-only capability", "version", "main", kLocal, false},
  });
  // Without a capability nothing names a window: not even local content reaches a command.
  Authority none(SecurityConfig{});
  EXPECT_FALSE(none.allowed(request_for({"", "plugin:window|show", "main", kLocal, false}), false));
  // The flag is true here and in the next check, so host commands are shown to depend on a
  // capability as well, whether the page is local or remote.
  EXPECT_FALSE(none.allowed(request_for({"", "version", "main", kLocal, false}), true));
  EXPECT_FALSE(none.allowed(request_for({"", "version", "main", "https://x.test", false}), true));
}

}  // namespace
