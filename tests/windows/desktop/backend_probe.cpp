// The Windows backend on its own, for what no page can ask for under wine (the web view has no
// runtime there): a message box or a notification, with the answer printed.
//   backend_probe dialog TITLE BUTTONS [LABEL...]   prints "answer: <result>"
//   backend_probe notify TITLE BODY                 prints "notify: ok" or "notify: <error>", then
//                                                   "event: click" / "event: close" as the balloon's
//                                                   messages come, and ends after the close
//                                                   (or "event: none" after 30 s)
//   backend_probe notify TITLE BODY late-click      the same, ending after a click that follows
//                                                   the close (a toast clicked in the Action Center)
//   backend_probe window                            a window; prints "restart: <calls before> <calls after> <flags>"
//                                                   (the restart registration, through a stand-in) and
//                                                   "frame redraws: <n>" after a theme change message
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include <windows.h>

#include "shell/backend/win32/win32_backend.hpp"
#include "shell/backend/win32/win32_internal.hpp"
#include "shell/log.hpp"

namespace {

using namespace tarvex::shell;

int restart_calls = 0;
DWORD restart_flags = 0;
HRESULT WINAPI record_restart(PCWSTR command_line, DWORD flags) {
  ++restart_calls;
  restart_flags = command_line ? 0xFFFFFFFF : flags;  // any command line would be a mistake
  return S_OK;
}

HWND watched = nullptr;
int frame_redraws = 0;
LRESULT CALLBACK count_frames(int code, WPARAM wp, LPARAM lp) {
  const auto* m = reinterpret_cast<const CWPSTRUCT*>(lp);
  if (code == HC_ACTION && m->hwnd == watched && m->message == WM_NCCALCSIZE && m->wParam) ++frame_redraws;
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

class ProbeHost : public BackendHost {
 public:
  ProbeHost(Backend& backend, std::vector<std::string> args) : backend_(backend), args_(std::move(args)) {
    config_.product_name = "Tarvex Didoza";
    config_.identifier = "com.tarvexcompany.vision.probe";
  }
  void on_ready() override {
    const std::string& cmd = args_[0];
    if (cmd == "dialog" && args_.size() >= 3) {
      MessageDialog d;
      d.title = args_[1];
      d.message = "A message from the backend probe.";
      d.buttons = args_[2];
      d.custom.assign(args_.begin() + 3, args_.end());
      backend_.message_dialog(d, [this](std::string answer) {
        std::printf("answer: %s\n", answer.c_str());
        std::fflush(stdout);
        backend_.quit(0);
      });
    } else if (cmd == "notify" && args_.size() >= 3) {
      Notification n{args_[1], args_[2], std::nullopt};
      const bool late_click = args_.size() >= 4 && args_[3] == "late-click";
      // The handler is copied on its way: what it has seen is kept here.
      n.on_event = [this, late_click](const NotificationEvent& e) {
        const bool click = e.kind == NotificationEvent::Kind::Click;
        std::printf("event: %s\n", click ? "click" : "close");
        std::fflush(stdout);
        if (!click) closed_ = true;
        if (late_click ? click && closed_ : !click) backend_.quit(0);
      };
      backend_.notify(n, [this](Status st) {
        std::printf("notify: %s\n", st ? "ok" : st.error().message.c_str());
        std::fflush(stdout);
        if (!st) return backend_.quit(1);
        std::thread([this] {
          std::this_thread::sleep_for(std::chrono::seconds(30));
          backend_.post([this] {
            std::printf("event: none\n");
            std::fflush(stdout);
            backend_.quit(1);
          });
        }).detach();
      });
    } else if (cmd == "window") {
      WindowConfig w;
      w.label = "probe";
      w.title = "Backend probe window";
      const int before = restart_calls;
      if (Status st = backend_.create_window(w); !st) {
        std::printf("window: %s\n", st.error().message.c_str());
        return backend_.quit(1);
      }
      std::printf("restart: %d %d %lu\n", before, restart_calls, static_cast<unsigned long>(restart_flags));
      auto* win = static_cast<win32::Win32Backend&>(backend_).find("probe");
      watched = win ? win->hwnd : nullptr;
      HHOOK hook = ::SetWindowsHookExW(WH_CALLWNDPROC, count_frames, nullptr, ::GetCurrentThreadId());
      ::SendMessageW(watched, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
      ::UnhookWindowsHookEx(hook);
      std::printf("frame redraws: %d\n", frame_redraws);
      std::fflush(stdout);
      backend_.quit(0);
    } else {
      std::printf("unknown command\n");
      backend_.quit(2);
    }
  }
  void on_window_event(const std::string&, WindowEvent&) override {}
  void on_invoke(InvokeRequest, Responder) override {}
  void on_tray_icon_event(const TrayIconEvent&) override {}
  void on_menu_event(const std::string&) override {}
  void on_page_gone(const std::string&) override {}
  LocalContent local_content(const std::string&) override { return {}; }
  const std::string& init_script() const override { return script_; }
  const AppConfig& config() const override { return config_; }
  void on_session_end() override {}  // the probe keeps nothing to save

 private:
  Backend& backend_;
  std::vector<std::string> args_;
  bool closed_ = false;  // the notification's close has come
  AppConfig config_;
  std::string script_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  win32::set_restart_registrar(record_restart);
  auto backend = win32::make_win32_backend();
  ProbeHost host(*backend, std::vector<std::string>(argv + 1, argv + argc));
  return backend->run(host);
}
