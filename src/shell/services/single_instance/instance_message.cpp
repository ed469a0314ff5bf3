// The hand-over message and the end of a second start: the same on every platform.
#include "shell/services/single_instance/instance_channel.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "shell/log.hpp"

namespace tarvex::shell::single_instance {
namespace {
constexpr std::string_view kTarget = "single-instance";
}  // namespace

bool plausible_activation_token(std::string_view token) {
  // A space (0x20) passes and DEL (0x7f) does not; both encoding and decoding apply this test, so
  // neither end relies on the other.
  if (token.empty() || token.size() > kMaxActivationToken) return false;
  for (unsigned char c : token) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string encode_hand_over(const HandOver& h) {
  nlohmann::json body{{"args", nlohmann::json::array()}, {"cwd", h.cwd}};
  // Before the arguments, so that a long command line never pushes it out.
  if (plausible_activation_token(h.activation_token)) body["activation_token"] = h.activation_token;
  if (h.quit) body["quit"] = true;
  std::string text = body.dump();
  // No argument is in yet, so only a very long cwd gets here. It is blanked, not erased, because
  // decode_hand_over refuses a body without a cwd string.
  if (text.size() > kMaxMessage) {
    body["cwd"] = "";
    text = body.dump();
  }
  // Add arguments while they fit; the running instance cannot use a cut message anyway.
  for (const auto& a : h.args) {
    // Measured on the dumped text, so JSON escapes count towards the bound. After the break `body`
    // holds the argument that was too long, but `text` is still the last dump that fitted. With
    // "a", a 70000-character argument and "c", only "a" is sent: what arrives is an unbroken start
    // of the list.
    body["args"].push_back(a);
    auto longer = body.dump();
    if (longer.size() > kMaxMessage) break;
    text = std::move(longer);
  }
  // Big-endian, the order in which Listener::serve puts it together: 300 bytes go out as 00 00 01
  // 2c.
  std::uint32_t n = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.reserve(4 + text.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out += text;
  return out;
}

Result<HandOver> decode_hand_over(std::string_view body) {
  if (body.size() > kMaxMessage) return make_error("hand-over message too long");
  // With exceptions off, malformed JSON gives a discarded value, which fails the is_object test
  // below.
  auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_object()) return make_error("hand-over message is not a JSON object");
  auto args = doc.find("args");
  auto cwd = doc.find("cwd");
  if (args == doc.end() || !args->is_array() || cwd == doc.end() || !cwd->is_string())
    return make_error("hand-over message lacks args or cwd");
  HandOver h;
  for (const auto& a : *args) {
    if (!a.is_string()) return make_error("hand-over argument is not a string");
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = cwd->get<std::string>();
  if (auto token = doc.find("activation_token"); token != doc.end()) {
    if (!token->is_string()) return make_error("hand-over activation token is not a string");
    auto text = token->get<std::string>();
    if (plausible_activation_token(text)) h.activation_token = std::move(text);
  }
  if (auto quit = doc.find("quit"); quit != doc.end()) {
    if (!quit->is_boolean()) return make_error("hand-over quit is not a boolean");
    h.quit = quit->get<bool>();
  }
  return h;
}

std::string socket_stem(std::string_view identifier) {
  std::string out;
  for (char c : identifier) {
    // Works byte by byte, so a two-byte UTF-8 letter becomes "__".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
    out.push_back(keep ? c : '_');
  }
  // ".app" becomes "_.app" and an empty identifier "_", so the stem is never empty, "." or "..".
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

void end_second_start(Claim::Kind found) {
  if (found == Claim::Kind::HandedOver) {
    log_info(kTarget, "another instance is running; handed over to it, ending");
  } else {
    log_warn(kTarget, "another instance is running but did not answer within 10000 ms; ending");
  }
  // _Exit flushes no stdio buffers and runs no destructors or atexit handlers, so buffered output
  // must go out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tarvex::shell::single_instance
