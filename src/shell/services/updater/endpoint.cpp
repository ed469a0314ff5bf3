/*
 * Checks that an address is https, fills request variables into it and builds platform keys in
 * order of preference. The functions keep no state; substitute_variables percent-encodes the
 * version alone.
 */
#include "shell/services/updater/endpoint.hpp"

#include <cctype>

namespace tarvex::shell::updater {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that contains `from` cannot make it
  // loop for ever.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

Status require_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return make_error(std::string(kInsecureEndpoint));
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return make_error(std::string(kInsecureEndpoint));
  return ok_status();
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15 for bytes above 127. "1.0+5" becomes "1.0%2B5".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string substitute_variables(std::string url, const RequestVariables& vars) {
  const std::pair<std::string_view, std::string> table[] = {
      {"current_version", percent_encode(vars.current_version)},
      {"target", vars.target},
      {"arch", vars.arch},
      {"bundle_type", vars.bundle_type},
  };
  for (const auto& [name, value] : table) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

std::vector<std::string> platform_keys(std::string_view system, std::string_view arch, std::string_view kind) {
  std::string base = std::string(system) + "-" + std::string(arch);
  std::vector<std::string> keys;
  // "linux", "x86_64", "deb" give "linux-x86_64-deb", then "linux-x86_64".
  if (!kind.empty() && kind != "unknown") keys.push_back(base + "-" + std::string(kind));
  keys.push_back(base);
  return keys;
}

}  // namespace tarvex::shell::updater
