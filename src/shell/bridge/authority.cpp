// Everything a check needs is worked out once here: the granted command identifiers in a
// hash map (each with the capabilities that grant it as a bit mask), the window patterns and
// the remote URL patterns already split into scheme, host and port. A check then costs one
// hash lookup and, for a remote page, one pass over its origin.
#include "shell/bridge/authority.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/bridge/permissions.hpp"
#include "shell/log.hpp"

namespace tarvex::shell {
namespace {

constexpr std::string_view kTarget = "shell::acl";

bool glob_match(std::string_view pattern, std::string_view text) {
  // '*' matches any run of characters; nothing else is special.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

bool host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'; }

// An origin or URL split into its parts; only what a pattern can be compared with.
struct Address {
  std::string_view scheme;
  std::string_view host;  // lower case, as the engine serialises origins
  std::optional<std::uint16_t> port;  // explicit or the scheme's default
  std::string_view path;  // "" for an origin
  bool ip_literal = false;
};

// Parses "scheme://host[:port][/path]". Refuses user info, upper case (origins come
// serialised in lower case), empty or trailing-dot labels and characters outside a host name.
std::optional<Address> parse_address(std::string_view text) {
  Address a;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  a.scheme = text.substr(0, sep);
  for (char c : a.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  auto rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  a.path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = authority.substr(0, close + 1);
    a.ip_literal = true;
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (a.host.empty() || a.host.front() == '.' || a.host.back() == '.' ||
        a.host.find("..") != std::string_view::npos)
      return std::nullopt;
    for (char c : a.host)
      if (!host_char(c)) return std::nullopt;
    // A host whose last label is a number is an IPv4 address in any of its spellings.
    auto last = a.host.substr(a.host.rfind('.') + 1);
    bool numeric = !last.empty();
    for (char c : last) numeric = numeric && c >= '0' && c <= '9';
    if (numeric || last.starts_with("0x")) a.ip_literal = true;
  }
  if (!port_text.empty() || authority.back() == ':') {
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
    a.port = static_cast<std::uint16_t>(value);
  } else {
    a.port = default_port(a.scheme);
  }
  return a;
}

// "https://host[:port]/path" or "https://*.domain[:port]/path".
struct UrlPattern {
  std::string scheme;
  std::string host;    // without the "*." of a subdomain pattern
  std::string suffix;  // "." + host, for a subdomain pattern
  bool subdomains = false;
  std::optional<std::uint16_t> port;
  std::string path;  // glob

  static std::optional<UrlPattern> parse(std::string_view text) {
    UrlPattern p;
    std::string_view rest = text;
    bool wildcard = false;
    auto sep = text.find("://");
    if (sep != std::string_view::npos && text.substr(sep + 3).starts_with("*.")) {
      wildcard = true;
      // Parse the rest as an address by standing in a label for the wildcard.
      std::string probe(text.substr(0, sep + 3));
      probe += "x";
      probe += text.substr(sep + 4);
      auto a = parse_address(probe);
      if (!a || a->ip_literal) return std::nullopt;
      p.scheme = std::string(a->scheme);
      p.host = std::string(a->host.substr(2));
      p.port = a->port;
      p.path = a->path.empty() ? "/*" : std::string(a->path);
    } else {
      auto a = parse_address(rest);
      if (!a) return std::nullopt;
      p.scheme = std::string(a->scheme);
      p.host = std::string(a->host);
      p.port = a->port;
      p.path = a->path.empty() ? "/*" : std::string(a->path);
    }
    p.subdomains = wildcard;
    p.suffix = "." + p.host;
    return p;
  }

  bool matches(const Address& a) const {
    if (a.scheme != scheme || a.port != port) return false;
    if (subdomains) {
      // One or more labels before the domain; never the bare domain, never an IP literal.
      if (a.ip_literal || a.host.size() <= suffix.size() || !a.host.ends_with(suffix)) return false;
    } else if (a.host != host) {
      return false;
    }
    // An origin has no path: it stands for every page of the origin, which only a
    // pattern for every path covers.
    if (a.path.empty()) return path == "/*" || path == "*";
    return glob_match(path, a.path);
  }
};

struct Context {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<UrlPattern> remote;

  bool window_matches(const InvokeRequest& r) const {
    for (const auto& w : windows)
      if (glob_match(w, r.window_label)) return true;
    for (const auto& w : webviews)
      if (glob_match(w, r.webview_label)) return true;
    return false;
  }
};

}  // namespace

struct Authority::Impl {
  std::vector<Context> contexts;  // at most 64: one bit each in a grant's mask
  std::unordered_map<std::string, std::uint64_t> grants;
};

Authority::Authority(const SecurityConfig& security) : impl_(std::make_unique<Impl>()) {
  for (const auto& cap : security.capabilities) {
    if (impl_->contexts.size() == 64) {
      log_warn(kTarget, fill("capability {} ignored: more than 64 capabilities", {cap.identifier}));
      continue;
    }
    Context ctx;
    ctx.identifier = cap.identifier;
    ctx.windows = cap.windows;
    ctx.webviews = cap.webviews;
    ctx.local = cap.local;
    for (const auto& url : cap.remote_urls) {
      if (auto p = UrlPattern::parse(url)) {
        ctx.remote.push_back(std::move(*p));
      } else {
        log_warn(kTarget, fill("capability {}: URL pattern {} is not understood and matches nothing",
                               {cap.identifier, url}));
      }
    }
    std::uint64_t bit = std::uint64_t{1} << impl_->contexts.size();
    for (const auto& permission : cap.permissions) {
      auto commands = permissions::resolve(permission);
      if (!commands) {
        log_warn(kTarget, fill("capability {}: {}", {cap.identifier, commands.error().message}));
        continue;
      }
      for (auto& command : commands.value()) impl_->grants[std::move(command)] |= bit;
    }
    impl_->contexts.push_back(std::move(ctx));
  }
}

Authority::~Authority() = default;
Authority::Authority(Authority&&) noexcept = default;
Authority& Authority::operator=(Authority&&) noexcept = default;

bool Authority::allowed(const InvokeRequest& request, bool host_command) const {
  // The program declares no permissions for its own commands: its local content in the top frame
  // may call them, from a window that a capability admitting local content names. Local content
  // framed by a remote page may not.
  if (host_command) {
    if (!request.local || !request.top_frame) return false;
    for (const auto& ctx : impl_->contexts)
      if (ctx.local && ctx.window_matches(request)) return true;
    return false;
  }
  auto it = impl_->grants.find(request.command);
  if (it == impl_->grants.end()) return false;
  std::uint64_t mask = it->second;
  std::optional<Address> address;
  bool parsed = false;
  for (std::size_t i = 0; mask != 0; ++i, mask >>= 1) {
    if (!(mask & 1)) continue;
    const Context& ctx = impl_->contexts[i];
    if (!ctx.window_matches(request)) continue;
    if (request.local) {
      if (ctx.local) return true;
      continue;
    }
    if (!parsed) {
      address = parse_address(request.origin);
      parsed = true;
    }
    if (!address) return false;
    for (const auto& pattern : ctx.remote)
      if (pattern.matches(*address)) return true;
  }
  return false;
}

}  // namespace tarvex::shell
