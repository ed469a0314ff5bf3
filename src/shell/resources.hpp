// Objects page script holds by resource id (menus, menu items, images, tray icons).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace tarvex::shell {

class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    std::uint32_t rid = next_++;
    items_.insert_or_assign(rid, Entry{std::type_index(typeid(T)), std::move(value)});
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
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mu_);
    return items_.erase(rid) > 0;
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Entry> items_;
};

}  // namespace tarvex::shell
