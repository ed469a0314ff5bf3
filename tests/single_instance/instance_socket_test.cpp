/*
 * Checks the single-instance channel at three levels: the hand-over message as bytes, the private
 * folder that holds the socket, and live sockets between a first and a second start. Socket tests
 * mostly build a Primary, which claims the instance in a temporary folder and collects what its
 * Listener receives, then make a second claim from the same process and look at the claim's kind
 * and the collected messages. Children are forked where another user or a real race is needed, and
 * they report through their exit status. Folder tests change XDG variables of the whole process,
 * so each one sets or clears those it depends on before calling in.
 */
#include "shell/services/single_instance/instance_channel.hpp"
#include "shell/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

namespace si = tarvex::shell::single_instance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used as both uid and gid; switching to it, or giving a folder to it, needs root.
constexpr uid_t kOtherUid = 4242;

// mkdtemp replaces the X's in place, hence the writable string, and creates the folder with mode
// 0700, so it starts out private to this user.
fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "si-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// Each test gets a folder of its own, removed with its contents when the scope ends, also when an
// ASSERT returns early.
struct TempDir {
  fs::path path = temp_dir();
  ~TempDir() { fs::remove_all(path); }
};

// Runs `body` in a child process as another user; returns its exit status, or -1 when this
// process may not change users (not root).
int as_other_user(const std::function<int()>& body) {
  // Minus one cannot be mistaken for a child's status, which lies in 0 to 255, so callers can tell
  // "not run" from "failed".
  if (geteuid() != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The group changes first: once the uid is no longer root, the process may not change its gid.
    // 99 marks a failed switch, apart from the small numbers the bodies return.
    if (setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) _exit(99);
    // _exit and not return: the child holds copies of the parent's objects, and unwinding would
    // run their destructors, TempDir's removal among them.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 98 stands for a child ended by a signal, which has no exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Connects without the channel's own client code, so a test can send any bytes it likes. Returns a
// descriptor the caller closes, or -1.
int raw_connect(const fs::path& p) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and one byte less than the array is copied, so the path stays
  // terminated; a longer path would be cut.
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the instance answers a peer that sends `bytes`.
bool answered(int fd, const std::string& bytes) {
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // may fail once the instance hung up
  // Bounds the wait at three seconds. A hang-up gives 0 from recv and a timeout gives -1, so both
  // count as no answer.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return recv(fd, &c, 1, 0) == 1;
}

// A running first instance: owns the claim, listens, and keeps each hand-over for the test to
// inspect. The callback fills `received` under `mu`, and waiting tests are woken through `cv`.
struct Primary {
  si::InstancePaths paths;
  // Declared before the members its callback uses, so by default it would be destroyed after them;
  // the destructor's reset turns that order round.
  std::unique_ptr<si::Listener> listener;
  std::mutex mu;
  std::vector<si::HandOver> received;
  std::condition_variable cv;

  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // does not allow.
  explicit Primary(const fs::path& dir) : paths(si::instance_paths(dir, "com.example.app")) {
    // These arguments never show up in `received`: a claim that becomes Primary has nobody to hand
    // them to.
    auto c = si::claim_or_hand_over(paths, {{"first"}, "/"});
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(c.value().kind, si::Claim::Kind::Primary);
    listener = std::make_unique<si::Listener>(c.value().listen_fd, [this](si::HandOver h) {
      std::lock_guard lock(mu);
      received.push_back(std::move(h));
      cv.notify_all();
    });
  }
  // The listener answers before it calls back: stop its thread before the members it fills go.
  ~Primary() { listener.reset(); }
  // True once at least `n` messages have come in, counting those that arrived before the call;
  // false when the time runs out first. To prove that nothing arrives, pass a short time and
  // expect false.
  bool wait_received(std::size_t n, std::chrono::milliseconds t = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return received.size() >= n; });
  }
};

}  // namespace

// The message is a four-byte length followed by a JSON body. The quotes and non-ASCII letters in
// the arguments check that escaping and UTF-8 survive the trip.
TEST(HandOverMessage, RoundTripsAndStaysWithinTheBound) {
  si::HandOver h{{"/usr/bin/tarvex", "--flag", "ünïcode \"quoted\""}, "/home/someone"};
  auto msg = si::encode_hand_over(h);
  ASSERT_GE(msg.size(), 4u);
  // The length is big-endian and leaves out its own four bytes: a 300-byte body starts with 00 01
  // 2C after a first 00, and 1 << 8 | 44 gives 300. The casts to uint8_t keep a byte above 127
  // from being sign-extended where char is signed.
  std::size_t n = (std::size_t(std::uint8_t(msg[0])) << 24) | (std::size_t(std::uint8_t(msg[1])) << 16) |
                  (std::size_t(std::uint8_t(msg[2])) << 8) | std::uint8_t(msg[3]);
  ASSERT_EQ(n, msg.size() - 4);
  // The decoder takes the body alone, so the length prefix is stripped here and in the tests
  // below.
  auto back = si::decode_hand_over(std::string_view(msg).substr(4));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().args, h.args);
  EXPECT_EQ(back.value().cwd, h.cwd);
  EXPECT_FALSE(back.value().quit);
  EXPECT_EQ(msg.find("quit"), std::string::npos);  // a start's message is as older versions read it

  // An installer's request to end: the flag survives, and nothing else comes with it.
  si::HandOver end;
  end.quit = true;
  auto end_msg = si::encode_hand_over(end);
  auto end_back = si::decode_hand_over(std::string_view(end_msg).substr(4));
  ASSERT_TRUE(end_back.ok());
  EXPECT_TRUE(end_back.value().quit);
  EXPECT_TRUE(end_back.value().args.empty());

  // 40 arguments of 4000 characters make 160,000 bytes, more than one message holds. The encoder
  // must shorten the list and still produce valid JSON with the folder intact, so between 11 and
  // 39 arguments come back.
  si::HandOver big{std::vector<std::string>(40, std::string(4000, 'a')), "/x"};
  auto cut = si::encode_hand_over(big);
  EXPECT_LE(cut.size() - 4, si::kMaxMessage);
  auto cut_back = si::decode_hand_over(std::string_view(cut).substr(4));
  ASSERT_TRUE(cut_back.ok());
  EXPECT_GT(cut_back.value().args.size(), 10u);
  EXPECT_LT(cut_back.value().args.size(), 40u);
  EXPECT_EQ(cut_back.value().cwd, "/x");
}

TEST(HandOverMessage, RefusesAnythingButArgsAndCwd) {
  // Covers no JSON at all, the wrong outer type, missing members, members of the wrong type, a
  // body cut before its closing brace, and a `quit` that is not a boolean.
  for (const char* body : {"", "[]", "{}", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                           R"({"args":[],"cwd":5})", R"({"args":[]})", "{\"args\":[],\"cwd\":\"/\"",
                           R"({"args":[],"cwd":"","quit":1})", R"({"args":[],"cwd":"","quit":"yes"})"}) {
    EXPECT_FALSE(si::decode_hand_over(body).ok()) << body;
  }
  // The counterpart: empty values of the right type are accepted, so the refusals above come from
  // type and shape and not from emptiness.
  EXPECT_TRUE(si::decode_hand_over(R"({"args":[],"cwd":""})").ok());
}

// The second start's activation token travels with the hand-over; a message without one (an
// older launcher) still hands over, and one that no desktop would make is dropped, not obeyed.
TEST(HandOverMessage, CarriesTheActivationToken) {
  // Spaces and slashes are part of a usable token and must come through unchanged.
  const std::string token = "gnome-shell/Tarvex Didoza/2467-3-host_TIME123456";
  si::HandOver h{{"prog"}, "/", token};
  auto msg = si::encode_hand_over(h);
  EXPECT_NE(msg.find(R"("activation_token":)"), std::string::npos);
  auto back = si::decode_hand_over(std::string_view(msg).substr(4));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().activation_token, token);
  // Without a token the message is the older form, member for member.
  auto plain = si::encode_hand_over({{"prog"}, "/"});
  // Compares the exact text, so a new member, an empty token written out or a changed member order
  // fails here.
  EXPECT_EQ(plain.substr(4), R"({"args":["prog"],"cwd":"/"})");

  // A command line at the bound pushes arguments out, never the token.
  si::HandOver big{std::vector<std::string>(40, std::string(4000, 'a')), "/x", token};
  auto cut = si::encode_hand_over(big);
  EXPECT_LE(cut.size() - 4, si::kMaxMessage);
  auto cut_back = si::decode_hand_over(std::string_view(cut).substr(4));
  ASSERT_TRUE(cut_back.ok());
  EXPECT_EQ(cut_back.value().activation_token, token);

  // `ok` says whether the whole message is accepted; `token` is what remains of the token when it
  // is.
  struct Case { const char* body; bool ok; const char* token; };
  // 1025 characters is over the accepted length. The message must still decode, with an empty
  // token.
  const std::string too_long = R"({"args":[],"cwd":"/","activation_token":")" + std::string(1025, 't') + R"("})";
  // A string that cannot be a token costs only the token: the JSON escape \n becomes a real
  // newline after parsing, and é is not ASCII. A token of another type, such as the number 5,
  // makes the whole message invalid.
  const Case cases[] = {
      {R"({"args":[],"cwd":"/"})", true, ""},
      {R"({"args":[],"cwd":"/","activation_token":"abc_TIME1"})", true, "abc_TIME1"},
      {R"({"args":[],"cwd":"/","activation_token":""})", true, ""},
      {R"({"args":[],"cwd":"/","activation_token":"a\nb"})", true, ""},
      {R"({"args":[],"cwd":"/","activation_token":"té"})", true, ""},
      {too_long.c_str(), true, ""},
      {R"({"args":[],"cwd":"/","activation_token":5})", false, ""},
  };
  for (const auto& c : cases) {
    auto r = si::decode_hand_over(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    // A refused message has no value to look at, so the token is compared only for accepted ones.
    if (c.ok) {
      EXPECT_EQ(r.value().activation_token, c.token) << c.body;
    }
  }
  // Built in two pieces because "\x01b" would be read as the single character 0x1b. The sending
  // side drops a token with a control character too, leaving the member out entirely.
  si::HandOver bad{{"prog"}, "/", std::string("a\x01", 2) + "b"};
  EXPECT_EQ(si::encode_hand_over(bad).find("activation_token"), std::string::npos);
}

TEST(HandOverMessage, NamesTheSocketAfterTheIdentifier) {
  // Letters and dots stay as they are, while a slash or a space becomes an underscore, so the
  // identifier cannot add a path level. ".." gets an underscore in front and no longer names the
  // parent folder, and an empty identifier still yields a file name.
  EXPECT_EQ(si::socket_stem("com.tarvexcompany.vision"), "com.tarvexcompany.vision");
  EXPECT_EQ(si::socket_stem("a/b c"), "a_b_c");
  EXPECT_EQ(si::socket_stem(".."), "_..");
  EXPECT_EQ(si::socket_stem(""), "_");
  auto p = si::instance_paths("/run/user/1", "com.tarvexcompany.vision");
  EXPECT_EQ(p.socket, "/run/user/1/com.tarvexcompany.vision.sock");
  EXPECT_EQ(p.lock, "/run/user/1/com.tarvexcompany.vision.lock");
}

TEST(PrivateFolder, IsCreatedOrCheckedAndAnythingElseRefused) {
  TempDir t;
  auto fresh = t.path / "fresh";
  ASSERT_TRUE(si::ensure_private_dir(fresh).ok());
  struct stat st{};
  // lstat looks at the entry itself; stat would follow a link and report on its target.
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(si::ensure_private_dir(fresh).ok());  // again: already ours

  auto open_dir = t.path / "open";
  fs::create_directory(open_dir);
  // Set explicitly, since the mode from create_directory depends on the umask.
  chmod(open_dir.c_str(), 0755);
  EXPECT_FALSE(si::ensure_private_dir(open_dir).ok());

  auto link = t.path / "link";
  // The target is the folder accepted just above, so only the link itself can be the reason for
  // the refusal.
  fs::create_directory_symlink(fresh, link);
  EXPECT_FALSE(si::ensure_private_dir(link).ok());

  auto file = t.path / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(si::ensure_private_dir(file).ok());

  // Only root can give a folder away. The mode is the right one here, which leaves the owner as
  // the sole reason to refuse.
  if (geteuid() == 0) {
    auto theirs = t.path / "theirs";
    fs::create_directory(theirs);
    chmod(theirs.c_str(), 0700);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_FALSE(si::ensure_private_dir(theirs).ok());
  }
}

TEST(PrivateFolder, UsesTheRuntimeFolderOnlyWhenItIsPrivate) {
  TempDir t;
  // The folder is fresh from mkdtemp with mode 0700, so it qualifies as it stands.
  setenv("XDG_RUNTIME_DIR", t.path.c_str(), 1);
  auto f = si::runtime_folder();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value(), t.path);

  // Carries the effective uid, for example /tmp/tarvex-runtime-1000, so that users do not share
  // one name. It lies outside the TempDir and may already exist from an earlier run.
  const fs::path fallback = "/tmp/tarvex-runtime-" + std::to_string(geteuid());
  // The variable still names the same folder; only its mode changes, and that alone must send the
  // call to the fallback.
  chmod(t.path.c_str(), 0777);
  f = si::runtime_folder();
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f.value(), fallback);

  unsetenv("XDG_RUNTIME_DIR");
  f = si::runtime_folder();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value(), fallback);
  struct stat st{};
  ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}

// The WARN lines of the process, kept for the tests that look for one.
struct WarnLines : tarvex::shell::LogSink {
  // Guards `lines`, as messages may be logged from a listener's thread while a test reads them.
  // Tests take it themselves to clear or inspect the list.
  std::mutex mu;
  std::vector<std::string> lines;
  void write(tarvex::shell::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mu);
    if (level == tarvex::shell::Level::Warn) lines.emplace_back(message);
  }
  // Installs the sink on the first call and returns the same one afterwards. The static shared
  // pointer keeps it alive for the rest of the process, so lines from earlier tests pile up until
  // a test clears them.
  static WarnLines& installed() {
    static auto sink = [] {
      auto s = std::make_shared<WarnLines>();
      tarvex::shell::set_process_logger(s, tarvex::shell::Level::Info);
      return s;
    }();
    return *sink;
  }
};

// Without XDG_RUNTIME_DIR (su, ssh without logind) the shared temporary folder's name may have
// been taken by another account first: the start goes on in the user's cache folder.
TEST(PrivateFolder, FallbackTakenByAnotherAccountMovesToTheCacheFolder) {
  // `make` puts something unusable at `taken`; `elsewhere` is a spare path beside it, which the
  // link case needs for its target.
  struct Case {
    const char* name;
    std::function<void(const fs::path& taken, const fs::path& elsewhere)> make;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"open to everyone", [](const fs::path& p, const fs::path&) {
         fs::create_directory(p);
         chmod(p.c_str(), 0777);
       }},
      {"a link to another folder", [](const fs::path& p, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         // The target is made private, so that being a link is all that is wrong with `taken`.
         chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, p);
       }},
      {"a file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "x"; }},
      {"another account's folder", [](const fs::path& p, const fs::path&) {
         fs::create_directory(p);
         chmod(p.c_str(), 0700);
         EXPECT_EQ(chown(p.c_str(), kOtherUid, kOtherUid), 0);
       }, true},
  };
  auto& warns = WarnLines::installed();
  unsetenv("XDG_RUNTIME_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    TempDir t;
    // Neither "home" nor ".cache" is created here: making the missing parents is part of what
    // runtime_folder has to do.
    const fs::path tmp = t.path / "tmp", cache = t.path / "home" / ".cache";
    fs::create_directory(tmp);
    // Must match the name runtime_folder builds below the folder it is given, or the call would
    // find the name free and never fall back.
    const fs::path taken = tmp / ("tarvex-runtime-" + std::to_string(geteuid()));
    c.make(taken, t.path / "elsewhere");
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    {
      // Earlier cases and tests log to the same sink; without clearing, the count of exactly one
      // below would include their lines.
      std::lock_guard lock(warns.mu);
      warns.lines.clear();
    }
    auto f = si::runtime_folder(tmp);
    ASSERT_TRUE(f.ok()) << f.error().message;
    EXPECT_EQ(f.value(), cache / "tarvex-runtime");
    struct stat st{};
    ASSERT_EQ(lstat(f.value().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // And the folder works: a first claim there owns the instance.
    Primary first(f.value());
    // The second claim has to be handed over, which proves that the socket and lock work in the
    // fallback folder.
    auto second = si::claim_or_hand_over(first.paths, {{"prog"}, "/"});
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second.value().kind, si::Claim::Kind::HandedOver);
    std::lock_guard lock(warns.mu);
    // One line for the whole case: the change of folder is reported once, and the two claims after
    // it add no warning. It must name both the refused folder and the one used instead.
    ASSERT_EQ(warns.lines.size(), 1u);
    EXPECT_NE(warns.lines[0].find("the runtime folder " + taken.string() + " cannot be used"), std::string::npos)
        << warns.lines[0];
    EXPECT_NE(warns.lines[0].find("using " + (cache / "tarvex-runtime").string()), std::string::npos) << warns.lines[0];
  }
  unsetenv("XDG_CACHE_HOME");
}

// A cache folder deep enough that the socket path passes what a socket address holds (107
// bytes): the socket stays in the private folder there, reached through its folder's
// descriptor; the start goes on, with a WARN line, and a second start finds the first.
TEST(PrivateFolder, ASocketPathTooLongForAnAddressStillWorks) {
  auto& warns = WarnLines::installed();
  TempDir t;
  // The two long names alone take 120 bytes, past the 107 an address can hold, whatever the
  // temporary folder is called.
  const fs::path cache = t.path / std::string(60, 'c') / std::string(60, 'd') / ".cache";
  const fs::path tmp = t.path / "tmp";
  fs::create_directory(tmp);
  // Blocks the usual name with a folder open to everyone, so runtime_folder has to choose the long
  // cache path.
  fs::create_directory(tmp / ("tarvex-runtime-" + std::to_string(geteuid())));
  chmod((tmp / ("tarvex-runtime-" + std::to_string(geteuid()))).c_str(), 0777);  // taken
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  auto folder = si::runtime_folder(tmp);
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  ASSERT_EQ(folder.value(), cache / "tarvex-runtime");
  // locate_instance takes the runtime folder when it is private: the same long folder.
  setenv("XDG_RUNTIME_DIR", folder.value().c_str(), 1);
  {
    std::lock_guard lock(warns.mu);
    warns.lines.clear();
  }
  auto located = si::locate_instance("com.example.app");
  ASSERT_TRUE(located.ok()) << located.error().message;
  EXPECT_EQ(located.value().socket, folder.value() / "com.example.app.sock");
  // sun_path also needs room for the terminating zero, so a path as long as the array is already
  // too long.
  EXPECT_GE(located.value().socket.native().size(), sizeof(sockaddr_un::sun_path));
  {
    std::lock_guard lock(warns.mu);
    // The list was cleared just before locate_instance, so this one line comes from locating the
    // instance and not from choosing the folder.
    ASSERT_EQ(warns.lines.size(), 1u);
    EXPECT_NE(warns.lines[0].find("is longer than a socket address holds"), std::string::npos) << warns.lines[0];
  }
  {
    // Primary derives its paths from the folder and the same identifier, so both starts must
    // arrive at the same socket file.
    Primary first(folder.value());
    ASSERT_EQ(first.paths.socket, located.value().socket);
    struct stat st{};
    // The socket must really exist under the long name, and not in some shorter place used
    // instead.
    ASSERT_EQ(lstat(first.paths.socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The full round trip: the second start has to reach the first through the long path, and its
    // arguments must arrive.
    auto second = si::claim_or_hand_over(located.value(), {{"prog", "again"}, "/"});
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second.value().kind, si::Claim::Kind::HandedOver);
    ASSERT_TRUE(first.wait_received(1));
    EXPECT_EQ(first.received[0].args, (std::vector<std::string>{"prog", "again"}));
  }
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CACHE_HOME");
}

TEST(InstanceSocket, SecondClaimHandsOverArgumentsAndFolder) {
  TempDir t;
  Primary first(t.path);
  // "/some/where" need not exist, as the folder is only carried as text.
  auto second = si::claim_or_hand_over(first.paths, {{"prog", "--extra", "arg"}, "/some/where"});
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second.value().kind, si::Claim::Kind::HandedOver);
  ASSERT_TRUE(first.wait_received(1));
  EXPECT_EQ(first.received[0].args, (std::vector<std::string>{"prog", "--extra", "arg"}));
  EXPECT_EQ(first.received[0].cwd, "/some/where");
}

// A second start learns who the running instance is before anything is sent.
TEST(InstanceSocket, TheRunningInstanceIsNamedBeforeTheHandOver) {
  TempDir t;
  Primary first(t.path);
  std::vector<std::string> order;
  // Both ends live in this process, so the pid reported for the running instance must be our own.
  // The callback also looks into `received` under the lock: a message already there would mean the
  // hand-over was sent first.
  auto handed = si::hand_over_if_running(first.paths, {{"prog"}, "/"}, si::kHandOverWait, [&](std::uint32_t pid) {
    order.push_back(pid == static_cast<std::uint32_t>(::getpid()) ? "the running instance" : "another process");
    std::lock_guard lock(first.mu);
    if (!first.received.empty()) order.push_back("too late");
  });
  ASSERT_TRUE(handed.ok()) << handed.error().message;
  ASSERT_TRUE(handed.value().has_value());
  EXPECT_EQ(*handed.value(), si::Claim::Kind::HandedOver);
  ASSERT_TRUE(first.wait_received(1));
  // A single entry proves that the callback ran once, with the right pid, and before the message
  // arrived.
  EXPECT_EQ(order, std::vector<std::string>{"the running instance"});
}

TEST(InstanceSocket, StaleSocketIsTakenOver) {
  TempDir t;
  auto paths = si::instance_paths(t.path, "com.example.app");
  {
    // A socket file whose process is gone.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound socket does not remove its file. The name stays behind with nobody
    // listening, as after a crash, and the check below makes sure of that.
    close(fd);
    ASSERT_TRUE(fs::exists(paths.socket));
  }
  Primary first(t.path);  // asserts Primary
  auto second = si::claim_or_hand_over(first.paths, {{"x"}, "/"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().kind, si::Claim::Kind::HandedOver);
}

TEST(InstanceSocket, UnansweredHandOverEndsAtTheBound) {
  TempDir t;
  auto paths = si::instance_paths(t.path, "com.example.app");
  // Claims without a Listener: the kernel still completes connections on the listening socket, so
  // the second claim gets through and then waits for an answer that never comes.
  auto c = si::claim_or_hand_over(paths, {{"first"}, "/"});
  ASSERT_TRUE(c.ok());
  // Listening, but nobody ever answers.
  auto begin = std::chrono::steady_clock::now();
  auto second = si::claim_or_hand_over(paths, {{"x"}, "/"}, 400ms);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().kind, si::Claim::Kind::NoAnswer);
  // 50 ms less than the bound, to allow for timer differences; the claim must have waited and not
  // given up at once.
  EXPECT_GE(took, 350ms);
  // No Listener was given this descriptor, so the test closes it.
  close(c.value().listen_fd);
}

TEST(InstanceSocket, OversizedOrMalformedMessagesAreRefused) {
  TempDir t;
  Primary first(t.path);
  // The explicit length is needed because the text holds zero bytes. Only the prefix is sent, with
  // no body behind it.
  const std::string too_long("\x00\x01\x00\x01", 4);  // 65537
  const std::string body = "not json";
  // A correct prefix, 00 00 00 08 for the eight characters, so that the refusal is due to the
  // content.
  std::string malformed{0, 0, 0, static_cast<char>(body.size())};
  malformed += body;
  for (const auto& bytes : {too_long, malformed}) {
    int fd = raw_connect(first.paths.socket);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(answered(fd, bytes));
    close(fd);
  }
  // Still serving afterwards.
  auto second = si::claim_or_hand_over(first.paths, {{"ok"}, "/"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().kind, si::Claim::Kind::HandedOver);
  ASSERT_TRUE(first.wait_received(1));
  // Only the good message reached the callback; neither refused one was passed on.
  EXPECT_EQ(first.received.size(), 1u);
}

TEST(InstanceSocket, AnotherUserCanNeitherConnectNorSquat) {
  TempDir t;
  chmod(t.path.c_str(), 0700);
  Primary first(t.path);
  // Each step has its own status: 1 for a connection that succeeded, 2 for one that failed for
  // another reason than EACCES, 3 for a file that could be created or failed differently, 4 for a
  // socket that could be removed.
  int status = as_other_user([&] {
    if (raw_connect(first.paths.socket) >= 0) return 1;
    if (errno != EACCES) return 2;
    int fd = open((t.path / "squat.sock").c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0 || errno != EACCES) return 3;
    if (unlink(first.paths.socket.c_str()) == 0) return 4;
    return 0;
  });
  if (status == -1) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(first.paths.socket));
}

TEST(InstanceSocket, PeersOfAnotherUserAreRefusedOnBothEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir t;
  chmod(t.path.c_str(), 0777);  // a folder opened up on purpose, to reach the uid checks
  Primary first(t.path);
  // Connecting to a Unix socket needs write permission on its file, so this has to be opened as
  // well as the folder.
  chmod(first.paths.socket.c_str(), 0777);
  const auto msg = si::encode_hand_over({{"intruder"}, "/"});
  int status = as_other_user([&] {
    int fd = raw_connect(first.paths.socket);
    if (fd < 0) return 1;
    // Status 1 above means the connection itself failed and the uid check was never reached; 2
    // means the stranger got an answer.
    return answered(fd, msg) ? 2 : 0;
  });
  EXPECT_EQ(status, 0);
  // Checks the receiving side as well: no answer is not enough, the message must not have reached
  // the callback either.
  EXPECT_FALSE(first.wait_received(1, 300ms));

  // A socket that another user listens on is not handed over to.
  auto other_paths = si::instance_paths(t.path, "com.example.other");
  // The child writes to this pipe once it is listening; claiming earlier could find no socket and
  // become the first instance.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) _exit(99);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, other_paths.socket.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(1);
    (void)!write(ready[1], "r", 1);
    // Keeps the socket open for longer than the two seconds the claim may take; the parent ends
    // the child as soon as it is done.
    sleep(5);
    _exit(0);
  }
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  // The result has to be an error that names the cause, not a hand-over and not a takeover of the
  // other user's socket.
  auto claim = si::claim_or_hand_over(other_paths, {{"x"}, "/"}, 2s);
  EXPECT_FALSE(claim.ok());
  if (!claim.ok()) {
    EXPECT_NE(claim.error().message.find("another user"), std::string::npos);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(InstanceSocket, SimultaneousFirstStartsLeaveOnePrimary) {
  TempDir t;
  const auto paths = si::instance_paths(t.path, "com.example.app");
  constexpr int kStarts = 4;
  // A starting gate: the children block reading from it, and closing the last write end releases
  // them all at once.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kStarts; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // Without this the child would hold a write end of its own pipe open, and the read below
      // would never see the end.
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(90);  // released together when the pipe closes
      auto claim = si::claim_or_hand_over(paths, {{"start"}, "/"});
      if (!claim.ok()) _exit(91);
      if (claim.value().kind == si::Claim::Kind::HandedOver) _exit(1);
      if (claim.value().kind != si::Claim::Kind::Primary) _exit(92);
      // Atomic because the Listener calls back on its own thread while the loop below reads the
      // count.
      std::atomic<int> got{0};
      {
        si::Listener l(claim.value().listen_fd, [&](si::HandOver) { ++got; });
        // Waits up to two seconds, 100 rounds of 20 ms, for the other starts to hand over. The
        // scope then destroys the Listener, so the count is final when it goes into the exit
        // status.
        for (int w = 0; w < 100 && got < kStarts - 1; ++w) usleep(20000);
      }
      // Adds 100 to tell the primary from the other statuses: with four starts the one expected
      // value is 103.
      _exit(100 + got.load());
    }
    pids.push_back(pid);
  }
  close(go[0]);
  // The parent's copy is the last write end once the children have closed theirs, so this opens
  // the gate.
  close(go[1]);
  int primaries = 0, handed = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    if (code >= 100) {
      ++primaries;
      EXPECT_EQ(code - 100, kStarts - 1);
    } else {
      // 1 is a start that handed over; the 90s are failures and are caught here.
      EXPECT_EQ(code, 1);
      ++handed;
    }
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(handed, kStarts - 1);
}
