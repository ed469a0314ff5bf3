// The update service on Windows: WinHTTP and the certificate store against the loopback update
// host (the test CA is in the prefix's root store), with a release signed by the minisign tool.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/services/updater/http.hpp"
#include "shell/services/updater/package.hpp"
#include "shell/services/updater/updater.hpp"
#include "shell/platform/win32_text.hpp"
#include "tarvex/settings.hpp"
#include "updater/headless_shell.hpp"
#include "support/build_paths.hpp"

namespace win32 = tarvex::shell::win32;
namespace up = tarvex::shell::updater;

namespace {

// The fixture's folder, a Unix path: wine shows the Unix root as drive Z:.
std::string state_file(const std::string& name) {
  std::string p = std::string("Z:") + tarvex::build_paths::update_state + "/" + name;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(std::filesystem::path(win32::widen(path)), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json settings() {
  return {{"endpoints", {tarvex::settings::kUpdateEndpoint}},
          {"pubkey", base64(read_all(state_file("update-key/demo.pub")))},
          {"windows", {{"installMode", "passive"}}}};
}

}  // namespace

TEST(WindowsUpdater, ChecksAndDownloadsTheSignedReleaseOverWinHttp) {
  auto service = std::make_shared<tarvex::shell::UpdaterService>();
  tarvex::test::HeadlessShell shell(tarvex::test::update_test_config(settings(), "1.0.0"), {service});
  ASSERT_TRUE(shell.started());
  auto updater = service->updater();
  ASSERT_TRUE(updater.ok()) << updater.error().message;
  auto release = updater.value()->check();
  ASSERT_TRUE(release.ok()) << release.error().message;
  ASSERT_TRUE(release.value().has_value());
  EXPECT_EQ(release.value()->version, "1.4.0");
  // The marker of the installer kind is in every program file that links the service.
  EXPECT_EQ(release.value()->target, "windows-x86_64-msi");

  std::size_t pieces = 0;
  auto bytes = updater.value()->download(*release.value(), [&](std::size_t, std::optional<std::uint64_t>) { ++pieces; },
                                         nullptr);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_GT(pieces, 0u);
  auto form = up::detect_package_form(bytes.value());
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form.value(), up::PackageForm::Zip);

  // The manifest's bytes under the package's signature: refused before they are returned.
  auto forged = *release.value();
  forged.download_url = tarvex::settings::kUpdateEndpoint;
  EXPECT_FALSE(updater.value()->download(forged, nullptr, nullptr).ok());
}

// The same release from a host whose certificate chains to a CA outside the store: the check
// fails as any failed check does, and says why.
TEST(WindowsUpdater, HostOutsideTheCertificateStoreIsRefused) {
  std::string url = tarvex::settings::kUpdateEndpoint;
  const auto colon = url.find(':', 6), slash = url.find('/', colon);
  url = url.substr(0, colon + 1) + std::to_string(std::stoi(url.substr(colon + 1, slash - colon - 1)) - 1) +
        url.substr(slash);
  auto s = settings();
  s["endpoints"] = {url};
  auto service = std::make_shared<tarvex::shell::UpdaterService>();
  tarvex::test::HeadlessShell shell(tarvex::test::update_test_config(s, "1.0.0"), {service});
  ASSERT_TRUE(shell.started());
  auto updater = service->updater();
  ASSERT_TRUE(updater.ok()) << updater.error().message;
  auto release = updater.value()->check();
  ASSERT_FALSE(release.ok()) << url << " was trusted";
  EXPECT_NE(release.error().message.find("certificate"), std::string::npos) << release.error().message;
}

TEST(WindowsUpdater, OnlyHttpsIsFetched) {
  std::string url = tarvex::settings::kUpdateEndpoint;
  url.replace(0, 5, "http");
  auto r = up::http_get({url, "application/json", "test", ""}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("only https"), std::string::npos) << r.error().message;
}
