// The application handle: what every callback of the program receives. Copyable into tasks.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "shell/config.hpp"
#include "shell/image.hpp"
#include "shell/result.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace tarvex::shell {

using json = nlohmann::json;
class Service;
namespace detail { struct Core; }

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  // To every page and listener; a failure is reported, callers may drop it.
  Status emit(std::string_view event, const json& payload) const;
  Status emit_to(std::string_view target_label, std::string_view event, const json& payload) const;

  // Shared state, one value per type: the first registration wins (returns false after it).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Services registered with the shell (at build, or later from setup), found by type.
  Status register_service(std::shared_ptr<Service> service) const;
  template <class S>
  std::shared_ptr<S> service() const {
    return std::dynamic_pointer_cast<S>(service_erased(std::type_index(typeid(S))));
  }

  void spawn(std::function<void()> task) const;
  std::future<void> run_blocking(std::function<void()> job) const;

  // Ends the loop; the process ends with `code`. Returns at once.
  void exit(int code) const;
  // Replaces the running program with a new copy of itself. Does not return.
  [[noreturn]] void restart() const;
  // Runs the shell's clean-up before the process ends outside of exit().
  void cleanup_before_exit() const;

  const std::string& package_version() const;
  const AppConfig& config() const;
  std::optional<Image> default_window_icon() const;

  std::shared_ptr<detail::Core> core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<Service> service_erased(std::type_index type) const;

  std::shared_ptr<detail::Core> core_;
};

}  // namespace tarvex::shell
