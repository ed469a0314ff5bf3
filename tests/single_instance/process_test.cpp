// Two real processes of one program: the second start hands over and ends, the first brings
// its window forward. tarvex::build_paths::test_program names the program under test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/temp_env.hpp"
#include "support/build_paths.hpp"

// POSIX leaves the declaration to the program. Each child's environment starts as a copy of this
// one.
extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Handle of a started program. `pid` is positive until wait_exit has collected the process and -1
// after that; `records` is the file it writes its events to, `control` the FIFO it takes commands
// from.
struct Child {
  pid_t pid = -1;
  fs::path records;
  fs::path control;
};

class ProcessTest : public ::testing::Test {
 protected:
  // Ends whatever a test left running. `children_` holds copies, so a process already collected
  // through the test's own handle still has its old pid here; waitpid then returns -1 and not 0,
  // and nothing is killed. This body runs before the members go, so the programs end before `env_`
  // does.
  ~ProcessTest() override {
    for (auto& c : children_) {
      if (c.pid > 0 && waitpid(c.pid, nullptr, WNOHANG) == 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
      }
    }
  }

  // Starts the program with its own record file and control FIFO.
  Child start(const std::string& name, std::vector<std::string> extra_args = {},
              const std::map<std::string, std::string>& extra_env = {}) {
    Child c;
    c.records = env_.root() / (name + ".records");
    c.control = env_.root() / (name + ".control");
    // Created before the program starts, so that the path is there when it looks. When a name is
    // started again, the FIFO from the first time is used.
    mkfifo(c.control.c_str(), 0600);
    std::vector<std::string> args = {tarvex::build_paths::test_program};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Splits at the first "=", so a value may contain more of them: "A=b=c" gives A and "b=c".
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Only the tokens a case gives: the desktop running the tests may have left its own.
    vars.erase("XDG_ACTIVATION_TOKEN");
    vars.erase("DESKTOP_STARTUP_ID");
    for (const auto& [k, v] : extra_env) vars[k] = v;
    // Set after `extra_env`, so a case cannot redirect the files the fixture reads and writes.
    vars["TARVEX_HEADLESS_RECORD"] = c.records.string();
    vars["TARVEX_HEADLESS_CONTROL"] = c.control.string();
    std::vector<std::string> envs;
    for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
    // These arrays point into the strings of `args` and `envs`, which must not grow any more from
    // here on: a reallocation would leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto out = (env_.root() / (name + ".out")).string();
    // Standard output and error are opened separately on one file; O_APPEND keeps them from
    // overwriting each other.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // posix_spawn returns the error number itself, with 0 for success, and does not report through
    // errno.
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    children_.push_back(c);
    return c;
  }

  // The exit status, or none while it still runs after `timeout`.
  static std::optional<int> wait_exit(Child& c, std::chrono::milliseconds timeout) {
    // Polls with WNOHANG, and a timeout of 0 ms makes exactly one attempt. `c.pid` must be
    // positive: after the process is collected it is -1, which waitpid takes to mean any child.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(c.pid, &status, WNOHANG);
      if (r == c.pid) {
        c.pid = -1;
        // A program ended by a signal gives 128 plus its number, 137 for SIGKILL, so a crash
        // cannot pass for a normal 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Reads the whole file anew at each call. A file that does not exist yet gives an empty list.
  static std::vector<json> records(const Child& c) {
    std::vector<json> out;
    std::ifstream in(c.records);
    for (std::string line; std::getline(in, line);) {
      // Parses without exceptions: the program may be in the middle of writing its last line,
      // which is then skipped and found complete on a later read.
      auto j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }

  static std::vector<std::string> whats(const std::vector<json>& recs, std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < recs.size(); ++i) out.push_back(recs[i].value("what", ""));
    return out;
  }

  // Waits until the records hold `what` (counting from index `from`); returns its index.
  static std::optional<std::size_t> wait_record(const Child& c, const std::string& what, std::size_t from = 0,
                                                std::chrono::milliseconds timeout = 10s) {
    // The file is looked at before the clock, so a timeout of 0 ms still makes one check. `from`
    // hides earlier events of the same name; tests pass the record count taken before their
    // action.
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
      auto recs = records(c);
      for (std::size_t i = from; i < recs.size(); ++i) {
        if (recs[i].value("what", "") == what) return i;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  static void control(const Child& c, const json& cmd) {
    // Opening a FIFO for writing blocks until the other side has it open for reading, so the
    // program must be running.
    int fd = open(c.control.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The newline ends the command; reading is by line.
    auto line = cmd.dump() + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
  }

  // Also collects the process if it has ended, which sets `pid` to -1; the check in front makes
  // later calls return false without waiting on any other child.
  static bool running(Child& c) { return c.pid > 0 && !wait_exit(c, 0ms); }

  // Started, past its delayed first show, closed to hidden: ready for a second start.
  Child first_hidden() {
    auto first = start("first");
    EXPECT_TRUE(wait_record(first, "window.set_focus"));  // the show 900 ms after start
    // With the tray showing, a close only hides the window. Waiting for the hide means the
    // caller's record count starts after these events.
    control(first, {{"op", "close"}, {"label", "main"}});
    EXPECT_TRUE(wait_record(first, "window.hide"));
    return first;
  }

  // The file name follows from the program's identifier and has to change with it.
  fs::path socket_path() const { return env_.runtime() / "com.tarvexcompany.vision.sock"; }

  tarvex::testkit::TempEnv env_;
  std::vector<Child> children_;
};

// The exact order of requests that bring the window forward. set_focus is last, so once it is
// recorded the others are too.
const std::vector<std::string> kForward = {"window.show", "window.unminimize", "window.set_focus"};

}  // namespace

TEST_F(ProcessTest, SecondStartHandsOverEndsWithZeroAndTheFirstComesForward) {
  auto first = first_hidden();
  const auto before = records(first).size();

  // Unknown arguments must neither stop the second start nor change its exit status.
  auto second = start("second", {"--unknown-flag", "https://elsewhere.example/", "extra"});
  EXPECT_EQ(wait_exit(second, 10s), 0);
  // Nothing of a running program in the second process.
  for (const auto& w : whats(records(second))) {
    // rfind with position 0 tests for a prefix: it returns 0 only if the text starts with it. A
    // loop.ready record would mean that the second process had got as far as running.
    EXPECT_TRUE(w.rfind("window.", 0) != 0 && w.rfind("tray.", 0) != 0 && w != "loop.ready") << w;
  }

  ASSERT_TRUE(wait_record(first, "window.set_focus", before));
  auto recs = records(first);
  // Equality over everything recorded since `before`, so one extra or repeated request fails too.
  EXPECT_EQ(whats(recs, before), kForward);
  for (std::size_t i = before; i < recs.size(); ++i) EXPECT_EQ(recs[i]["target"], "main");
  EXPECT_TRUE(running(first));
}

// The desktop's token of the second start reaches the running instance's backend before the
// requests that bring the window forward: Wayland's token first, else the X11 startup id.
TEST_F(ProcessTest, SecondStartHandsOverTheDesktopsActivationToken) {
  auto first = first_hidden();
  struct Case { std::map<std::string, std::string> env; const char* want; };
  // The third case sets both variables to show which wins; the last sets neither and expects no
  // token record at all.
  const Case cases[] = {
      {{{"XDG_ACTIVATION_TOKEN", "wayland-token-1"}}, "wayland-token-1"},
      {{{"DESKTOP_STARTUP_ID", "launcher-2_TIME4242"}}, "launcher-2_TIME4242"},
      {{{"XDG_ACTIVATION_TOKEN", "wayland-token-3"}, {"DESKTOP_STARTUP_ID", "x11-id-3"}}, "wayland-token-3"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    // Taken again for each case, since one first instance serves them all. After the first case
    // its window is already showing, and the same requests are still expected.
    const auto before = records(first).size();
    auto second = start("second", {}, c.env);
    EXPECT_EQ(wait_exit(second, 10s), 0);
    ASSERT_TRUE(wait_record(first, "window.set_focus", before));
    auto recs = records(first);
    std::vector<std::string> seen;
    for (std::size_t i = before; i < recs.size(); ++i) {
      const auto what = recs[i].value("what", "");
      // Folds the token's value into the name, so one comparison checks both the value and its
      // place before window.show.
      seen.push_back(what == "activation_token" ? "token:" + recs[i]["detail"].value("token", "") : what);
    }
    std::vector<std::string> want = kForward;
    if (c.want) want.insert(want.begin(), std::string("token:") + c.want);
    EXPECT_EQ(seen, want) << (c.want ? c.want : "no token");
  }
}

// What an installer of the program sends (on Windows over the pipe): the running instance ends
// with 0 after its exit-time clean-up, and nothing of it comes forward.
TEST_F(ProcessTest, AnInstallersQuitRequestEndsTheInstanceWithZero) {
  auto first = first_hidden();
  const auto before = records(first).size();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = R"({"args":[],"cwd":"","quit":true})";
  // The body has 32 characters, so the prefix is 00 00 00 20 in hex; the last byte alone is enough
  // for a body of up to 255.
  std::string msg = {0, 0, 0, static_cast<char>(body.size())};
  msg += body;
  ASSERT_EQ(write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  char answer = 0;
  // The request is answered with one byte before the connection is closed.
  EXPECT_EQ(read(fd, &answer, 1), 1);
  close(fd);
  EXPECT_EQ(wait_exit(first, 10s), 0);
  for (const auto& w : whats(records(first), before)) EXPECT_TRUE(w.rfind("window.show", 0) != 0) << w;
  // The exit-time save ran: the state file is there.
  EXPECT_TRUE(fs::exists(env_.config() / "com.tarvexcompany.vision" / ".window-state.json"));
}

TEST_F(ProcessTest, StaleSocketIsTakenOver) {
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // left behind as by a process that crashed
  }
  // The window can only appear here if the start took over the dead socket and did not mistake it
  // for a running instance.
  auto first = first_hidden();
  EXPECT_TRUE(running(first));
  const auto before = records(first).size();
  auto second = start("second");
  EXPECT_EQ(wait_exit(second, 10s), 0);
  ASSERT_TRUE(wait_record(first, "window.set_focus", before));
}

TEST_F(ProcessTest, SimultaneousFirstStartsLeaveOneInstance) {
  std::vector<Child> starts;
  for (int i = 0; i < 3; ++i) starts.push_back(start("start" + std::to_string(i)));
  int ended = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ended < 2 && std::chrono::steady_clock::now() < until) {
    for (auto& c : starts) {
      // Skips those already collected, whose -1 would make waitpid pick up one of the others and
      // confuse the count.
      if (c.pid <= 0) continue;
      if (auto code = wait_exit(c, 0ms)) {
        EXPECT_EQ(*code, 0);
        ++ended;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended, 2);
  std::this_thread::sleep_for(300ms);  // long enough for a wrongly surviving third to end
  int survivors = 0;
  for (auto& c : starts) {
    if (running(c)) {
      ++survivors;
      EXPECT_TRUE(wait_record(c, "loop.ready"));
    } else {
      // One look is enough, as a process that has ended writes no more records.
      EXPECT_FALSE(wait_record(c, "loop.ready", 0, 0ms));  // ended before any window
    }
  }
  EXPECT_EQ(survivors, 1);
}

TEST_F(ProcessTest, CloseWritesTheWindowStateFile) {
  auto first = first_hidden();
  std::ifstream in(env_.config() / "com.tarvexcompany.vision" / ".window-state.json");
  // ordered_json keeps the members as they stand in the file; plain json would sort them by name
  // and hide a change of order.
  auto doc = nlohmann::ordered_json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["main"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible",
                                            "decorated", "fullscreen"}));
  // The program is still alive, so the file was written by the close and not by an exit.
  EXPECT_TRUE(running(first));
}

#ifdef TARVEX_TEST_PROGRAM_LOGS
TEST_F(ProcessTest, SecondStartOpensTheLogAndDeletesAFullOneBeforeEnding) {
  auto first = first_hidden();
  const auto log = env_.data() / "com.tarvexcompany.vision" / "logs" / "Tarvex Didoza.log";
  ASSERT_TRUE(fs::exists(log));
  {
    // A full file in place of the one the first process writes to.
    auto full = log;
    full += ".full";
    std::ofstream(full) << std::string(40000, 'x');
    // The rename puts a new file under the name, while a descriptor the first process has open
    // stays with the old one. What is found there afterwards is therefore the second start's
    // doing.
    fs::rename(full, log);
  }
  auto second = start("second");
  EXPECT_EQ(wait_exit(second, 10s), 0);
  ASSERT_TRUE(fs::exists(log));
  // Size and content together show that the full file was replaced and not added to, and the line
  // looked for below shows that the second start logged before it ended.
  EXPECT_LT(fs::file_size(log), 40000u);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("xxxx"), std::string::npos);
  EXPECT_NE(text.find("another instance is running"), std::string::npos) << text;
}
#endif
