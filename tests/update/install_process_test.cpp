// install_update in a whole process: real https, a real signature, the stand-in installer really
// started with the exact MSI command line, and the process really ending with 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "updater/update_host.hpp"

extern char** environ;

using namespace tarvex::test;
namespace fs = std::filesystem;

TEST(InstallUpdateProcess, InstallerTakesOverAndTheProcessEndsWithZero) {
  UpdatePeers peers;
  std::string msi = fake_msi(1 << 20);
  std::string package = make_zip({{"Tarvex_1.4.0_x64_en-US.msi", msi}});
  std::string signature = peers.publish("tarvex-1.4.0.zip", package);
  write_file(peers.root + "/latest.json",
             json{{"version", "1.4.0"},
                  {"platforms",
                   {{"linux-x86_64-msi", {{"url", peers.host->url("/tarvex-1.4.0.zip")}, {"signature", signature}}}}}}
                 .dump());
  std::string settings_file = peers.dir / "settings.json";
  write_file(settings_file, peers.settings(peers.host->url("/latest.json")).dump());
  std::string record = peers.dir / "msiexec-record";
  std::string sysroot = peers.stand_in_systemroot(record);
  std::string control = peers.dir / "control";
  std::string records = peers.dir / "headless-records";
  std::string tmp = peers.dir / "tmp";
  fs::create_directory(tmp);
  ASSERT_EQ(mkfifo(control.c_str(), 0600), 0);

  std::vector<std::string> env_strings = {"SYSTEMROOT=" + sysroot, "TMPDIR=" + tmp,
                                          "TARVEX_HEADLESS_CONTROL=" + control, "TARVEX_HEADLESS_RECORD=" + records};
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("SYSTEMROOT=", 0) && s.rfind("TMPDIR=", 0) && s.rfind("TARVEX_HEADLESS_", 0)) env_strings.push_back(s);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {TARVEX_INSTALL_PROCESS, settings_file, "200", "two words"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);

  // Ask for the installation until the package is there and the installer has taken over.
  int fd = open(control.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int status = 0;
  bool ended = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::string line = R"({"op":"invoke","command":"install_update","args":{}})" "\n";
    (void)!write(fd, line.data(), line.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
  }
  close(fd);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the process did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(wait_for_file(record));
  auto got = lines_of(read_file(record));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "/i");
  EXPECT_EQ(fs::path(got[1]).filename(), "Tarvex_1.4.0_x64_en-US.msi");
  EXPECT_EQ(fs::path(got[1]).parent_path().parent_path(), fs::path(tmp));
  EXPECT_EQ(read_file(got[1]), msi);
  EXPECT_EQ(got[2], "/passive");
  EXPECT_EQ(got[3], "/promptrestart");
  EXPECT_EQ(got[4], "AUTOLAUNCHAPP=True");
  EXPECT_EQ(got[5], "LAUNCHAPPARGS=\"" + settings_file + " 200 \"\"two words\"\"\"");

  // The backend's own account: one start of msiexec, no restart, and only null answers before it.
  std::string sys_msiexec = sysroot + "/System32/msiexec.exe";
  int spawns = 0, restarts = 0;
  for (auto& l : lines_of(read_file(records))) {
    auto r = json::parse(l);
    if (r["what"] == "spawn") {
      ++spawns;
      EXPECT_EQ(r["detail"]["argv"][0], sys_msiexec);
    }
    if (r["what"] == "restart") ++restarts;
    if (r["what"] == "invoke.answer") {
      EXPECT_EQ(r["detail"]["value"], nullptr);
    }
  }
  EXPECT_EQ(spawns, 1);
  EXPECT_EQ(restarts, 0);
}
