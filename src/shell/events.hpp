// Listeners that page script registered through plugin:event|listen, and delivery to them.
//
// Delivery runs, in the listening page:
//   window.__TARVEX_INTERNALS__.runCallback(<handler>, {"event": name, "id": <listener id>, "payload": ...})
// where <handler> is the callback id the page passed to listen (see the page-side script API).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex::shell {

using json = nlohmann::json;

struct EventListener {
  std::uint32_t id = 0;
  std::string event;
  std::string webview_label;  // the page that listens
  std::string target;         // "" or "Any": every emit; else only emit_to this label
  std::uint64_t handler = 0;  // the page's callback id
};

class EventRegistry {
 public:
  std::uint32_t listen(std::string event, std::string webview_label, std::string target, std::uint64_t handler);
  void unlisten(const std::string& event, std::uint32_t id);
  // Every listener of the page in `webview_label` (that page went away).
  void drop_page(const std::string& webview_label);
  std::size_t size() const;
  // Listeners to reach for an emit (target empty: all) or an emit_to (target: a label).
  std::vector<EventListener> matching(const std::string& event, const std::string* target_label) const;
  static std::string delivery_script(const EventListener& listener, const json& payload);

 private:
  mutable std::mutex mu_;
  std::uint32_t next_id_ = 1;
  std::vector<EventListener> listeners_;
};

}  // namespace tarvex::shell
