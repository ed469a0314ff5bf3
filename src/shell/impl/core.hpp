// The shell's shared core behind AppHandle, Window, TrayIcon and Invoke. Internal to the shell.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "shell/backend.hpp"
#include "shell/bridge/authority.hpp"
#include "shell/builder.hpp"
#include "shell/events.hpp"
#include "shell/image.hpp"
#include "shell/resources.hpp"
#include "shell/service.hpp"

namespace tarvex::shell::detail {

struct TrayEntry {
  TraySpec spec;
  MenuEventHandler on_menu;
  TrayIconEventHandler on_icon;
  std::shared_ptr<ImageShare> icon_share;  // the page's image budget, when page script gave the icon
};

// The handler of a menu item that page script made, and the page it answers to.
struct PageMenuHandler {
  std::string page;
  std::shared_ptr<MenuEventHandler> handler;
};

struct Core : std::enable_shared_from_this<Core>, BackendHost {
  Core(AppConfig cfg, std::unique_ptr<Backend> be);
  ~Core() override;

  AppConfig config_;
  std::unique_ptr<Backend> backend;
  Authority authority;
  EventRegistry events;
  ResourceTable resources;
  std::shared_ptr<ImageBudget> images = std::make_shared<ImageBudget>(kMaxPageImages, kMaxPageImageBytes);
  CommandRegistry commands;
  std::string init_script_;

  std::mutex services_mu;
  std::vector<std::shared_ptr<Service>> services;
  HostCommandHandler host_handler;
  SetupHandler setup;
  WindowEventHandler window_event;

  std::mutex state_mu;
  std::map<std::type_index, std::shared_ptr<void>> state;

  std::mutex tray_mu;
  std::map<std::string, TrayEntry> trays;
  std::map<std::string, PageMenuHandler> menu_handlers;  // by menu item id

  std::mutex windows_mu;
  std::vector<std::string> window_labels;  // created windows, in order

  // Loop thread only: hidden windows whose attention request the tray icon of the same id shows.
  std::set<std::string> tray_attention;

  std::atomic<bool> running{false};
  std::once_flag cleanup_once;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Runs `f` on the loop thread: at once when already there (or when the loop is not
  // running yet), else posted in order and awaited.
  template <class F>
  auto on_loop(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (!running.load() || backend->is_loop_thread()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    backend->post([task] { (*task)(); });
    return fut.get();
  }

  Status start_service(const std::shared_ptr<Service>& service);
  // Permission check, then a shell command or the program's handler.
  void dispatch(InvokeRequest request, Responder responder);
  Status emit(const std::string& event, const json& payload, const std::string* target);
  // Changes a tray icon's spec on the loop thread and hands the result to the backend.
  Status update_tray(const std::string& id, const std::function<void(TraySpec&)>& change);
  bool has_window(const std::string& label);
  // Loop thread: a window request was carried out; a hidden window's attention request marks
  // the tray icon of its label until the window is shown.
  void after_window_op(const std::string& label, const WindowOp& op);
  void set_tray_attention(const std::string& label, bool on);

  // BackendHost
  void on_ready() override;
  void on_window_event(const std::string& label, WindowEvent& event) override;
  void on_invoke(InvokeRequest request, Responder responder) override;
  void on_tray_icon_event(const TrayIconEvent& event) override;
  void on_menu_event(const std::string& item_id) override;
  void on_page_gone(const std::string& window_label) override;
  void on_session_end() override;
  LocalContent local_content(const std::string& path) override;
  const std::string& init_script() const override { return init_script_; }
  const AppConfig& config() const override { return config_; }
};

}  // namespace tarvex::shell::detail
