// Package forms: recognised by their first bytes, the installer written into a new folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/services/updater/package.hpp"
#include "updater/update_host.hpp"

using namespace tarvex::shell::updater;
using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Lists folders as well as files, relative to the root and without the root itself. Sorting is
// needed because directory iteration has no fixed order.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

// Each case either fails and leaves the disk as it was, or yields exactly one installer whose
// name, type and content are compared.
TEST(Package, FormsAndTheirInstallers) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;      // empty: written
    std::string file;       // base name of the installer
    InstallerType type;
    std::string content;
  };
  const std::string msi = fake_msi(), nsis = fake_nsis();
  // An installer from an archive keeps its entry's base name, so dir/Tarvex_1.4.0_x64.msi loses
  // only the folder, while a bare package is named installer.exe or installer.msi. Setup.EXE shows
  // that the extension's case does not matter. The unsafe entries stand before good.msi, so taking
  // the first .msi found would fail on content. An error of "*" accepts any message.
  std::vector<Case> cases = {
      {"zip with msi", make_zip({{"readme.txt", "r"}, {"dir/Tarvex_1.4.0_x64.msi", msi}}), "", "Tarvex_1.4.0_x64.msi",
       InstallerType::Msi, msi},
      {"zip with exe", make_zip({{"Setup.EXE", nsis}}), "", "Setup.EXE", InstallerType::Nsis, nsis},
      {"zip skips ../ and absolute entries",
       make_zip({{"../escape.msi", "bad"}, {"/abs/evil.msi", "bad"}, {"a/../../up.msi", "bad"},
                 {"..\\win.msi", "bad"}, {"C:\\drive.msi", "bad"}, {"good.msi", msi}}),
       "", "good.msi", InstallerType::Msi, msi},
      {"zip with only unsafe entries", make_zip({{"../escape.msi", "bad"}}),
       "the update archive holds no installer (an entry ending in .exe or .msi)", "", InstallerType::Msi, ""},
      {"nsis exe", nsis, "", "installer.exe", InstallerType::Nsis, nsis},
      {"msi", msi, "", "installer.msi", InstallerType::Msi, msi},
      {"unknown bytes", "#!/bin/sh\necho hi\n", "invalid updater binary format", "", InstallerType::Msi, ""},
      {"empty", "", "invalid updater binary format", "", InstallerType::Msi, ""},
      {"corrupt zip", std::string("PK\x03\x04", 4) + std::string(100, '\xff'), "*", "", InstallerType::Msi, ""},
  };
  for (const auto& c : cases) {
    TempDir outer;
    // The root sits one level below the temporary folder, so an entry that climbs out of it with
    // ../ lands where tree(outer) still sees it.
    fs::create_directory(outer / "root");
    auto w = write_installer(bytes_of(c.bytes), outer / "root");
    if (!c.error.empty()) {
      // The assertion ends the whole test here, because error() is read next and needs a failed
      // result.
      ASSERT_FALSE(w.ok()) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(w.error().message, c.error) << c.name;
      }
      // Nothing at all is left behind, inside or outside the root.
      EXPECT_EQ(tree(outer.path()), std::vector<std::string>{"root"}) << c.name;
      continue;
    }
    ASSERT_TRUE(w.ok()) << c.name << ": " << w.error().message;
    EXPECT_EQ(fs::path(w.value().path).filename().string(), c.file) << c.name;
    // Together with the next check this fixes the depth: the installer lies directly in its
    // folder, and that folder directly in the root.
    EXPECT_EQ(fs::path(w.value().path).parent_path().string(), w.value().folder);
    EXPECT_EQ(fs::path(w.value().folder).parent_path().string(), outer / "root");
    EXPECT_EQ(w.value().type, c.type) << c.name;
    EXPECT_EQ(read_file(w.value().path), c.content) << c.name;
    // Only the new folder and the one installer exist: nothing outside it was written.
    auto folder = fs::path(w.value().folder).filename().string();
    // The folder's name is chosen by write_installer, so the expected list is built from the
    // result. It is already in sorted order, since a path sorts before the longer paths it begins.
    EXPECT_EQ(tree(outer.path()), (std::vector<std::string>{"root", "root/" + folder, "root/" + folder + "/" + c.file}))
        << c.name;
  }
}

// The same bytes go twice into the same root, so the folder name cannot depend on the package's
// content alone.
TEST(Package, EachInstallGetsItsOwnFolder) {
  TempDir dir;
  std::string msi = fake_msi();
  auto a = write_installer(bytes_of(msi), dir.path());
  auto b = write_installer(bytes_of(msi), dir.path());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value().folder, b.value().folder);
  // Masking with perms::all drops the set-id and sticky bits; what remains must be 0700, with no
  // access for group or others.
  EXPECT_EQ(fs::status(a.value().folder).permissions() & fs::perms::all, fs::perms::owner_all);
}
