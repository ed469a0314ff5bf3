#include "shell/services/single_instance/single_instance.hpp"

#include <mutex>

#include "shell/impl/core.hpp"
#include "shell/log.hpp"
#include "shell/services/single_instance/instance_channel.hpp"

namespace tarvex::shell {

namespace si = single_instance;

struct SingleInstanceService::Impl {
  explicit Impl(SecondInstanceCallback cb) : callback(std::move(cb)) {}
  ~Impl() { release(); }

  void release() {
    std::lock_guard lock(mu);
    // The listener pointer tells whether anything is left to undo, so a second release() does
    // nothing.
    if (listener) {
      listener->stop();
      listener.reset();
      si::remove_socket(paths, claim.dev, claim.ino);
    }
  }

  SecondInstanceCallback callback;
  std::mutex mu;
  si::InstancePaths paths;
  si::Claim claim;
  std::unique_ptr<si::Listener> listener;
};

SingleInstanceService::SingleInstanceService(SecondInstanceCallback callback)
    : impl_(std::make_shared<Impl>(std::move(callback))) {}

SingleInstanceService::~SingleInstanceService() = default;

Status SingleInstanceService::start(const AppHandle& app) {
  auto located = si::locate_instance(app.config().identifier);
  if (!located) return make_error("single instance: " + located.error().message);
  auto paths = located.value();
  auto claim = si::claim_or_hand_over(paths, si::current_hand_over());
  if (!claim) return make_error("single instance: " + claim.error().message);

  if (claim.value().kind != si::Claim::Kind::Primary) si::end_second_start(claim.value().kind);

  std::weak_ptr<detail::Core> weak = app.core();
  auto callback = impl_->callback;
  std::lock_guard lock(impl_->mu);
  impl_->paths = paths;
  impl_->claim = claim.value();
  impl_->listener = std::make_unique<si::Listener>(claim.value().listen_fd, [weak, callback](si::HandOver h) {
    auto core = weak.lock();
    if (!core) return;
    if (h.quit) {
      // An installer of this program replaces or removes its files: the exit-time clean-up
      // (the window-state save among it), then the end with 0.
      core->backend->post([weak] {
        if (auto c = weak.lock()) {
          log_info("single-instance", "an installer asked this instance to end");
          AppHandle(c).exit(0);
        }
      });
      return;
    }
    if (!callback) return;
    // The callback belongs on the loop thread, whatever state the loop is in.
    core->backend->post([weak, callback, h = std::move(h)]() mutable {
      auto c = weak.lock();
      if (!c) return;
      // The window the callback brings forward comes forward with the second start's token.
      if (!h.activation_token.empty()) c->backend->set_activation_token(std::move(h.activation_token));
      callback(AppHandle(c), std::move(h.args), std::move(h.cwd));
    });
  });
  return ok_status();
}

void SingleInstanceService::on_exit(const AppHandle& /*app*/) { impl_->release(); }

}  // namespace tarvex::shell
