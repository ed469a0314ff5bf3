// Objects page script holds by resource id (menus, menu items, images, tray icons, releases).
// Each remembers the window whose page made it: when that page goes away, its objects go too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace tarvex::shell {

class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> value, std::string owner = {}) {
    std::lock_guard lock(mu_);
    std::uint32_t rid = next_++;
    items_.insert_or_assign(rid, Entry{std::type_index(typeid(T)), std::move(value), std::move(owner)});
    return rid;
  }
  // The object if `rid` holds a T.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }
  // The id of a T of `owner` for which `same` holds, if there is one.
  template <class T>
  std::optional<std::uint32_t> find(const std::string& owner, const std::function<bool(const T&)>& same) const {
    std::lock_guard lock(mu_);
    for (const auto& [rid, e] : items_) {
      if (e.type == std::type_index(typeid(T)) && e.owner == owner && same(*static_cast<const T*>(e.value.get())))
        return rid;
    }
    return std::nullopt;
  }
  bool close(std::uint32_t rid) {
    std::shared_ptr<void> gone;  // let go outside the lock: a release's bytes may be large
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    gone = std::move(it->second.value);
    items_.erase(it);
    return true;
  }
  // Every object that `owner`'s page made.
  void drop_owner(const std::string& owner) {
    std::vector<std::shared_ptr<void>> gone;
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (!owner.empty() && it->second.owner == owner) {
        gone.push_back(std::move(it->second.value));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
    std::string owner;  // the window whose page made it; empty for the program's own
  };
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Entry> items_;
};

}  // namespace tarvex::shell
