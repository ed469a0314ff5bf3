// The permission check that runs before every command-bridge call.
#include <benchmark/benchmark.h>

#include <string>

#include "manifest/capability.hpp"
#include "shell/bridge/authority.hpp"
#include "tarvex/settings.hpp"

namespace {

using tarvex::shell::Authority;
using tarvex::shell::InvokeRequest;

// The config holds this one capability, so the expected answers passed to run() below hold only as
// long as dashboard_access() keeps granting and refusing the same commands and origins.
Authority dashboard_authority() {
  tarvex::shell::SecurityConfig s;
  s.capabilities.push_back(tarvex::manifest::dashboard_access());
  return Authority(s);
}

// The local flag is set by the caller and not derived from the origin, so a case for a local page
// must pass both the local origin and true.
InvokeRequest call(std::string command, std::string origin, bool local = false) {
  InvokeRequest r;
  r.command = std::move(command);
  r.window_label = "main";
  r.webview_label = "main";
  r.origin = std::move(origin);
  r.local = local;
  return r;
}

// The authority and the request are built before the loop, so the measured time covers the
// permission check alone.
void run(benchmark::State& state, const InvokeRequest& request, bool host, bool expected) {
  Authority authority = dashboard_authority();
  for (auto _ : state) {
    bool ok = authority.allowed(request, host);
    benchmark::DoNotOptimize(ok);
  }
  // The answer is compared once, outside the timed loop. A wrong answer turns the benchmark into
  // an error instead of reporting the speed of the wrong path.
  if (authority.allowed(request, host) != expected) state.SkipWithError("unexpected answer");
}

void BM_CheckDashboard(benchmark::State& state) {
  run(state, call("plugin:window|set_title", std::string("https://") + tarvex::settings::kDashboardHost), false, true);
}
void BM_CheckSubdomain(benchmark::State& state) {
  run(state, call("plugin:notification|notify", std::string("https://cams.") + tarvex::settings::kProductDomain),
      false, true);
}
void BM_CheckLocal(benchmark::State& state) {
  run(state, call("plugin:window|inner_size", "tarvex://localhost", true), false, true);
}
// Same origin as BM_CheckDashboard, so the command alone makes the difference between admitted and
// refused.
void BM_CheckRefusedCommand(benchmark::State& state) {
  run(state, call("plugin:window|set_size", std::string("https://") + tarvex::settings::kDashboardHost), false, false);
}
// Here the command is the one BM_CheckDashboard has admitted, and only the origin differs.
void BM_CheckRefusedOrigin(benchmark::State& state) {
  run(state, call("plugin:window|set_title", "https://evil.test.attacker.example"), false, false);
}
void BM_CheckHostCommandLocal(benchmark::State& state) {
  run(state, call("set_status", "tarvex://localhost", true), true, true);
}

BENCHMARK(BM_CheckDashboard);
BENCHMARK(BM_CheckSubdomain);
BENCHMARK(BM_CheckLocal);
BENCHMARK(BM_CheckRefusedCommand);
BENCHMARK(BM_CheckRefusedOrigin);
BENCHMARK(BM_CheckHostCommandLocal);

}  // namespace

BENCHMARK_MAIN();
