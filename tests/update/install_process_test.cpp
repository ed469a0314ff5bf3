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
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "updater/update_host.hpp"
#include "support/build_paths.hpp"

extern char** environ;

using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {

// The test program in a private environment: its own folders, installer stand-in and control.
struct Program {
  UpdatePeers& peers;
  std::string sysroot, control, records, tmp, settings_file;
  std::vector<std::string> env_strings;

  Program(UpdatePeers& p, std::string systemroot) : peers(p), sysroot(std::move(systemroot)) {
    control = peers.dir / "control";
    records = peers.dir / "headless-records";
    tmp = peers.dir / "tmp";
    settings_file = peers.dir / "settings.json";
    write_file(settings_file, peers.settings(peers.host->url("/latest.json")).dump());
    fs::create_directory(tmp);
    for (const char* d : {"home", "config", "data", "cache", "runtime"}) fs::create_directory(peers.dir / d);
    chmod((peers.dir / "runtime").c_str(), 0700);
    mkfifo(control.c_str(), 0600);
    env_strings = {"SYSTEMROOT=" + sysroot, "TMPDIR=" + tmp, "TARVEX_HEADLESS_CONTROL=" + control,
                   "TARVEX_HEADLESS_RECORD=" + records, "HOME=" + (peers.dir / "home"),
                   "XDG_CONFIG_HOME=" + (peers.dir / "config"), "XDG_DATA_HOME=" + (peers.dir / "data"),
                   "XDG_CACHE_HOME=" + (peers.dir / "cache"), "XDG_RUNTIME_DIR=" + (peers.dir / "runtime")};
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      bool ours = false;
      for (const char* name : {"SYSTEMROOT=", "TMPDIR=", "TARVEX_HEADLESS_", "HOME=", "XDG_"})
        ours = ours || s.rfind(name, 0) == 0;
      if (!ours) env_strings.push_back(s);
    }
  }

  pid_t start() {
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {tarvex::build_paths::install_process, settings_file, "200", "two words"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    return pid;
  }

  // Sends `command` until `done` holds (true) or `pid` ends (false); a minute at most.
  bool drive(pid_t pid, const std::string& command, const std::function<bool()>& done, int* status) {
    int fd = open(control.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    bool held = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && !held) {
      std::string line = R"({"op":"invoke","command":")" + command + R"(","args":{}})" "\n";
      (void)!write(fd, line.data(), line.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (waitpid(pid, status, WNOHANG) == pid) break;
      held = done && done();
    }
    close(fd);
    return held;
  }

  std::vector<json> recorded() const {
    std::vector<json> out;
    if (!fs::exists(records)) return out;
    for (auto& l : lines_of(read_file(records))) out.push_back(json::parse(l));
    return out;
  }
};

// Waits for `pid` to end on its own, within `seconds`; kills it otherwise.
std::optional<int> wait_end(pid_t pid, int seconds = 60) {
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

void publish_release(UpdatePeers& peers, const std::string& msi) {
  std::string package = make_zip({{"Tarvex_1.4.0_x64_en-US.msi", msi}});
  std::string signature = peers.publish("tarvex-1.4.0.zip", package);
  write_file(peers.root + "/latest.json",
             json{{"version", "1.4.0"},
                  {"platforms",
                   {{"linux-x86_64-msi", {{"url", peers.host->url("/tarvex-1.4.0.zip")}, {"signature", signature}}}}}}
                 .dump());
}

}  // namespace

TEST(InstallUpdateProcess, InstallerTakesOverAndTheProcessEndsWithZero) {
  UpdatePeers peers;
  std::string msi = fake_msi(1 << 20);
  publish_release(peers, msi);
  std::string record = peers.dir / "msiexec-record";
  Program program(peers, peers.stand_in_systemroot(record));
  pid_t pid = program.start();
  ASSERT_GT(pid, 0);

  // Ask for the installation until the package is there and the installer has taken over.
  int status = -1;  // not an exit status until waitpid sets one
  program.drive(pid, "install_update", {}, &status);
  auto code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : wait_end(pid);
  ASSERT_TRUE(code) << "the process did not end";
  EXPECT_EQ(*code, 0);
  const std::string tmp = program.tmp, settings_file = program.settings_file, sysroot = program.sysroot;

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
  for (auto& r : program.recorded()) {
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

// A start of the installer that fails leaves the program as it was: still the one instance (a
// second start hands over and ends), and still saving its window state when it ends.
TEST(InstallUpdateProcess, AFailedInstallerStartLeavesTheProgramWhole) {
  UpdatePeers peers;
  publish_release(peers, fake_msi());
  std::string no_windows = peers.dir / "no-windows";
  fs::create_directory(no_windows);
  Program program(peers, no_windows);
  const std::string refused = "could not start " + no_windows + "/System32/msiexec.exe: No such file or directory";
  pid_t first = program.start();
  ASSERT_GT(first, 0);
  // Whatever fails below, the program does not outlive the test.
  std::unique_ptr<pid_t, void (*)(pid_t*)> reap(&first, [](pid_t* p) {
    if (waitpid(*p, nullptr, WNOHANG) == 0) {
      kill(*p, SIGKILL);
      waitpid(*p, nullptr, 0);
    }
  });
  auto answered_refusal = [&] {
    for (auto& r : program.recorded())
      if (r["what"] == "invoke.answer" && r["detail"]["error"] == refused) return true;
    return false;
  };
  int status = -1;
  ASSERT_TRUE(program.drive(first, "install_update", answered_refusal, &status)) << "no refused installer start";

  pid_t second = program.start();
  auto second_code = wait_end(second, 30);  // a second start hands over within 10 s
  ASSERT_TRUE(second_code) << "the second start became an instance of its own";
  EXPECT_EQ(*second_code, 0);
  bool shown = false;
  for (auto& r : program.recorded()) shown = shown || (r["what"] == "window.show" && r["pid"] == first);
  EXPECT_TRUE(shown) << "the running program did not hear of the second start";

  const fs::path state = fs::path(peers.dir / "config") / "com.tarvexcompany.vision.test" / ".window-state.json";
  fs::remove(state);  // whatever was saved so far: the exit must save again
  program.drive(first, "quit", {}, &status);
  auto code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : wait_end(first);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(fs::exists(state)) << "no window state saved at exit";
}
