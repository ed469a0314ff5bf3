// Any bytes the update host may send as a release manifest: parsed, compared and looked up
// without a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/services/updater/release_manifest.hpp"
#include "shell/services/updater/semver.hpp"

using namespace tarvex::shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = parse_release_manifest_text(text);
  if (manifest) {
    const auto& m = manifest.value();
    static const SemVer current = SemVer::parse("1.0.0").value();
    (void)compare(m.version, current);
    (void)m.version.to_string();
    (void)pick_package(m, {"linux-x86_64-msi", "linux-x86_64"});
  }
  auto version = SemVer::parse(text);
  if (version) {
    // Printing and reading back gives the same version.
    auto again = SemVer::parse(version.value().to_string());
    if (!again || compare(again.value(), version.value()) != 0 || again.value().build != version.value().build)
      __builtin_trap();
  }
  (void)is_rfc3339(text);
  return 0;
}
