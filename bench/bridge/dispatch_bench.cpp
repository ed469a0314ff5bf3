// A whole command-bridge call of a small command on the headless backend: the check, the
// routing, the command and its answer.
#include <benchmark/benchmark.h>

#include "manifest/capability.hpp"
#include "shell/impl/bounded_json.hpp"
#include "shell/impl/core.hpp"
#include "support/headless_app.hpp"
#include "tarvex/settings.hpp"

namespace {

using tarvex::shell::InvokeRequest;
using tarvex::shell::InvokeResponse;

std::unique_ptr<tarvex::testkit::HeadlessApp> start() {
  static tarvex::shell::Builder builder;
  auto config = tarvex::testkit::test_config();
  config.security.capabilities.push_back(tarvex::manifest::dashboard_access());
  return tarvex::testkit::start_headless(builder, std::move(config));
}

InvokeRequest version_call() {
  InvokeRequest r;
  r.command = "plugin:app|version";
  r.payload = nlohmann::json::object();
  r.window_label = r.webview_label = "main";
  r.origin = std::string("https://") + tarvex::settings::kDashboardHost;
  return r;
}

// As the backend hands a call over from a page: posted to the loop thread, answered, awaited.
void BM_DispatchThroughLoop(benchmark::State& state) {
  auto app = start();
  for (auto _ : state) {
    auto answer = app->backend().invoke(version_call());
    if (!answer || !answer->ok) state.SkipWithError("no answer");
  }
}

// The shell's part alone, on the calling thread.
void BM_DispatchInline(benchmark::State& state) {
  auto app = start();
  auto core = app->app().core();
  InvokeResponse last;
  for (auto _ : state) {
    core->dispatch(version_call(), [&last](InvokeResponse r) { last = std::move(r); });
    benchmark::DoNotOptimize(last);
  }
  if (!last.ok) state.SkipWithError(last.error.c_str());
}

// The call as it arrives from a page and leaves again: the body's text parsed, the check, the
// routing, the command, the answer printed as the bridge sends it.
void BM_BridgeCall(benchmark::State& state) {
  auto app = start();
  auto core = app->app().core();
  std::string answer;
  const std::string body = "{}";
  for (auto _ : state) {
    auto r = version_call();
    auto args = tarvex::shell::parse_bounded_json(body);
    if (!args) state.SkipWithError("not parsed");
    r.payload = std::move(args).value();
    core->dispatch(std::move(r), [&answer](InvokeResponse a) { answer = a.value.dump(); });
    benchmark::DoNotOptimize(answer);
  }
  if (answer.empty()) state.SkipWithError("no answer");
}

// The control: the same command found by name and called, without the permission check and
// without JSON text either way; what no bridge can go below.
void BM_BareDispatch(benchmark::State& state) {
  auto app = start();
  auto core = app->app().core();
  const auto* handler = core->commands.find("plugin:app|version");
  if (handler == nullptr) {
    state.SkipWithError("no such command");
    return;
  }
  InvokeResponse last;
  for (auto _ : state) {
    tarvex::shell::Invoke invoke(core, version_call(), [&last](InvokeResponse a) { last = std::move(a); });
    (*handler)(invoke);
    benchmark::DoNotOptimize(last);
  }
  if (!last.ok) state.SkipWithError(last.error.c_str());
}

// A refused call: the check and the error answer.
void BM_DispatchRefused(benchmark::State& state) {
  auto app = start();
  auto core = app->app().core();
  InvokeResponse last;
  for (auto _ : state) {
    auto r = version_call();
    r.command = "plugin:window|set_size";
    core->dispatch(std::move(r), [&last](InvokeResponse a) { last = std::move(a); });
    benchmark::DoNotOptimize(last);
  }
  if (last.ok) state.SkipWithError("admitted");
}

BENCHMARK(BM_DispatchThroughLoop)->UseRealTime();
BENCHMARK(BM_DispatchInline);
BENCHMARK(BM_DispatchRefused);
BENCHMARK(BM_BridgeCall);
BENCHMARK(BM_BareDispatch);

}  // namespace

BENCHMARK_MAIN();
