// The update service: settings, check, download with the signature check as bytes arrive,
// install through the backend, and the page-script commands.
#include "shell/services/updater/updater.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "shell/services/updater/memory_hint.hpp"

#include "shell/impl/core.hpp"
#include "shell/impl/bounded_json.hpp"
#include "shell/log.hpp"
#include "shell/process_start.hpp"
#include "shell/services/updater/endpoint.hpp"
#include "shell/services/updater/http.hpp"
#include "shell/services/updater/installer_kind.hpp"
#include "shell/services/updater/minisign.hpp"
#include "shell/services/updater/package.hpp"
#include "shell/services/updater/release_comment.hpp"
#include "shell/services/updater/release_manifest.hpp"
#include "tarvex/settings.hpp"

namespace tarvex::shell {
namespace {

using namespace updater;

constexpr std::string_view kTarget = "updater";
constexpr std::string_view kSystem = settings::kSystemName;
constexpr std::string_view kArch = "x86_64";

// What one updater works from, filled by read_settings. The key stays in its text form and is
// parsed again at each use.
struct Settings {
  std::string endpoint;
  std::string pubkey;
  InstallerOptions installer;
  std::string extra_ca_file;
  std::uint64_t max_package_bytes = settings::kUpdateMaxBytes;
};

// 1048576 bytes, the "1 MiB" of the error text in check(); the two must change together.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

constexpr const char* kUpdatedByPackageManager = "updates come from the system's package manager";
// What page script hears when it asks this copy to download or install.
constexpr const char* kNotByThisCopy =
    "this copy is updated by the system's package manager (apt), not by the program";

// The level is tested first, so the message is not put together when debug logging is off.
void debug(std::string_view pattern, std::string_view value) {
  if (log_enabled(Level::Debug)) log(Level::Debug, kTarget, fill(pattern, {value}));
}

// Reads the "updater" object of the plugin configuration. A missing endpoint or key, an unusable
// key or an unknown install mode is an error; other optional values of the wrong type are passed
// over and leave the default.
Result<Settings> read_settings(const json& plugins) {
  auto it = plugins.find("updater");
  if (it == plugins.end() || !it->is_object()) return make_error("the updater is not configured");
  const json& cfg = *it;
  Settings s;
  auto endpoints = cfg.find("endpoints");
  if (endpoints == cfg.end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string() ||
      (*endpoints)[0].get<std::string>().empty())
    return make_error("the updater has no endpoint configured");
  // Only the first endpoint is used; further entries of the array are ignored.
  s.endpoint = (*endpoints)[0].get<std::string>();
  auto pubkey = cfg.find("pubkey");
  if (pubkey == cfg.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
    return make_error("the updater has no public key configured");
  s.pubkey = pubkey->get<std::string>();
  // Parsed here only to report a bad key before any request is made; the result is dropped.
  if (auto key = MinisignPublicKey::from_base64_file(s.pubkey); !key)
    return make_error("the updater's public key is unusable: " + key.error().message);
  if (auto win = cfg.find("windows"); win != cfg.end() && win->is_object()) {
    if (auto mode = win->find("installMode"); mode != win->end()) {
      if (!mode->is_string() || !valid_install_mode(mode->get<std::string>()))
        return make_error("the updater's install mode must be \"basicUi\", \"quiet\" or \"passive\"");
      s.installer.mode = mode->get<std::string>();
    }
    if (auto args = win->find("installerArgs"); args != win->end() && args->is_array()) {
      // Entries that are not strings are skipped, and the rest keep their order on the installer's
      // command line.
      for (const auto& a : *args)
        if (a.is_string()) s.installer.installer_args.push_back(a.get<std::string>());
    }
  }
  s.extra_ca_file = settings::kExtraCaFile;
  if (auto ca = cfg.find("extraCaFile"); ca != cfg.end() && ca->is_string()) s.extra_ca_file = ca->get<std::string>();
  // A configuration may lower the compiled-in bound, never raise it.
  if (auto max = cfg.find("maxPackageBytes"); max != cfg.end() && max->is_number_unsigned())
    s.max_package_bytes = std::min<std::uint64_t>(s.max_package_bytes, max->get<std::uint64_t>());
  return s;
}

// The running program's own arguments (after the program name).
std::vector<std::string> own_arguments() {
  auto args = current_arguments();
  // Erasing from an empty vector would be undefined, hence the test.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Hashes the received bytes on a thread of its own, right behind the transfer: one pass over
// the package that overlaps the download instead of following it.
class HashBehind {
 public:
  // `most`: the bytes there may ever be, so growth never reserves past it.
  HashBehind(MinisignVerifier& verifier, std::vector<std::uint8_t>& bytes, std::size_t most)
      : verifier_(verifier), bytes_(bytes), most_(most) {
    // Started in the body, when the members that run() reads have been initialised.
    thread_ = std::thread([this] { run(); });
  }
  // Covers the ways out that skip finish(), such as an exception: destroying a thread that is
  // still joinable would end the program. After an explicit finish() this does nothing.
  ~HashBehind() { finish(); }

  // The announced length, up to 1 GiB: more than that grows as it arrives. The room is
  // reserved, not filled: zeroing it first would touch every page once more.
  void reserve(std::size_t n) {
    // The announced length is only the host's word, so it reserves at most 1 GiB; append() makes
    // more room if more bytes really come.
    grow(std::min<std::size_t>(n, std::size_t{1} << 30));
    // Large pages where the system offers them: a 128 MiB package is otherwise tens of
    // thousands of page faults, which cost more than the copy.
    hint_large_pages(bytes_.data(), bytes_.capacity());
  }

  // Called by the receiving thread alone. When the room runs out, capacity doubles but stops at
  // most_, unless the piece itself needs more: with 90 bytes held, capacity 100, most_ 150 and a
  // piece of 20, it grows to max(110, min(200, 150)) = 150. The caller keeps the total within
  // most_.
  void append(std::span<const std::uint8_t> piece) {
    if (bytes_.size() + piece.size() > bytes_.capacity())
      grow(std::max(bytes_.size() + piece.size(), std::min(bytes_.capacity() * 2, most_)));
    // Within the capacity: nothing moves, and the hasher reads only below the published size.
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    // The new size is published only after the bytes are in place, and the lock makes them visible
    // to the hashing thread before it reads them.
    std::lock_guard lock(mu_);
    size_ = bytes_.size();
    cv_.notify_all();
  }

  // Waits until every byte is hashed.
  void finish() {
    {
      // done_ does not discard pending bytes: run() leaves only once hashed_ has reached size_. A
      // repeated call returns at once, so only the first one joins. No append() may follow.
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      cv_.notify_all();
    }
    // Joined without the lock, because run() needs mu_ to hash the rest and return.
    thread_.join();
  }

 private:
  // Reallocation only while the hasher is not reading.
  void grow(std::size_t capacity) {
    // The lock stays held through the reallocation, so no new pass can start on the old buffer. A
    // pass already running has released the lock, and busy_ is what makes this wait for it.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !busy_; });
    bytes_.reserve(capacity);
    // reserve() may have moved the bytes; the hasher must read from the new address.
    base_ = bytes_.data();
  }

  // The hashing thread. Each round takes all that has been published and not yet hashed: with
  // size_ 300 and hashed_ 100 it hashes 200 bytes in one call, and what arrives meanwhile waits
  // for the next round. The bytes therefore reach the verifier in order and once each.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || hashed_ < size_; });
      if (hashed_ == size_ && done_) return;
      const std::uint8_t* from = base_ + hashed_;
      std::size_t n = size_ - hashed_;
      // Set before the lock is released, so that grow() cannot slip in and free the buffer under
      // the hash.
      busy_ = true;
      // Hashing runs unlocked; otherwise append() would stall the transfer for the length of each
      // pass.
      lock.unlock();
      verifier_.update(std::span<const std::uint8_t>(from, n));
      lock.lock();
      busy_ = false;
      hashed_ += n;
      // Wakes a grow() that waits for busy_ to clear.
      cv_.notify_all();
    }
  }

  // Used by the hashing thread without a lock, so the owner may touch it again only after
  // finish().
  MinisignVerifier& verifier_;
  std::vector<std::uint8_t>& bytes_;   // the receiver's alone; the hasher reads through base_
  std::size_t most_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::uint8_t* base_ = nullptr;  // under mu_
  std::size_t size_ = 0, hashed_ = 0;   // under mu_
  // Both are under mu_. busy_: a pass is reading the buffer; done_: no more bytes will come.
  bool busy_ = false, done_ = false;
  std::thread thread_;
};

// Runs one update in three steps: check() finds a newer release, download() fetches and verifies
// its package, install() verifies the package once more and starts its installer. Nothing is
// remembered between the steps: the caller carries the Release and the bytes from one to the next.
class UpdaterImpl final : public Updater {
 public:
  UpdaterImpl(AppHandle app, Settings settings) : app_(std::move(app)), settings_(std::move(settings)) {
    user_agent_ = (app_.config().package_name.empty() ? std::string("tarvex-updater") : app_.config().package_name) +
                  "/" + app_.package_version();
  }

  // Asks the endpoint for the manifest and answers with a release only when its version is higher
  // than the running one. An empty optional is a success and means there is no update; a failed
  // request or unusable manifest is an error.
  Result<std::optional<Release>> check() override {
    debug("checking for updates {}", settings_.endpoint);
    if (auto st = require_https(settings_.endpoint); !st) return st.error();
    auto kind = running_installer_kind();
    std::string url = substitute_variables(
        settings_.endpoint, {app_.package_version(), std::string(kSystem), std::string(kArch), kind.value_or("unknown")});

    std::string body;
    bool too_large = false;
    HttpCallbacks cb;
    // A length is not always announced, so this is only the early refusal; on_body counts what
    // really arrives.
    cb.on_headers = [&too_large](long, std::optional<std::uint64_t> length) {
      too_large = length && *length > kMaxManifestBytes;
      return !too_large;
    };
    cb.on_body = [&body, &too_large](std::span<const std::uint8_t> piece) {
      // Tested before the append, so body never exceeds the bound.
      if (body.size() + piece.size() > kMaxManifestBytes) {
        too_large = true;
        return false;
      }
      body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    };
    auto status = http_get({url, "application/json", user_agent_, settings_.extra_ca_file}, cb);
    // Only for a successful answer that has a body: an oversized error page is reported by its
    // status further down.
    if (status && too_large && status.value() >= 200 && status.value() <= 299 && status.value() != 204)
      return make_error("the update response is larger than 1 MiB");
    if (!status) {
      log_error(kTarget, fill("failed to check for updates: {}", {status.error().message}));
      return status.error();
    }
    long code = status.value();
    // Has to come before the range test, since 204 is also a 2xx code but brings no JSON to parse.
    if (code == 204) {
      debug("update endpoint returned 204 No Content", "");
      return std::optional<Release>{};
    }
    if (code < 200 || code > 299) {
      log_error(kTarget, "update endpoint did not respond with a successful status code");
      return make_error("Could not fetch a valid release JSON from the remote");
    }

    auto parsed = parse_bounded_json(body);
    if (!parsed) return make_error("the update response is " + parsed.error().message);
    json value = std::move(parsed).value();
    debug("update response: {}", value.dump());
    auto manifest = parse_release_manifest(value);
    if (!manifest) {
      log_error(kTarget, fill("failed to deserialize update response: {}", {manifest.error().message}));
      return manifest.error();
    }
    const auto& m = manifest.value();
    debug("parsed release response {}", value.dump());

    auto current = SemVer::parse(app_.package_version());
    if (!current) return make_error("the running version is not a semantic version: " + current.error().message);
    // Equal or older versions end here. Build metadata does not count, so 1.4.0+2 is no update for
    // 1.4.0.
    if (!(m.version > current.value())) return std::optional<Release>{};

    // An unknown installer kind is passed as an empty string here, while the address above gets
    // the word "unknown".
    auto keys = platform_keys(kSystem, kArch, kind.value_or(""));
    debug("Searching for updater target '{}' in release data", keys.front());
    auto picked = pick_package(m, keys);
    if (!picked) return picked.error();

    Release r;
    // The host's own spelling is kept, not a rebuilt one; download() and install() compare it with
    // the version in the signed comment.
    r.version = m.version_text;
    r.current_version = app_.package_version();
    r.notes = m.notes;
    r.pub_date = m.pub_date;
    r.download_url = picked.value().second.url;
    r.signature = picked.value().second.signature;
    r.target = picked.value().first;
    // Moved last, because the debug output above still reads value.
    r.raw = std::move(value);
    return std::optional<Release>(std::move(r));
  }

  // Fetches the package and returns it only if the signature fits the bytes and the signed comment
  // fits the release. The callbacks report the transfer alone: on_finish runs before the signature
  // is judged, so an error can still follow it.
  Result<std::vector<std::uint8_t>> download(const Release& release,
                                             std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
                                             std::function<void()> on_finish) override {
    auto key = MinisignPublicKey::from_base64_file(settings_.pubkey);
    if (!key) return key.error();
    auto signature = MinisignSignature::from_base64_file(release.signature);
    if (!signature) return signature.error();
    // Copied now, since the signature is moved into the verifier on the next line.
    const std::string trusted_comment = signature.value().trusted_comment;
    auto verifier = MinisignVerifier::create(key.value(), std::move(signature).value());
    if (!verifier) return verifier.error();

    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> length;
    long bad_status = 0;
    bool too_large = false;
    const std::uint64_t max = settings_.max_package_bytes;
    // Declared after bytes and the verifier, so it is destroyed, and its thread joined, before
    // either of them goes.
    HashBehind hasher(verifier.value(), bytes, static_cast<std::size_t>(max));
    HttpCallbacks cb;
    cb.on_headers = [&](long status, std::optional<std::uint64_t> content_length) {
      if (status < 200 || status > 299) {
        // Kept aside so that the error can name the code that stopped the transfer, whatever
        // http_get returns after the refusal.
        bad_status = status;
        return false;
      }
      if (content_length && *content_length > max) {  // refused before a byte is kept
        too_large = true;
        return false;
      }
      length = content_length;
      // Reached only when the length is within max, so the reservation is bounded by the settings
      // too.
      if (content_length) hasher.reserve(static_cast<std::size_t>(*content_length));
      return true;
    };
    cb.on_body = [&](std::span<const std::uint8_t> piece) {
      // Catches a missing or understated length. The test precedes append(), which relies on the
      // total staying within max.
      if (bytes.size() + piece.size() > max) {  // a host that sends more than it may ends here
        too_large = true;
        return false;
      }
      hasher.append(piece);
      if (on_chunk) on_chunk(piece.size(), length);
      return true;
    };
    auto status = http_get({release.download_url, "application/octet-stream", user_agent_, settings_.extra_ca_file}, cb);
    // The thread must have ended before bytes is emptied or the verifier is read below, on the
    // failure paths as well.
    hasher.finish();
    // Comes before the status test, so a transfer stopped for its size is reported as such and not
    // as a failed request.
    if (too_large) {
      std::vector<std::uint8_t>().swap(bytes);
      return make_error("the update package is larger than " + std::to_string(max) + " bytes");
    }
    if (!status) return status.error();
    if (bad_status != 0 || status.value() < 200 || status.value() > 299)
      return make_error("Download request failed with status: " + std::to_string(bad_status ? bad_status : status.value()));
    if (on_finish) on_finish();
    // The hash is complete by now; this gives the verdict on the signature. Until it succeeds the
    // bytes must not be handed out.
    if (auto st = verifier.value().finish(bytes); !st) return st.error();
    if (auto st = check_release_comment(trusted_comment, release.version, release.download_url); !st) return st.error();
    return bytes;
  }

  // Returns only on failure; on success the process ends here. The bytes come from the caller and
  // may have been kept since the download, so signature and release are checked again before
  // anything is written to disk.
  Status install(const Release& release, const std::vector<std::uint8_t>& bytes) override {
    if (auto st = minisign_verify(bytes, settings_.pubkey, release.signature); !st) return st.error();
    auto signature = MinisignSignature::from_base64_file(release.signature);
    if (!signature) return signature.error();
    if (auto st = check_release_comment(signature.value().trusted_comment, release.version, release.download_url); !st)
      return st.error();
    auto written = write_installer(bytes, default_temp_root());
    if (!written) return written.error();
    // Noted before the start, because a successful start leaves no later moment in this process to
    // remove the folder.
    note_installer_folder(app_.config().identifier, written.value().folder);

    const char* root = std::getenv("SYSTEMROOT");
    // written stays alive past the start, and with it the hold on the installer file.
    auto argv = installer_command_line(written.value(), settings_.installer, own_arguments(),
                                       root ? std::optional<std::string>(root) : std::nullopt);
    auto core = app_.core();
    // The start runs on the event loop, and its result is returned to this thread, so the locals
    // captured by reference outlive the call.
    Status started = core->on_loop([&core, &argv] { return core->backend->spawn_detached(argv); });
    if (!started) {
      // The hold has to go first: on Windows a file with an open handle that does not share
      // deletion cannot be deleted.
      written.value().held.reset();
      std::error_code ignored;
      std::filesystem::remove_all(written.value().folder, ignored);  // nothing left behind for a refused start
      return started.error();
    }
    // A failed install must not leave the user without the program. The installer runs on
    // whether or not the watch could be set up.
    InstallerWatch watch{written.value().folder, written.value().type == InstallerType::Msi,
                         app_.config().identifier, own_arguments()};
    if (auto st = watch_installer(watch); !st)
      log_warn(kTarget, "no relaunch after a failed install: " + st.error().message);
    // The clean-up follows a start that worked: it cannot be undone (the single-instance
    // listener gone, the exit-time save spent), and a refused start must leave all as it was.
    app_.cleanup_before_exit();
    // The installer takes over.
    std::fflush(nullptr);
    // Ends the process without running destructors or exit handlers, which is why the streams were
    // flushed by hand just before.
    std::_Exit(0);
  }

 private:
  AppHandle app_;
  Settings settings_;
  std::string user_agent_;
};

// The answer page script gets from a check. rid is its handle for the later download and install
// calls; a missing date or body becomes null.
json release_metadata(std::uint32_t rid, const Release& r) {
  return json{{"rid", rid},
              {"currentVersion", r.current_version},
              {"version", r.version},
              {"date", r.pub_date ? json(*r.pub_date) : json(nullptr)},
              {"body", r.notes ? json(*r.notes) : json(nullptr)},
              {"rawJson", r.raw}};
}

}  // namespace

// State shared by the service and its commands. The service owns it; the commands hold it weakly
// and take a strong reference for the length of a task. mu guards core, holder and the bytes of
// the entries.
struct UpdaterService::Impl {
  std::mutex mu;
  // Weak: the shell owns this service, and a strong handle here would keep the shell alive.
  std::weak_ptr<detail::Core> core;
  // A release page script holds by resource id; it goes with the page that made it.
  struct Entry {
    Release release;
    // Empty until a download is kept, and again once taken or displaced by another entry's
    // package.
    std::optional<std::vector<std::uint8_t>> bytes;  // under mu
  };
  // The one handle whose package is kept: a page that downloads again and again keeps one.
  std::weak_ptr<Entry> holder;  // under mu

  // Builds a new updater for each call, so the settings are read anew and a faulty configuration
  // shows up as the error of that call, not at start-up.
  Result<std::shared_ptr<Updater>> make_updater() {
    std::shared_ptr<detail::Core> live;
    {
      std::lock_guard lock(mu);
      // Only the pointer is fetched under the lock; reading the settings needs none.
      live = core.lock();
    }
    if (updater::installed_by_package_manager()) return make_error(kNotByThisCopy);
    if (!live) return make_error("the update service has not been started");
    std::optional<AppHandle> handle(std::in_place, std::move(live));
    auto settings = read_settings(handle->config().plugins);
    if (!settings) return settings.error();
    return std::shared_ptr<Updater>(std::make_shared<UpdaterImpl>(*handle, std::move(settings).value()));
  }

  // Gives null for an id that names no entry. The shared pointer keeps the entry alive for a
  // running task even if the page goes meanwhile.
  static std::shared_ptr<Entry> find(const Invoke& call, std::uint32_t rid) {
    return call.app_handle().core()->resources.get<Entry>(rid);
  }

  // Stores a package and drops the one held before. Only the holder can have bytes, so at most one
  // of the two swaps finds any: if A holds a package and B's arrives, A's is dropped and A has to
  // be downloaded again.
  void keep(const std::shared_ptr<Entry>& entry, std::vector<std::uint8_t> bytes) {
    // Declared before the lock guard and so destroyed after it; freeing a large package does not
    // keep others waiting.
    std::optional<std::vector<std::uint8_t>> dropped;  // freed outside the lock
    std::lock_guard lock(mu);
    if (auto previous = holder.lock(); previous && previous != entry) dropped.swap(previous->bytes);
    if (entry->bytes) dropped.swap(entry->bytes);
    entry->bytes = std::move(bytes);
    holder = entry;
  }

  // The package, taken out of the handle: an installed handle keeps no bytes.
  std::optional<std::vector<std::uint8_t>> take(const std::shared_ptr<Entry>& entry) {
    // Swapping under the lock lets just one of two simultaneous installs get the package; the
    // other finds it empty.
    std::lock_guard lock(mu);
    std::optional<std::vector<std::uint8_t>> out;
    out.swap(entry->bytes);
    return out;
  }
};

// Shared, so that the registered commands can hold a weak pointer and notice when the service has
// gone.
UpdaterService::UpdaterService() : impl_(std::make_shared<Impl>()) {}
UpdaterService::~UpdaterService() = default;

// Must run before updater() or a command can work: until core is set, make_updater answers that
// the service has not been started.
Status UpdaterService::start(const AppHandle& app) {
  // What an earlier update's installer ran from: it has ended by now.
  remove_noted_installer_folders(app.config().identifier);
  std::lock_guard lock(impl_->mu);
  impl_->core = app.core();
  return ok_status();
}

Result<std::shared_ptr<Updater>> UpdaterService::updater() { return impl_->make_updater(); }

// A text for copies that the package manager updates, and nothing for copies that update
// themselves.
std::optional<std::string> UpdaterService::updated_elsewhere() {
  if (updater::installed_by_package_manager()) return std::string(kUpdatedByPackageManager);
  return std::nullopt;
}

namespace {

// Sends one message to the page's channel callback, as events are delivered.
void send_to_channel(const std::shared_ptr<detail::Core>& core, const std::string& webview, std::uint64_t handler,
                     const json& message) {
  // For handler 7 and the last event the script ends in runCallback(7, {"event":"Finished"}).
  // dump() escapes quotes and line breaks, so the message stays a single script expression.
  std::string script = "window.__TARVEX_INTERNALS__.runCallback(" + std::to_string(handler) + ", " + message.dump() + ")";
  core->on_loop([&] { (void)core->backend->webview_eval(webview, script); });
}

}  // namespace

void UpdaterService::register_commands(CommandRegistry& registry) {
  // The registry may outlive the service; a strong pointer in the handlers would keep the state
  // alive with it.
  std::weak_ptr<Impl> weak = impl_;
  
  registry.add("plugin:updater|check", [weak](Invoke& call) {
    auto impl = weak.lock();
    if (!impl) return call.reject("the update service has ended");
    // As when no newer release exists: the package manager offers this copy's updates.
    if (updater::installed_by_package_manager()) return call.resolve(nullptr);
    // The handler returns before the task has finished, so the task answers through its own copy
    // of the call.
    Invoke answer = call;
    // The request blocks until the host answers, so it runs in a spawned task, which holds impl
    // strongly until it is done.
    call.app_handle().spawn([impl, answer]() mutable {
      auto up = impl->make_updater();
      if (!up) return answer.reject(up.error().message);
      auto found = up.value()->check();
      if (!found) return answer.reject(found.error().message);
      if (!found.value()) return answer.resolve(nullptr);
      auto entry = std::make_shared<Impl::Entry>();
      entry->release = std::move(*found.value());
      // Registered under the calling page. Only the release is stored; its package comes with a
      // later download.
      std::uint32_t rid = answer.app_handle().core()->resources.add(entry, answer.page());
      answer.resolve(release_metadata(rid, entry->release));
    });
  });

  // Download (and optionally install) the release a check answered, reporting to the page's channel.
  auto downloader = [weak](Invoke& call, bool and_install) {
    // Arguments and resource id are checked before the task is spawned, so a bad call is rejected
    // without any network traffic.
    auto impl = weak.lock();
    if (!impl) return call.reject("the update service has ended");
    if (updater::installed_by_package_manager()) return call.reject(kNotByThisCopy);
    auto rid = call.arg<std::uint32_t>("rid");
    if (!rid) return call.reject(rid.error().message);
    // The channel is optional: without one the download runs the same and reports no progress.
    auto channel = call.optional_arg<std::uint64_t>("onEvent");
    if (!channel) return call.reject(channel.error().message);
    auto entry = Impl::find(call, rid.value());
    if (!entry) return call.reject("resource id " + std::to_string(rid.value()) + " is invalid");
    Invoke answer = call;
    std::optional<std::uint64_t> handler = channel.value();
    call.app_handle().spawn([impl, entry, answer, handler, and_install]() mutable {
      auto core = answer.app_handle().core();
      std::string webview = answer.request().webview_label;
      auto up = impl->make_updater();
      if (!up) return answer.reject(up.error().message);
      bool started = false;
      auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> length) {
        if (!handler) return;
        // "Started" waits for the first piece, because only then is the announced length known; a
        // transfer refused at its headers sends no event.
        if (!started) {
          started = true;
          send_to_channel(core, webview, *handler,
                          {{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
        }
        // chunkLength is the size of this piece, not a running total; the page has to add them up.
        send_to_channel(core, webview, *handler, {{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
      };
      auto on_finish = [&] {
        if (!handler) return;
        // An empty body brings no piece, so "Started" is sent here and the page still sees it
        // before "Finished".
        if (!started) {
          started = true;
          send_to_channel(core, webview, *handler, {{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
        }
        send_to_channel(core, webview, *handler, {{"event", "Finished"}});
      };
      auto bytes = up.value()->download(entry->release, on_chunk, on_finish);
      if (!bytes) return answer.reject(bytes.error().message);
      if (!and_install) {
        // Kept only after download() has verified it; the install command picks it up through the
        // same rid.
        impl->keep(entry, std::move(bytes).value());
        return answer.resolve(nullptr);
      }
      // The bytes go straight to the installer and are not stored in the entry. A successful
      // install ends the process, so what the page hears from here is a failure.
      auto st = up.value()->install(entry->release, bytes.value());
      if (!st) return answer.reject(st.error().message);
      answer.resolve(nullptr);
    });
  };
  registry.add("plugin:updater|download", [downloader](Invoke& call) { downloader(call, false); });
  registry.add("plugin:updater|download_and_install", [downloader](Invoke& call) { downloader(call, true); });

  registry.add("plugin:updater|install", [weak](Invoke& call) {
    auto impl = weak.lock();
    if (!impl) return call.reject("the update service has ended");
    if (updater::installed_by_package_manager()) return call.reject(kNotByThisCopy);
    auto rid = call.arg<std::uint32_t>("rid");
    if (!rid) return call.reject(rid.error().message);
    auto entry = Impl::find(call, rid.value());
    if (!entry) return call.reject("resource id " + std::to_string(rid.value()) + " is invalid");
    Invoke answer = call;
    call.app_handle().spawn([impl, entry, answer]() mutable {
      // Taken before the updater is made, so the package is gone from the handle even if a later
      // step fails; another attempt needs a new download.
      auto bytes = impl->take(entry);
      if (!bytes) return answer.reject("the update has not been downloaded yet");
      auto up = impl->make_updater();
      if (!up) return answer.reject(up.error().message);
      // bytes belongs to this task alone, so a download that replaces the kept package meanwhile
      // does not touch it.
      auto st = up.value()->install(entry->release, *bytes);
      if (!st) return answer.reject(st.error().message);
      answer.resolve(nullptr);
    });
  });
}

}  // namespace tarvex::shell
