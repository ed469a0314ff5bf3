/*
 * Holds the page-side event listeners in one mutex-guarded list and builds the script text that
 * calls one of them back. matching() hands out copies, so a caller can run delivery_script() over
 * them without the lock; a listener may be gone from the list by then.
 */
#include "shell/events.hpp"

#include <algorithm>

namespace tarvex::shell {

std::uint32_t EventRegistry::listen(std::string event, std::string webview_label, std::string target,
                                    std::uint64_t handler) {
  std::lock_guard lock(mu_);
  std::uint32_t id = next_id_++;
  listeners_.push_back(EventListener{id, std::move(event), std::move(webview_label), std::move(target), handler});
  return id;
}

void EventRegistry::unlisten(const std::string& event, std::uint32_t id) {
  std::lock_guard lock(mu_);
  // Id and event name must both agree; a pair that matches nothing is ignored.
  std::erase_if(listeners_, [&](const EventListener& l) { return l.id == id && l.event == event; });
}

void EventRegistry::drop_page(const std::string& webview_label) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [&](const EventListener& l) { return l.webview_label == webview_label; });
}

std::size_t EventRegistry::size() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

std::vector<EventListener> EventRegistry::matching(const std::string& event, const std::string* target_label) const {
  std::lock_guard lock(mu_);
  std::vector<EventListener> out;
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    // A null target is a broadcast and takes every listener of the event, whatever its own target.
    // With target "main", a listener passes if its target is empty, "Any" or "main", or if it
    // lives in web view "main".
    if (target_label == nullptr) {
      out.push_back(l);
    } else if (l.target.empty() || l.target == "Any" || l.target == *target_label || l.webview_label == *target_label) {
      out.push_back(l);
    }
  }
  return out;
}

std::string EventRegistry::delivery_script(const EventListener& listener, const json& payload) {
  // The payload goes in as a JSON literal, which is also a script expression. The && guard below
  // makes the script do nothing in a page that lacks the internals object.
  json data = {{"event", listener.event}, {"id", listener.id}, {"payload", payload}};
  // dump() escapes U+2028/2029 as raw bytes; ensure_ascii keeps the script one valid line.
  return "window.__TARVEX_INTERNALS__&&window.__TARVEX_INTERNALS__.runCallback(" + std::to_string(listener.handler) +
         "," + data.dump(-1, ' ', true) + ")";
}

}  // namespace tarvex::shell
