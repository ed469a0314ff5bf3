// The installer kind as the packaging step writes it into a copy of a program file, read back;
// and a copy marked as the Debian package's, run as a process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "shell/paths.hpp"
#include "shell/services/updater/installer_kind.hpp"
#include "shell/services/updater/updater.hpp"
#include "support/temp_env.hpp"
#include "support/build_paths.hpp"

using namespace tarvex::shell;
using namespace tarvex::shell::updater;

namespace {

constexpr const char* kDebCopyVariable = "TARVEX_TEST_DEB_COPY";

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies this test program with its marker set to `kind` (the temporary paths need no quoting),
// without its debug information, which repeats the marker's text, as the packages do.
int mark_copy(const std::filesystem::path& copy, const std::string& kind) {
  auto self = paths::executable_file();
  if (!self) return -1;
  std::string plain = copy.string() + ".nodebug";
  if (int rc = run(std::string(TARVEX_STRIP) + " --strip-debug -o " + plain + " " + self.value().string()); rc != 0)
    return rc;
  return run(std::string(TARVEX_TEST_PYTHON) + " " + tarvex::build_paths::set_installer_kind + " " + plain + " " + copy.string() +
             " " + kind + " 2>/dev/null");
}

}  // namespace

TEST(InstallerKindMarker, EachKindReadsBackFromAMarkedCopy) {
  tarvex::testkit::TempEnv env;
  for (const char* kind : {"msi", "nsis", "deb"}) {
    auto copy = env.root() / (std::string("copy-") + kind);
    ASSERT_EQ(mark_copy(copy, kind), 0) << kind;
    EXPECT_EQ(installer_kind_of_file(copy).value_or("none"), kind);
  }
  EXPECT_NE(mark_copy(env.root() / "copy-zip", "zip"), 0);
}

TEST(InstallerKindMarker, ADebCopyLeavesItsUpdatesToThePackageManager) {
  if (std::getenv(kDebCopyVariable) != nullptr) {  // this process is the marked copy
    EXPECT_TRUE(installed_by_package_manager());
    EXPECT_EQ(UpdaterService::updated_elsewhere().value_or("none"), "updates come from the system's package manager");
    UpdaterService service;
    auto updater = service.updater();
    ASSERT_FALSE(updater.ok());
    EXPECT_EQ(updater.error().message, "this copy is updated by the system's package manager (apt), not by the program");
    return;
  }
  EXPECT_FALSE(installed_by_package_manager());
  EXPECT_FALSE(UpdaterService::updated_elsewhere().has_value());
  tarvex::testkit::TempEnv env;
  auto copy = env.root() / "copy-deb";
  ASSERT_EQ(mark_copy(copy, "deb"), 0);
  EXPECT_EQ(run(std::string(kDebCopyVariable) + "=1 " + copy.string() +
                " --gtest_filter=InstallerKindMarker.ADebCopyLeavesItsUpdatesToThePackageManager >/dev/null"),
            0);
}
