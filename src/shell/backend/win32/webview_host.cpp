// The WebView2 host: loader, environment, controller and the web view's events. The loader is
// the SDK's WebView2Loader.dll beside the program, loaded by full path: its static library is
// MSVC code that MinGW cannot link. Without a runtime (or a loader) the window shows the
// native missing-runtime page and the rest of the program goes on.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "shell/backend/win32/webview2_glue.hpp"
#include "shell/backend/win32/win32_internal.hpp"
#include "shell/bridge/authority.hpp"
#include "shell/log.hpp"
#include "shell/impl/page_recovery.hpp"
#include "shell/paths.hpp"
#include "shell/platform/win32_text.hpp"

namespace tarvex::shell::win32 {

namespace {

using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// A COM callback object around a function: the SDK's completion and event handlers.
template <class I, const IID* Iid, class... A>
class Handler final : public I {
 public:
  // The count starts at 1, and that reference belongs to whoever called new.
  explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *Iid)) {
      *out = static_cast<I*>(this);
      // COM requires a reference for every pointer handed out; without it the receiver's Release
      // would delete the object too early.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  // Owns the captures, which live until the last reference goes. That may be long after the
  // registration, so a captured this is not kept valid by it.
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// The result carries one reference. Each user passes it to the engine, which takes its own, and
// then releases this one; without that Release the handler would leak.
template <class H, class F>
H* make_handler(F fn) {
  return new H(std::move(fn));
}

using EnvironmentDone = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                &IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>;
using ControllerDone = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                               &IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>;
using ResourceRequested = Handler<ICoreWebView2WebResourceRequestedEventHandler,
                                  &IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting = Handler<ICoreWebView2NavigationStartingEventHandler,
                                   &IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>;
using NewWindow = Handler<ICoreWebView2NewWindowRequestedEventHandler, &IID_ICoreWebView2NewWindowRequestedEventHandler,
                          ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using Permission = Handler<ICoreWebView2PermissionRequestedEventHandler,
                           &IID_ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                           ICoreWebView2PermissionRequestedEventArgs*>;
using CertificateError = Handler<ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                                 &IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler, ICoreWebView2*,
                                 ICoreWebView2ServerCertificateErrorDetectedEventArgs*>;
using ContentLoading = Handler<ICoreWebView2ContentLoadingEventHandler, &IID_ICoreWebView2ContentLoadingEventHandler,
                               ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using NavigationCompleted = Handler<ICoreWebView2NavigationCompletedEventHandler,
                                    &IID_ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationCompletedEventArgs*>;
using ProcessFailed = Handler<ICoreWebView2ProcessFailedEventHandler, &IID_ICoreWebView2ProcessFailedEventHandler,
                              ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ScriptDialog = Handler<ICoreWebView2ScriptDialogOpeningEventHandler, &IID_ICoreWebView2ScriptDialogOpeningEventHandler,
                             ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs*>;
using ExternalScheme = Handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler,
                               &IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler, ICoreWebView2*,
                               ICoreWebView2LaunchingExternalUriSchemeEventArgs*>;
using Download = Handler<ICoreWebView2DownloadStartingEventHandler, &IID_ICoreWebView2DownloadStartingEventHandler,
                         ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>;
using NewVersion = Handler<ICoreWebView2NewBrowserVersionAvailableEventHandler,
                           &IID_ICoreWebView2NewBrowserVersionAvailableEventHandler, ICoreWebView2Environment*, IUnknown*>;
using BrowserExited = Handler<ICoreWebView2BrowserProcessExitedEventHandler,
                              &IID_ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                              ICoreWebView2BrowserProcessExitedEventArgs*>;

using MessageReceived = Handler<ICoreWebView2WebMessageReceivedEventHandler, &IID_ICoreWebView2WebMessageReceivedEventHandler,
                                ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using FrameCreated = Handler<ICoreWebView2FrameCreatedEventHandler, &IID_ICoreWebView2FrameCreatedEventHandler,
                             ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs*>;
using FrameMessage = Handler<ICoreWebView2FrameWebMessageReceivedEventHandler,
                             &IID_ICoreWebView2FrameWebMessageReceivedEventHandler, ICoreWebView2Frame*,
                             ICoreWebView2WebMessageReceivedEventArgs*>;
using FrameNavigation = Handler<ICoreWebView2FrameNavigationStartingEventHandler,
                                &IID_ICoreWebView2FrameNavigationStartingEventHandler, ICoreWebView2Frame*,
                                ICoreWebView2NavigationStartingEventArgs*>;
using FrameDestroyed = Handler<ICoreWebView2FrameDestroyedEventHandler, &IID_ICoreWebView2FrameDestroyedEventHandler,
                               ICoreWebView2Frame*, IUnknown*>;

// How long a closed web view's browser process may take to let go of the user data folder
// before a new one is tried anyway.
constexpr std::chrono::seconds kBrowserExitWait{20};

#ifdef NDEBUG
// Passed to apply_settings, where it turns the developer tools and the default context menus on or
// off.
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

class WebView2Host final : public WebViewHost {
 public:
  WebView2Host(Win32Backend& backend, Win32Win& win)
      : backend_(backend), win_(win), alive_(std::make_shared<bool>(true)),
        authority_(backend.host()->config().security) {
    hosts().by_id[id_] = this;
    hosts().update.add(id_);
  }
  ~WebView2Host() override {
    *life_ = false;
    release_engine();
    hosts().by_id.erase(id_);
    // The last shown window may be this one: the others take a waiting update now.
    take_runtime_update(hosts().update.remove(id_, shown));
  }

  // Loader, runtime, then the environment; the controller follows asynchronously.
  bool start() {
    std::filesystem::path dir = paths::executable_dir().value_or(std::filesystem::path());
    std::filesystem::path loader_path = dir / "WebView2Loader.dll";
    HMODULE loader = ::LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!loader) {
      fail("the WebView2 loader (" + narrow(loader_path.wstring()) + ") cannot be loaded: " + last_error_text());
      return false;
    }
    auto version = reinterpret_cast<GetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!version || !create) {
      fail("the WebView2 loader lacks its entry points");
      return false;
    }
    LPWSTR found = nullptr;
    HRESULT hr = version(nullptr, &found);
    std::string runtime = take_text(found);
    if (FAILED(hr) || runtime.empty()) {
      fail("no Microsoft Edge WebView2 Runtime is installed (" + (FAILED(hr) ? hresult_text(hr) : std::string("none found")) + ")");
      return false;
    }
    auto data = paths::local_data_dir();
    if (!data) {
      fail("no local application data folder: " + data.error().message);
      return false;
    }
    std::wstring user_data = (data.value() / backend_.host()->config().identifier / "EBWebView").wstring();
    // The theme's colour from the view's first frame on (the controller's setting follows later).
    if (!apply_background_variable(apps_use_dark_theme()))
      log_warn(kLogTarget, "the web view's first background stays white: " + last_error_text());
    auto alive = alive_;
    auto* done = make_handler<EnvironmentDone>([this, alive](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
      if (!*alive) return S_OK;
      if (FAILED(result) || !env) {
        fail("the WebView2 environment cannot be created: " + hresult_text(result));
        return S_OK;
      }
      env_ = env;
      env_->AddRef();
      watch_environment();
      create_controller();
      return S_OK;
    });
    hr = create(nullptr, user_data.c_str(), nullptr, done);
    done->Release();
    if (FAILED(hr)) {
      fail("the WebView2 environment cannot be created: " + hresult_text(hr));
      return false;
    }
    log_info(kLogTarget, "WebView2 runtime " + runtime);
    return true;
  }

  void window_hidden() override {
    // Nobody looks: the moment for a pending runtime update, once no window is shown.
    take_runtime_update(hosts().update.on_hidden(shown));
  }

  void theme_changed(bool dark) override { apply_background(controller_, dark); }

  void set_bounds(const RECT& client) override {
    // Sizes that arrive before the controller exists are dropped; configure reads the current
    // client area itself.
    if (controller_) controller_->put_Bounds(client);
  }

  bool frame_message(UINT msg, WPARAM wp) override {
    if (auto shown = page_shown_after(msg, wp, ::IsIconic(win_.hwnd), ::IsWindowVisible(win_.hwnd))) {
      if (controller_ && *shown != page_shown_) apply_page_shown(controller_, *shown);
      page_shown_ = *shown;
      return false;
    }
    const FrameAction action = frame_action(msg, wp);
    if (!controller_ || action == FrameAction::None) return false;
    HRESULT hr = apply_frame_action(controller_, action);
    return action == FrameAction::Focus && SUCCEEDED(hr);
  }

  Status navigate(const std::string& url) override {
    if (!view_) {
      // A later call replaces an earlier address, and configure loads the last one. Success here
      // means noted, not loaded.
      pending_url_ = url;
      return ok_status();
    }
    HRESULT hr = view_->Navigate(widen(url).c_str());
    if (FAILED(hr)) return make_error("navigation failed: " + hresult_text(hr));
    return ok_status();
  }

  Status eval(const std::string& script) override {
    // Unlike navigate, nothing is kept for later: a script sent too early is lost, and the caller
    // learns of it.
    if (!view_) return make_error("the web view is not ready");
    HRESULT hr = view_->ExecuteScript(widen(script).c_str(), nullptr);
    if (FAILED(hr)) return make_error("script failed: " + hresult_text(hr));
    return ok_status();
  }

  Status toggle_devtools() override {
    if (!view_) return make_error("the web view is not ready");
    HRESULT hr = view_->OpenDevToolsWindow();
    if (FAILED(hr)) return make_error("developer tools: " + hresult_text(hr));
    return ok_status();
  }

 private:
  // The flag goes first, so that callbacks still under way stop before the pointers vanish. Close
  // ends the web view even if the engine holds references to the controller. Every pointer is
  // nulled, which lets the destructor call this again after a restart that never got far.
  void release_engine() {
    *alive_ = false;
    if (view_) view_->Release();
    view_ = nullptr;
    if (controller_) {
      controller_->Close();
      controller_->Release();
    }
    controller_ = nullptr;
    if (env_) env_->Release();
    env_ = nullptr;
  }

  // The environment's own events: a newer runtime, and the end of its browser process.
  void watch_environment() {
    EventRegistrationToken token;
    auto alive = alive_;
    auto* fresh = make_handler<NewVersion>([this, alive](ICoreWebView2Environment*, IUnknown*) -> HRESULT {
      if (!*alive) return S_OK;
      backend_.queue()->post([alive] {
        // Every environment hears it; the first one still open speaks for all.
        if (!*alive || hosts().update.pending()) return;
        auto now = hosts().update.on_new_version(shown);
        log_info(kLogTarget, fill("a newer WebView2 runtime is installed; {} window(s) take it {}",
                                  {std::to_string(hosts().by_id.size()), now.empty() ? "once none is shown" : "now"}));
        take_runtime_update(now);
      });
      return S_OK;
    });
    env_->add_NewBrowserVersionAvailable(fresh, &token);
    fresh->Release();

    browser_exited_ = std::make_shared<bool>(false);
    ICoreWebView2Environment5* env5 = nullptr;
    if (FAILED(env_->QueryInterface(IID_ICoreWebView2Environment5, reinterpret_cast<void**>(&env5))) || !env5) return;
    auto life = life_;
    auto exited = browser_exited_;
    auto* gone = make_handler<BrowserExited>(
        [this, life, exited](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
          if (*exited) return S_OK;
          *exited = true;
          // The user data folder is free: a view that waits for it may be made now.
          backend_.queue()->post([this, life, exited] {
            if (*life && waiting_for_exit_ == exited) make_engine_again("the browser process has ended");
          });
          return S_OK;
        });
    env5->add_BrowserProcessExited(gone, &token);
    gone->Release();
    env5->Release();
    can_wait_for_exit_ = true;
  }

  // The view closes; a new environment and view follow once the old browser process has let go
  // of the user data folder (BrowserProcessExited), or after a bound if it never says so.
  void recreate_engine(const std::string& url, const std::string& why) {
    log_info(kLogTarget, fill("window `{}`: the web view is made again ({})", {win_.label, why}));
    pending_url_ = url;
    recreating_ = true;
    hang_.reset();
    if (!can_wait_for_exit_ || !browser_exited_ || *browser_exited_) {
      make_engine_again("without waiting for the browser process");
      return;
    }
    waiting_for_exit_ = browser_exited_;
    close_view();
    auto life = life_;
    auto exited = waiting_for_exit_;
    auto queue = backend_.queue();
    std::thread([this, life, exited, queue] {
      std::this_thread::sleep_for(kBrowserExitWait);
      queue->post([this, life, exited] {
        if (*life && waiting_for_exit_ == exited)
          make_engine_again(fill("the browser process did not end within {} s", {std::to_string(kBrowserExitWait.count())}));
      });
    }).detach();
  }

  void make_engine_again(const std::string& how) {
    waiting_for_exit_.reset();
    log_info(kLogTarget, fill("window `{}`: a new WebView2 environment, {}", {win_.label, how}));
    release_engine();
    alive_ = std::make_shared<bool>(true);
    can_wait_for_exit_ = false;
    start();
  }

  // Every window's host (the loop thread only): the views of one browser process close together.
  struct Hosts {
    std::map<int, WebView2Host*> by_id;
    RuntimeUpdate update;
    int next = 1;
  };
  static Hosts& hosts() {
    static Hosts h;
    return h;
  }
  static bool shown(int id) {
    auto it = hosts().by_id.find(id);
    return it != hosts().by_id.end() && ::IsWindowVisible(it->second->win_.hwnd);
  }
  // Each closed view waits for the shared browser process to end (BrowserProcessExited on its
  // own environment), which it does once the last one is closed.
  // Every view closes before any new environment is asked for: one made while another view
  // still holds the old browser process would join it, on the old runtime.
  static void take_runtime_update(const std::vector<int>& ids) {
    std::vector<std::pair<WebView2Host*, std::string>> taking;
    for (int id : ids) {
      auto it = hosts().by_id.find(id);
      if (it == hosts().by_id.end() || !it->second->view_) continue;
      taking.emplace_back(it->second, it->second->page_to_come_back());
      it->second->close_view();
    }
    for (auto& [host, url] : taking) host->recreate_engine(url, "a newer runtime");
  }

  // The page as it was, unless that was the stand-in page or nothing at all.
  std::string page_to_come_back() {
    LPWSTR raw = nullptr;
    std::string url = view_ && SUCCEEDED(view_->get_Source(&raw)) ? take_text(raw) : std::string();
    if (url.empty() || origin_of(url) == origin_of(kLocalOrigin) || url.rfind("http", 0) != 0) url = win_.config.url;
    return url;
  }

  // A page process that stopped answering: reloaded only when it keeps not answering.
  void on_busy() {
    const HangWatch::Step step = hang_.on_unresponsive(HangWatch::Clock::now());
    if (step == HangWatch::Step::Started) {
      log_info(kLogTarget, fill("page of window `{}` does not answer; waiting up to {} s before a reload",
                                {win_.label, std::to_string(HangWatch::kGrace.count())}));
    }
    if (step != HangWatch::Step::Reload) return;
    log_warn(kLogTarget, fill("page of window `{}` has not answered for {} s; reloading it",
                              {win_.label, std::to_string(HangWatch::kGrace.count())}));
    auto alive = alive_;
    backend_.queue()->post([this, alive] {
      if (!*alive || !view_) return;
      if (HRESULT hr = view_->Reload(); FAILED(hr)) log_warn(kLogTarget, "reload failed: " + hresult_text(hr));
    });
  }

  // The page comes back, unless it keeps dying: then the local page, with its own retry. Run
  // from the loop, never inside the engine's event, since the web view may be replaced.
  void on_process_failed(ProcessFailureAction action) {
    if (action == ProcessFailureAction::None) return;
    if (action == ProcessFailureAction::Busy) return on_busy();
    if (auto* host = backend_.host()) host->on_page_gone(win_.label);
    std::string url = win_.config.url;
    if (recovery_.on_process_gone(PageRecovery::Clock::now()) == PageRecovery::Step::ShowLocalPage) {
      log_warn(kLogTarget, fill("page process of window `{}` failed {} times within {} s; showing the local page",
                                {win_.label, std::to_string(PageRecovery::kReloads + 1),
                                 std::to_string(PageRecovery::kWindow.count())}));
      url = local_page();
    }
    auto alive = alive_;
    backend_.queue()->post([this, alive, action, url] {
      if (!*alive) return;
      if (action == ProcessFailureAction::ReloadPage) {
        if (Status st = navigate(url); !st) log_warn(kLogTarget, st.error().message);
        return;
      }
      // The engine's own process is gone with every view of it: a new environment and view.
      recreate_engine(url, "its browser process ended");
    });
  }

  void fail(const std::string& why) {
    // One line: a runtime that is there but would not make the view again is not a missing one.
    if (recreating_) {
      log_error(kLogTarget, "the web view could not be made again, the window says so: " + why);
    } else {
      log_error(kLogTarget, "the web view cannot start, the window shows the missing-runtime page: " + why);
    }
    show_missing_runtime(win_, why, !recreating_);
  }

  // The view goes; the environment stays to hear its browser process end.
  void close_view() {
    *alive_ = false;
    alive_ = std::make_shared<bool>(true);
    if (view_) view_->Release();
    view_ = nullptr;
    if (controller_) {
      controller_->Close();
      controller_->Release();
    }
    controller_ = nullptr;
  }

  // Runs from the environment's callback, so env_ is set. The window handle becomes the parent of
  // the web view.
  void create_controller() {
    auto alive = alive_;
    auto* done = make_handler<ControllerDone>([this, alive](HRESULT result, ICoreWebView2Controller* c) -> HRESULT {
      if (!*alive) return S_OK;
      if (FAILED(result) || !c) {
        fail("the WebView2 controller cannot be created: " + hresult_text(result));
        return S_OK;
      }
      controller_ = c;
      controller_->AddRef();
      // controller_ has to be set first, as configure works on the member.
      HRESULT hr = configure();
      if (FAILED(hr)) fail("the web view cannot be set up: " + hresult_text(hr));
      return S_OK;
    });
    HRESULT hr = env_->CreateCoreWebView2Controller(win_.hwnd, done);
    done->Release();
    if (FAILED(hr)) fail("the WebView2 controller cannot be created: " + hresult_text(hr));
  }

  HRESULT configure() {
    HRESULT hr = controller_->get_CoreWebView2(&view_);
    if (FAILED(hr)) return hr;
    ICoreWebView2Settings* settings = nullptr;
    if (FAILED(hr = view_->get_Settings(&settings))) return hr;
    hr = apply_settings(settings, win_.config, kDebugBuild);
    settings->Release();
    if (FAILED(hr)) return hr;
    // Files dropped on the page stay its HTML drag-and-drop events (navigations to file: refused).
    ICoreWebView2Controller4* c4 = nullptr;
    if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller4, reinterpret_cast<void**>(&c4))) && c4) {
      c4->put_AllowExternalDrop(TRUE);
      c4->Release();
    }
    // The theme's colour until the page paints: no white flash in a dark window.
    apply_background(controller_, apps_use_dark_theme());
    if (FAILED(hr = prepare_view(view_, document_script(win_.label, backend_.host()->init_script())))) return hr;

    EventRegistrationToken token;
    auto* resources = make_handler<ResourceRequested>(
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return on_resource(args); });
    view_->add_WebResourceRequested(resources, &token);
    resources->Release();

    auto* starting = make_handler<NavigationStarting>(
        [document = main_document_](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          ++*document;  // answers for the page that leaves are not for the next one
          return answer_navigation(args);
        });
    view_->add_NavigationStarting(starting, &token);
    starting->Release();

    auto* windows = make_handler<NewWindow>([this](ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) {
      LPWSTR raw = nullptr;
      const std::string page = SUCCEEDED(sender->get_Source(&raw)) ? take_text(raw) : std::string();
      return answer_new_window(args, page, admits(), [this](const std::string& uri) {
        if (Status st = backend_.open_uri(uri); !st) log_warn(kLogTarget, st.error().message);
      });
    });
    view_->add_NewWindowRequested(windows, &token);
    windows->Release();

    auto* permission = make_handler<Permission>(
        [this](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) { return answer_permission(args, admits()); });
    view_->add_PermissionRequested(permission, &token);
    permission->Release();

    auto* loading = make_handler<ContentLoading>([this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
      // A new document replaced the page: what the old one registered goes with it.
      if (auto* host = backend_.host()) host->on_page_gone(win_.label);
      return S_OK;
    });
    view_->add_ContentLoading(loading, &token);
    loading->Release();

    auto* completed = make_handler<NavigationCompleted>(
        [this](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
          BOOL success = FALSE;
          args->get_IsSuccess(&success);
          LPWSTR raw = nullptr;
          const std::string uri = SUCCEEDED(sender->get_Source(&raw)) ? take_text(raw) : std::string();
          const bool local = origin_of(uri) == origin_of(kLocalOrigin);
          if (success) {
            hang_.reset();
            recovery_.on_load_finished(local);
            return S_OK;
          }
          COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
          args->get_WebErrorStatus(&status);
          if (!stands_in_for(uri, win_.config.url, status)) {
            log_info(kLogTarget, fill("loading {} failed (web error {})", {uri, std::to_string(status)}));
            return S_OK;
          }
          // Started before the network, or the service is down: the local page and its retry.
          log_warn(kLogTarget, fill("{} cannot be reached (web error {}); showing the local page",
                                    {uri, std::to_string(status)}));
          sender->Navigate(widen(local_page()).c_str());
          return S_OK;
        });
    view_->add_NavigationCompleted(completed, &token);
    completed->Release();

    auto alive = alive_;
    auto* failed = make_handler<ProcessFailed>([this, alive](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
      if (!*alive) return S_OK;
      COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
      args->get_ProcessFailedKind(&kind);
      const ProcessFailureAction action = action_for(kind);
      // A busy page is reported every few seconds: its own lines say what happens.
      if (action != ProcessFailureAction::Busy)
        log_warn(kLogTarget, fill("page process of window `{}` failed (kind {})", {win_.label, std::to_string(kind)}));
      on_process_failed(action);
      return S_OK;
    });
    view_->add_ProcessFailed(failed, &token);
    failed->Release();

    listen_for_messages();

    auto* dialog = make_handler<ScriptDialog>(
        [](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) { return answer_script_dialog(args); });
    view_->add_ScriptDialogOpening(dialog, &token);
    dialog->Release();

    ICoreWebView2_4* v4 = nullptr;
    if (SUCCEEDED(view_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(&v4))) && v4) {
      auto* download = make_handler<Download>(
          [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) { return answer_download(args); });
      v4->add_DownloadStarting(download, &token);
      download->Release();
      v4->Release();
    }
    ICoreWebView2_18* v18 = nullptr;
    if (SUCCEEDED(view_->QueryInterface(IID_ICoreWebView2_18, reinterpret_cast<void**>(&v18))) && v18) {
      auto* scheme = make_handler<ExternalScheme>(
          [this](ICoreWebView2* sender, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
            LPWSTR raw = nullptr;
            const std::string top = SUCCEEDED(sender->get_Source(&raw)) ? take_text(raw) : std::string();
            return answer_external_scheme(args, admits(), top);
          });
      v18->add_LaunchingExternalUriScheme(scheme, &token);
      scheme->Release();
      v18->Release();
    } else {
      log_warn(kLogTarget, "the WebView2 runtime is older than LaunchingExternalUriScheme: outside handlers get "
                           "the engine's own prompt");
    }

    ICoreWebView2_14* v14 = nullptr;
    if (SUCCEEDED(view_->QueryInterface(IID_ICoreWebView2_14, reinterpret_cast<void**>(&v14))) && v14) {
      auto* cert = make_handler<CertificateError>(
          [](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
            return answer_certificate_error(args);
          });
      v14->add_ServerCertificateErrorDetected(cert, &token);
      cert->Release();
      v14->Release();
    }

    RECT client;
    ::GetClientRect(win_.hwnd, &client);
    controller_->put_Bounds(client);
    // Created hidden: the page starts hidden and shows with the window.
    page_shown_ = ::IsWindowVisible(win_.hwnd) && !::IsIconic(win_.hwnd);
    apply_page_shown(controller_, page_shown_);
    // A runtime installed after the start: the page gives way to the web view.
    hide_missing_runtime(win_);
    if (recreating_) log_info(kLogTarget, fill("window `{}`: the web view is back", {win_.label}));
    recreating_ = false;
    if (::GetActiveWindow() == win_.hwnd && !::IsIconic(win_.hwnd)) frame_message(WM_SETFOCUS, 0);
    std::string url = pending_url_.empty() ? win_.config.url : pending_url_;
    if (!url.empty()) view_->Navigate(widen(url).c_str());
    return S_OK;
  }

  // The message channel: where a runtime leaves a bridge request's Origin header out, the page
  // script sends the call as a web message, whose sending document the engine names. Each
  // frame's answers go to that frame, and only while it still shows the document that asked.
  void listen_for_messages() {
    EventRegistrationToken token;
    auto* main = make_handler<MessageReceived>(
        [this, document = main_document_](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
          sender->AddRef();
          on_message(args, [sender](const std::wstring& answer) { sender->PostWebMessageAsJson(answer.c_str()); },
                     [sender] { sender->Release(); }, document, true);
          return S_OK;
        });
    view_->add_WebMessageReceived(main, &token);
    main->Release();

    ICoreWebView2_4* v4 = nullptr;
    if (FAILED(view_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(&v4))) || !v4) return;
    auto* created = make_handler<FrameCreated>([this](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
      ICoreWebView2Frame* frame = nullptr;
      if (FAILED(args->get_Frame(&frame)) || !frame) return S_OK;
      ICoreWebView2Frame2* f2 = nullptr;
      if (SUCCEEDED(frame->QueryInterface(IID_ICoreWebView2Frame2, reinterpret_cast<void**>(&f2))) && f2) watch_frame(f2);
      if (f2) f2->Release();
      frame->Release();
      return S_OK;
    });
    v4->add_FrameCreated(created, &token);
    created->Release();
    v4->Release();
  }

  void watch_frame(ICoreWebView2Frame2* frame) {
    EventRegistrationToken token;
    auto document = std::make_shared<unsigned>(0);
    auto* navigating = make_handler<FrameNavigation>([document](ICoreWebView2Frame*, ICoreWebView2NavigationStartingEventArgs*) {
      ++*document;
      return S_OK;
    });
    frame->add_NavigationStarting(navigating, &token);
    navigating->Release();
    auto* gone = make_handler<FrameDestroyed>([document](ICoreWebView2Frame*, IUnknown*) {
      ++*document;
      return S_OK;
    });
    frame->add_Destroyed(gone, &token);
    gone->Release();
    auto* message = make_handler<FrameMessage>(
        [this, document](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
          ICoreWebView2Frame2* f2 = nullptr;
          if (FAILED(sender->QueryInterface(IID_ICoreWebView2Frame2, reinterpret_cast<void**>(&f2))) || !f2) return S_OK;
          on_message(args, [f2](const std::wstring& answer) { f2->PostWebMessageAsJson(answer.c_str()); },
                     [f2] { f2->Release(); }, document, false);
          return S_OK;
        });
    frame->add_WebMessageReceived(message, &token);
    message->Release();
  }

  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args, std::function<void(const std::wstring&)> post,
                  std::function<void()> done, const std::shared_ptr<unsigned>& document, bool top_frame) {
    LPWSTR raw = nullptr;
    const std::string source = SUCCEEDED(args->get_Source(&raw)) ? take_text(raw) : "";
    raw = nullptr;
    const std::string text = SUCCEEDED(args->get_WebMessageAsJson(&raw)) ? take_text(raw) : "";
    MessageVerdict verdict = judge_message(source, text, win_.label, top_frame, tickets_);
    if (!verdict.ours) {
      done();
      return;
    }
    // Answered once, on the loop, to the document that asked: a frame that navigated meanwhile
    // gets nothing (its new document did not ask).
    struct Pending {
      std::shared_ptr<bool> alive;
      std::shared_ptr<LoopQueue> queue;
      std::shared_ptr<unsigned> document;
      unsigned asked_in = 0;
      nlohmann::json id;
      std::function<void(const std::wstring&)> post;
      std::function<void()> done;
      std::atomic<bool> answered{false};
      void answer(bool ok, nlohmann::json value) {
        if (answered.exchange(true)) return;
        queue->post([a = alive, d = document, at = asked_in, p = post, fin = done, text = message_answer(id, ok, value)] {
          if (*a && *d == at) p(widen(text));
          fin();
        });
      }
      ~Pending() {
        if (!answered) answer(false, "the command ended without an answer");
      }
    };
    auto pending = std::make_shared<Pending>();
    pending->alive = alive_;
    pending->queue = backend_.queue();
    pending->document = document;
    pending->asked_in = *document;
    pending->id = verdict.id;
    pending->post = std::move(post);
    pending->done = std::move(done);
    if (!verdict.call) {
      log_warn(kLogTarget, "a call over the message channel from " + web_origin(source) + " was refused: " + verdict.error);
      pending->answer(false, verdict.error);
      return;
    }
    // The page script waits a bounded time for this, then as long as the command takes.
    backend_.queue()->post([a = alive_, d = document, at = pending->asked_in, p = pending->post, text = message_received(verdict.id)] {
      if (*a && *d == at) p(widen(text));
    });
    backend_.host()->on_invoke(std::move(*verdict.call), [pending](InvokeResponse r) {
      pending->answer(r.ok, r.ok ? r.value : nlohmann::json(r.error));
    });
  }

  // The capability's own check, as a call of `command` from that page would meet it.
  Admits admits() {
    // Builds the request a page would have sent, without a payload, so that links and
    // notifications obey the same rules as direct calls.
    return [this](const std::string& command, const std::string& uri) {
      InvokeRequest probe;
      probe.command = command;
      probe.window_label = win_.label;
      probe.webview_label = win_.label;
      const std::string origin = origin_of(uri);
      probe.local = !origin.empty() && origin == origin_of(kLocalOrigin);
      probe.origin = probe.local ? std::string(kLocalOrigin) : origin;
      // A page without an origin, such as "about:blank", is refused before the rules are asked.
      return !origin.empty() && authority_.allowed(probe, false);
    };
  }

  void respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status, const std::string& type,
               const std::string& origin, const std::string& body, const std::string& allow_headers = "") {
    ICoreWebView2WebResourceResponse* response = nullptr;
    if (SUCCEEDED(make_response(env_, status, type, origin, body, &response, allow_headers)) && response) {
      args->put_Response(response);
      response->Release();
    }
  }

  HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ICoreWebView2WebResourceRequest* request = nullptr;
    if (FAILED(args->get_Request(&request)) || !request) return S_OK;
    LPWSTR raw = nullptr;
    std::string uri = SUCCEEDED(request->get_Uri(&raw)) ? take_text(raw) : "";
    if (uri.rfind(kLocalOrigin, 0) == 0) {
      request->Release();
      LocalContent content = backend_.host()->local_content(local_path(uri));
      if (content.mime.empty()) {
        respond(args, 404, "text/plain", "", "");
      } else {
        respond(args, 200, content.mime, "", std::string(content.body.begin(), content.body.end()));
      }
      return S_OK;
    }
    raw = nullptr;
    const std::string top = view_ && SUCCEEDED(view_->get_Source(&raw)) ? take_text(raw) : std::string();
    BridgeVerdict verdict = judge_bridge_request(request, win_.label, top, &tickets_, request_source(args));
    request->Release();
    if (!verdict.call) {
      respond(args, verdict.status, verdict.status == 204 ? "text/plain" : "application/json", verdict.origin,
              verdict.body, verdict.allow_headers);
      return S_OK;
    }
    // The answer may come later and from another thread: held open with a deferral, finished on the loop.
    ICoreWebView2Deferral* deferral = nullptr;
    if (FAILED(args->GetDeferral(&deferral)) || !deferral) return S_OK;
    args->AddRef();
    // Answered once, from any thread; finished on the loop. A responder dropped without an
    // answer must not leave the page waiting forever.
    struct Pending {
      WebView2Host* host;
      std::shared_ptr<bool> alive;
      std::shared_ptr<LoopQueue> queue;
      ICoreWebView2WebResourceRequestedEventArgs* args;
      ICoreWebView2Deferral* deferral;
      std::string origin;
      std::atomic<bool> answered{false};
      void answer(int status, std::string body) {
        if (answered.exchange(true)) return;
        queue->post([h = host, a = alive, r = args, d = deferral, o = origin, status, b = std::move(body)] {
          if (*a) h->respond(r, status, "application/json", o, b);
          d->Complete();
          d->Release();
          r->Release();
        });
      }
      ~Pending() {
        if (!answered) answer(500, nlohmann::json("the command ended without an answer").dump());
      }
    };
    auto pending = std::make_shared<Pending>();
    pending->host = this;
    pending->alive = alive_;
    pending->queue = backend_.queue();
    pending->args = args;
    pending->deferral = deferral;
    pending->origin = verdict.origin;
    Responder responder = [pending](InvokeResponse r) {
      auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
      pending->answer(r.ok ? 200 : 400, r.ok ? dump(r.value) : dump(nlohmann::json(r.error)));
    };
    backend_.host()->on_invoke(std::move(*verdict.call), std::move(responder));
    return S_OK;
  }

  Win32Backend& backend_;
  Win32Win& win_;
  std::shared_ptr<bool> alive_;
  ICoreWebView2Environment* env_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  std::string pending_url_;
  bool page_shown_ = false;  // what the engine was last told
  PageRecovery recovery_;
  HangWatch hang_;
  ChannelTickets tickets_;  // calls whose fetch came without an Origin header
  std::shared_ptr<unsigned> main_document_ = std::make_shared<unsigned>(0);  // the main frame's navigations
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);  // false once the host is gone
  std::shared_ptr<bool> browser_exited_;    // this environment's browser process has ended
  std::shared_ptr<bool> waiting_for_exit_;  // a new view waits for that end
  bool can_wait_for_exit_ = false;          // the runtime reports it (ICoreWebView2Environment5)
  bool recreating_ = false;                 // a failure now is not a missing runtime
  const int id_ = hosts().next++;           // among the windows that take a runtime update together
  Authority authority_;
};

}  // namespace

std::unique_ptr<WebViewHost> start_webview(Win32Backend& backend, Win32Win& win) {
  auto host = std::make_unique<WebView2Host>(backend, win);
  // Null means that the start failed at once and the missing-runtime page is already showing.
  // Destroying the host clears its flag, so no late callback reaches it.
  if (!host->start()) return nullptr;
  return host;
}

}  // namespace tarvex::shell::win32
