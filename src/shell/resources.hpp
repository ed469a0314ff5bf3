// Objects page script holds by resource id (menus, menu items, images, tray icons, releases).
// Each remembers the window whose page made it: when that page goes away, its objects go too.
// The decoded images a page has made, wherever they are kept, count in one budget per page.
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
  enum class Bound { None, Count, Bytes };  // what refused an image of a page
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

class ImageBudget;

// One image's part of a page's budget, given back when the last copy of it is let go; it
// travels with the object that keeps the image (which may outlive the page, as a tray icon does).
struct ImageShare {
  std::weak_ptr<ImageBudget> budget;
  std::string owner;
  std::uint64_t bytes = 0;
  ~ImageShare();
};

// The images each page holds, by count and bytes: image resources, menu item icons and tray
// icons alike.
class ImageBudget : public std::enable_shared_from_this<ImageBudget> {
 public:
  ImageBudget(std::size_t max_count, std::uint64_t max_bytes) : max_count_(max_count), max_bytes_(max_bytes) {}

  struct Taken {
    std::shared_ptr<ImageShare> share;  // null when a bound refused it
    ResourceTable::Bound bound = ResourceTable::Bound::None;
  };
  // A share of `bytes` for one more image of `owner`, unless that would pass a bound; the
  // share of the image it replaces, if any, is left out of the check.
  Taken take(const std::string& owner, std::uint64_t bytes, const ImageShare* replacing = nullptr) {
    std::lock_guard lock(mu_);
    auto& used = used_[owner];
    std::size_t count = used.count + 1;
    std::uint64_t total = used.bytes + bytes;
    if (replacing != nullptr && replacing->owner == owner && replacing->budget.lock().get() == this) {
      count -= 1;
      total -= replacing->bytes;
    }
    if (count > max_count_ || total > max_bytes_) {
      auto bound = count > max_count_ ? ResourceTable::Bound::Count : ResourceTable::Bound::Bytes;
      if (used.count == 0) used_.erase(owner);
      return {nullptr, bound};
    }
    used.count += 1;
    used.bytes += bytes;
    auto share = std::make_shared<ImageShare>();
    share->budget = weak_from_this();
    share->owner = owner;
    share->bytes = bytes;
    return {std::move(share), ResourceTable::Bound::None};
  }
  std::size_t max_count() const { return max_count_; }
  std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  friend struct ImageShare;
  struct Used {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  void give_back(const std::string& owner, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    auto it = used_.find(owner);
    if (it == used_.end()) return;
    it->second.count -= 1;
    it->second.bytes -= bytes;
    if (it->second.count == 0) used_.erase(it);
  }
  const std::size_t max_count_;
  const std::uint64_t max_bytes_;
  std::mutex mu_;
  std::map<std::string, Used> used_;
};

inline ImageShare::~ImageShare() {
  if (auto b = budget.lock()) b->give_back(owner, bytes);
}

}  // namespace tarvex::shell
