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
  enum class Bound { None, Count, Bytes };
  struct Added {
    std::uint32_t rid = 0;     // 0 when a bound refused it
    Bound bound = Bound::None;  // the bound that refused it
  };
  // Adds `value` unless `owner` would then hold more than `max_count` objects of T, or more than
  // `max_bytes` by `size_of`; checked and added under one lock.
  template <class T>
  Added add_bounded(std::shared_ptr<T> value, std::string owner, std::size_t max_count, std::uint64_t max_bytes,
                    const std::function<std::uint64_t(const T&)>& size_of) {
    std::lock_guard lock(mu_);
    std::size_t count = 1;
    std::uint64_t bytes = size_of(*value);
    for (const auto& [rid, e] : items_) {
      if (e.type != std::type_index(typeid(T)) || e.owner != owner) continue;
      ++count;
      bytes += size_of(*static_cast<const T*>(e.value.get()));
    }
    if (count > max_count) return {0, Bound::Count};
    if (bytes > max_bytes) return {0, Bound::Bytes};
    std::uint32_t rid = next_++;
    items_.insert_or_assign(rid, Entry{std::type_index(typeid(T)), std::move(value), std::move(owner)});
    return {rid, Bound::None};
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
  // Every object, once no page is left to hold one.
  void clear() {
    std::map<std::uint32_t, Entry> gone;
    std::lock_guard lock(mu_);
    gone.swap(items_);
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
