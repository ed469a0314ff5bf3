// Opening addresses with the desktop's default handler. Page script may open web, mail and
// telephone addresses only: a file, a program or a custom scheme would let a page start
// local programs.
#include "shell/services/opener/opener.hpp"

#include <algorithm>
#include <cctype>

#include "shell/impl/core.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell {
namespace {

Status check_url(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel")
    return make_error("Not allowed to open url " + url + ": only http, https, mailto and tel addresses are opened");
  bool clean = std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  std::string rest = url.substr(colon + 1);
  bool web = scheme == "http" || scheme == "https";
  if (!clean || rest.empty() || (web && (!rest.starts_with("//") || rest.size() <= 2 || rest[2] == '/')))
    return make_error("Not allowed to open url " + url + ": not a valid address");
  return {};
}

}  // namespace

struct OpenerService::Impl {
  std::mutex mu;
  std::weak_ptr<detail::Core> core;  // the core owns the services

  Status open(const std::string& url) {
    TARVEX_CHECK(check_url(url));
    std::shared_ptr<detail::Core> c;
    {
      std::lock_guard lock(mu);
      c = core.lock();
    }
    if (!c) return make_error("the opener service has not started");
    return c->on_loop([&] { return c->backend->open_uri(url); });
  }
};

OpenerService::OpenerService() : impl_(std::make_shared<Impl>()) {}
OpenerService::~OpenerService() = default;

Status OpenerService::start(const AppHandle& app) {
  std::lock_guard lock(impl_->mu);
  impl_->core = app.core();
  return {};
}

Status OpenerService::open_url(const std::string& url) { return impl_->open(url); }

void OpenerService::register_commands(CommandRegistry& r) {
  r.add("plugin:opener|open_url", commands::sync([impl = impl_](Invoke& i) -> Result<json> {
          TARVEX_TRY(url, i.arg<std::string>("url"));
          TARVEX_TRY(with, i.optional_arg<std::string>("with"));
          // The page does not choose which program runs.
          if (with)
            return make_error("Not allowed to open url " + url + " with " + *with +
                              ": addresses open in the desktop's default handler");
          return commands::done(impl->open(url));
        }));
}

}  // namespace tarvex::shell
