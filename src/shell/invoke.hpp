// One command-bridge call as commands and the program's host-command handler see it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"

namespace tarvex::shell {

using json = nlohmann::json;
class AppHandle;
namespace detail { struct Core; }

// The answer page script receives: a JSON value, or an error text.
struct InvokeResponse {
  bool ok = true;
  json value;         // ok
  std::string error;  // !ok

  static InvokeResponse success(json v) { return {true, std::move(v), {}}; }
  static InvokeResponse failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

using Responder = std::function<void(InvokeResponse)>;

// A call as the backend hands it to the shell. Origin and window come from the engine.
struct InvokeRequest {
  std::string command;                                   // "plugin:window|set_title" or a host command
  std::variant<json, std::vector<std::uint8_t>> payload;  // JSON object, or raw bytes
  std::string window_label;
  std::string webview_label;
  std::string origin;  // origin of the calling frame: "https://host[:port]" or "tarvex://localhost"
  bool local = false;  // the caller is the program's own local content (set by the backend)
  // The calling frame has the origin of the document in the window's top frame, as the engine
  // reports it (set by the backend). A frame of another origin, local content framed by a
  // remote page among them, is not the top frame.
  bool top_frame = false;
};

class Invoke {
 public:
  Invoke(std::shared_ptr<detail::Core> core, InvokeRequest request, Responder responder);

  const std::string& command() const { return request_.command; }
  const InvokeRequest& request() const { return request_; }
  bool has_bytes() const { return request_.payload.index() == 1; }
  const json& args() const;  // an empty object for a bytes payload
  const std::vector<std::uint8_t>& bytes() const;
  AppHandle app_handle() const;
  // The label of the web view whose page made the call: what that page holds goes with it.
  const std::string& page() const {
    return request_.webview_label.empty() ? request_.window_label : request_.webview_label;
  }

  // Reads and decodes one argument by key. The errors are the bridge's own texts:
  // "invalid args `{key}` for command `{cmd}`: " followed by "command {cmd} missing required key {key}",
  // "command {cmd} expected a value for key {key} but the IPC call used a bytes payload",
  // or the JSON decoder's description of a type mismatch.
  template <class T>
  Result<T> arg(std::string_view key) const;
  // As arg(), but an absent or null key gives std::nullopt.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const;

  void resolve(json value);
  void reject(std::string error);
  bool answered() const { return *answered_; }

 private:
  std::shared_ptr<detail::Core> core_;
  InvokeRequest request_;
  Responder responder_;
  std::shared_ptr<bool> answered_;
};

// The JSON decoder's description of why `value` is not a `expected` ("a string", "u32", ...),
// for example "invalid type: integer `5`, expected a string".
std::string json_type_mismatch(const json& value, std::string_view expected);

}  // namespace tarvex::shell
