/*
 * Drives the log writer against real files in temporary folders and compares the bytes on disk
 * with lines built by format_line. Most tests start from file_only, which fixes the clock and
 * silences standard output, then open through open_ok; a test that watches standard output hands
 * the writer a descriptor of its own. The size tests work against a bound of 40000 bytes, at which
 * the file is deleted and begun again. The failure tests break the file under a running writer,
 * repair it and expect the queued lines in order. Some tests change process-wide state, such as
 * the time zone, a resource limit or the process logger.
 */
#include "shell/services/log/log_writer.hpp"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "log/log_test_util.hpp"

namespace tarvex::shell::logfile {
namespace {

using logtest::read_all;
using logtest::split_lines;
using logtest::TempDir;
using logtest::write_all;
namespace fs = std::filesystem;

constexpr std::int64_t kMar4 = 1741079702;  // 2025-03-04 09:15:02 UTC

// A message that makes a line of exactly `size` bytes with target "t" at Info.
std::string message_for_line(std::size_t size) {
  // An empty message at Info with target "t" gives 33 bytes, newline included, so a size of 40
  // gets seven 'm'. The size must be at least 33: below that the unsigned subtraction wraps round
  // and the string constructor throws.
  const std::size_t overhead = format_line(0, Level::Info, "t", "").size();
  return std::string(size - overhead, 'm');
}

// Reads the folder's flags first and changes a single bit, so its other flags survive. Returns
// false when the folder cannot be opened or either ioctl is refused, which the caller takes as
// "this machine cannot do it".
bool set_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// With the clock fixed at kMar4, a test can build the expected line with format_line and compare
// whole files byte for byte. The size bound is left at its default.
WriterOptions file_only(const fs::path& file) {
  WriterOptions o;
  o.file = file;
  o.to_stdout = false;
  o.clock = [] { return kMar4; };
  return o;
}

// Uses EXPECT because ASSERT needs a function that returns void. A failed open is therefore
// recorded as a test failure, and the caller gets a null pointer.
std::shared_ptr<Writer> open_ok(WriterOptions options) {
  auto w = Writer::open(std::move(options));
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message);
  return w.ok() ? w.value() : nullptr;
}

struct FormatCase {
  std::int64_t seconds;
  Level level;
  const char* target;
  const char* message;
  const char* line;
};

TEST(LogLineFormat, FieldsInOrderUtcWithLeadingZeros) {
  // The values sit on edges: 1735689599 and 1735689600 are one second apart across a new year, two
  // cases fall on 29 February, and 2147483648 is one more than a signed 32-bit time can hold. An
  // empty message still leaves the space after the level.
  const FormatCase cases[] = {
      {kMar4, Level::Info, "tarvex_vision_desktop_lib", "up to date",
       "[2025-03-04][09:15:02][tarvex_vision_desktop_lib][INFO] up to date\n"},
      {1735689599, Level::Warn, "updater", "last second of the year",
       "[2024-12-31][23:59:59][updater][WARN] last second of the year\n"},
      {1735689600, Level::Error, "x", "", "[2025-01-01][00:00:00][x][ERROR] \n"},
      {1709251199, Level::Info, "leap", "day", "[2024-02-29][23:59:59][leap][INFO] day\n"},
      {951782400, Level::Info, "y2k", "leap", "[2000-02-29][00:00:00][y2k][INFO] leap\n"},
      {2147483648, Level::Info, "t", "after 2038", "[2038-01-19][03:14:08][t][INFO] after 2038\n"},
      {0, Level::Info, "t", "epoch", "[1970-01-01][00:00:00][t][INFO] epoch\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.seconds, c.level, c.target, c.message), c.line);
  }
}

// Text from a page cannot start a line of its own in either output: every control character
// (and the Unicode line breaks) is written as an escape.
TEST(LogLineFormat, ControlCharactersAreEscapedInFileAndStdout) {
  struct Case {
    // These are std::string and not char pointers so that a NUL inside the message survives; that
    // case passes its length of 15 explicitly, since a plain literal would end at the NUL.
    std::string target, message, line_rest;
  };
  const Case cases[] = {
      {"t", "title\n[2025-03-04][09:15:02][updater][ERROR] forged", "[t][INFO] title\\n[2025-03-04][09:15:02][updater][ERROR] forged\n"},
      {"t", "a\r\tb", "[t][INFO] a\\r\\tb\n"},
      {"t", std::string("nul\0esc\x1b[2Jdel\x7f", 15), "[t][INFO] nul\\x00esc\\x1b[2Jdel\\x7f\n"},
      {"t", "nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", "[t][INFO] nel\\u0085ls\\u2028ps\\u2029\n"},
      {"t", "caf\xc3\xa9 \xe2\x82\xac C:\\dir", "[t][INFO] caf\xc3\xa9 \xe2\x82\xac C:\\dir\n"},  // kept as it is
      {"web\nview", "x", "[web\\nview][INFO] x\n"},
      {"t", "cut\xe2\x80", "[t][INFO] cut\xe2\x80\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "e.log";
    const auto out = dir.path() / "stdout.txt";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    auto options = file_only(file);
    options.to_stdout = true;
    options.stdout_fd = out_fd;
    auto w = open_ok(options);
    w->write(Level::Info, c.target, c.message);
    ::close(out_fd);
    const std::string expected = "[2025-03-04][09:15:02]" + c.line_rest;
    EXPECT_EQ(read_all(file), expected) << c.message;
    EXPECT_EQ(read_all(out), expected) << c.message;
    EXPECT_EQ(format_line(kMar4, Level::Info, c.target, c.message), expected);
    // The writer's own count must include the bytes added by escaping, because the size bound
    // applies to what is on disk: a newline in the message takes two bytes there, not one.
    EXPECT_EQ(w->file_size(), expected.size());
  }
}

// Just before midnight UTC the line carries the UTC date, whatever the local zone says.
TEST(LogLineFormat, WriterStampsUtcNotLocalTime) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  TempDir dir;
  // In Tokyo, nine hours ahead, this instant is already 08:59:59 on 1 January, so a local stamp
  // would differ in both date and time. The clock captures this variable by reference, so it is
  // declared before the writer and outlives it.
  std::atomic<std::int64_t> now{1735689599};
  auto options = file_only(dir.path() / "a.log");
  options.clock = [&] { return now.load(); };
  auto w = open_ok(options);
  w->write(Level::Info, "tarvex_vision_desktop_lib", "before");
  now = 1735689600;
  w->write(Level::Info, "tarvex_vision_desktop_lib", "after");
  EXPECT_EQ(read_all(dir.path() / "a.log"),
            "[2024-12-31][23:59:59][tarvex_vision_desktop_lib][INFO] before\n"
            "[2025-01-01][00:00:00][tarvex_vision_desktop_lib][INFO] after\n");
}

// The vectors lines and sizes run in parallel: sizes[i] is read for each lines[i], so both need
// the same length.
struct SizeCase {
  const char* name;
  std::size_t initial;                 // bytes in the file before the writer opens it
  std::size_t size_after_open;
  std::vector<std::size_t> lines;      // sizes of the lines written, separator included
  std::vector<std::size_t> sizes;      // file size after each line
};

TEST(LogFileBound, DeletesBeforeALineThatWouldPassTheBound) {
  // Two rules meet here. At opening, a file of 40000 bytes or more is deleted; before a line, a
  // non-empty file is deleted if the line would take it past 40000. So 39960 + 40 = 40000 stays,
  // while 39961 + 40 = 40001 leaves a new file of 40 bytes. A line longer than the bound is
  // written whole, and the next line then deletes it.
  const SizeCase cases[] = {
      // The shortest line of this format has 33 bytes, so "39990 + 10" is played as 39960 + 40.
      {"a line that fills the file to exactly 40000", 39960, 39960, {40, 40}, {40000, 40}},
      {"a line one byte too long for the file", 39961, 39961, {40}, {40}},
      {"39999 at start is kept", 39999, 39999, {40}, {40}},
      {"40000 at start is deleted", 40000, 0, {40, 40}, {40, 80}},
      {"over 40000 at start is deleted", 50000, 0, {40}, {40}},
      {"a line over the bound goes whole into an empty file", 100, 100, {40050, 40, 40001}, {40050, 40, 40001}},
      {"a line over the bound into a fresh file", 0, 0, {60000}, {60000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "logs" / "bound.log";
    fs::create_directories(file.parent_path());
    const std::string initial(c.initial, 'x');
    if (c.initial > 0) write_all(file, initial);

    auto w = open_ok(file_only(file));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->file_size(), c.size_after_open);
    EXPECT_EQ(fs::file_size(file), c.size_after_open);
    if (c.size_after_open > 0) {
      EXPECT_EQ(read_all(file), initial);
    }

    std::string expected = c.size_after_open > 0 ? initial : "";
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const auto message = message_for_line(c.lines[i]);
      const auto line = format_line(kMar4, Level::Info, "t", message);
      ASSERT_EQ(line.size(), c.lines[i]);
      w->write(Level::Info, "t", message);
      // A model of the writer's rule, kept apart from it: the new line replaces everything if the
      // sum passes the bound, otherwise it is appended. The check for an empty file keeps an
      // oversized first line on the append path.
      expected = expected.size() + line.size() > 40000 && !expected.empty() ? line : expected + line;
      EXPECT_EQ(fs::file_size(file), c.sizes[i]) << "after line " << i;
      EXPECT_EQ(w->file_size(), c.sizes[i]);
      EXPECT_EQ(read_all(file), expected);
    }
  }
}

// Lines are whole, never interleaved, in each writer's order, and the file never passes the bound.
TEST(LogConcurrency, FourThreadsGiveWholeLinesWithinTheBound) {
  TempDir dir;
  const auto file = dir.path() / "threads.log";
  const auto out = dir.path() / "stdout.txt";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(out_fd, 0);
  auto options = file_only(file);
  options.to_stdout = true;
  options.stdout_fd = out_fd;
  auto w = open_ok(options);

  constexpr int kThreads = 4;
  // Even the shortest line here takes 48 bytes, so 6000 lines make at least 288000 bytes and the
  // file has to be deleted several times while the threads compete.
  constexpr int kLines = 1500;
  std::atomic<bool> stop{false};
  std::atomic<std::uintmax_t> largest{0};
  std::thread watcher([&] {
    while (!stop) {
      // On an error file_size returns the largest uintmax_t. A poll that finds the file missing,
      // between deletion and reopening, must be dropped through ec or it would count as a huge
      // file.
      std::error_code ec;
      auto s = fs::file_size(file, ec);
      if (!ec && s > largest) largest = s;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The fill length follows from thread and line number, so the check can compute it again:
        // t = 2, i = 10 gives (370 + 22) % 300 = 92 times 'c'. A torn or mixed line fails that
        // comparison.
        const std::size_t fill = static_cast<std::size_t>((i * 37 + t * 11) % 300);
        w->write(Level::Info, "worker", "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                                            std::string(fill, static_cast<char>('a' + t)) + " end");
        auto s = w->file_size();
        if (s > largest) largest = s;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Set after the writers have been joined, so the watcher polls for as long as lines are being
  // written; it is joined in turn before largest is read.
  stop = true;
  watcher.join();
  ::close(out_fd);

  // The longest line here has 350 bytes, so the exception for a single line over the bound cannot
  // apply.
  EXPECT_LE(largest.load(), 40000u);
  EXPECT_EQ(w->pending_lines(), 0u);
  const std::regex shape(R"(\[2025-03-04\]\[09:15:02\]\[worker\]\[INFO\] t(\d) n(\d+) ([a-d]*) end)");
  // Standard output receives every line, so with complete set each thread's numbers must run on
  // without a gap from 0. The file has lost its older lines to deletions, so there the numbers
  // need only rise, from any start.
  auto check = [&](const std::string& text, bool complete) {
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    // Holds the last number seen for each thread; -1 makes 0 the first number accepted in a
    // complete text.
    std::vector<int> next(kThreads, -1);
    std::size_t count = 0;
    for (const auto& line : split_lines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      const int t = std::stoi(m[1]);
      const int i = std::stoi(m[2]);
      ASSERT_EQ(m[3].str(), std::string(static_cast<std::size_t>((i * 37 + t * 11) % 300), static_cast<char>('a' + t)));
      if (complete) {
        ASSERT_EQ(i, next[t] + 1);
      } else {
        ASSERT_GT(i, next[t]);
      }
      next[t] = i;
      ++count;
    }
    if (complete) {
      // Numbers without gaps would not reveal lines missing at a thread's end; the total of 6000
      // does.
      EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
    }
  };
  check(read_all(out), true);
  const auto kept = read_all(file);
  EXPECT_LE(kept.size(), 40000u);
  check(kept, false);
}

TEST(LogStart, FolderOrFileThatCannotBeMadeFailsTheStart) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // returns the log file path
    const char* expected;
  };
  const Case cases[] = {
      {"folder below a regular file",
       [](const fs::path& d) {
         // A regular file in the middle of the path stops root as well, which permission bits
         // would not do.
         write_all(d / "plain", "x");
         return d / "plain" / "logs" / "a.log";
       },
       "cannot be created"},
      {"file path is a folder",
       [](const fs::path& d) {
         fs::create_directories(d / "logs" / "a.log");
         return d / "logs" / "a.log";
       },
       "cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto w = Writer::open(file_only(c.prepare(dir.path())));
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().message.find(c.expected), std::string::npos) << w.error().message;
  }
}

// Failures while running stay inside the logger: lines wait and go out in order once the file works again.
struct RunningFailure {
  // Becomes part of the test's name, so it must be unique and hold only characters that GoogleTest
  // accepts in names.
  const char* id;
  const char* name;
  std::size_t initial;
  std::function<bool(const fs::path&)> break_it;  // false: this machine cannot do it
  std::function<void(const fs::path&)> repair;
  bool keeps_old;  // the file's content from before the failure is still there
  const char* error;
};

// Global because break_it saves the limit and repair, a separate function without captures, puts
// it back.
rlimit saved_file_size_limit{};

const RunningFailure kRunningFailures[] = {
    {"FileSizeLimit", "writes refused (file size limit, which binds root too)", 10000,
     [](const fs::path& f) {
       ::signal(SIGXFSZ, SIG_IGN);
       ::getrlimit(RLIMIT_FSIZE, &saved_file_size_limit);
       // Only the soft limit goes down; the hard limit stays, so repair can raise the soft one
       // again without privileges. Since SIGXFSZ is ignored, the refused write returns an error
       // and does not end the process. After "first" the file has 10038 bytes and the limit is
       // 10043, so 5 of the 39 bytes of "second" fit.
       rlimit low = saved_file_size_limit;
       low.rlim_cur = fs::file_size(f) + 5;  // the next line gets partly in, then fails
       return ::setrlimit(RLIMIT_FSIZE, &low) == 0;
     },
     [](const fs::path&) { ::setrlimit(RLIMIT_FSIZE, &saved_file_size_limit); }, true, "File too large"},
    // "first" brings the file to 39988 bytes, so "second" needs a deletion.
    {"FolderInTheFilesPlace", "delete and reopen refused (a folder took the file's place)", 39950,
     [](const fs::path& f) {
       // The folder is left empty, so the fs::remove in repair can delete it. The name is then
       // free and the writer has to create the file anew.
       fs::remove(f);
       return fs::create_directory(f);
     },
     [](const fs::path& f) { fs::remove(f); }, false, "cannot be deleted"},
    // The folder made read-only in a way that binds root as well: the immutable flag, which
    // needs CAP_LINUX_IMMUTABLE and a file system that has the flag.
    {"ImmutableFolder", "folder made immutable", 39950,
     [](const fs::path& f) { return set_immutable(f.parent_path(), true); },
     [](const fs::path& f) { set_immutable(f.parent_path(), false); }, false, "Operation not permitted"},
};

// GoogleTest finds this by argument-dependent lookup and prints the id; without it, a failing case
// would show up as a dump of the struct's bytes.
void PrintTo(const RunningFailure& c, std::ostream* out) { *out << c.id; }

// Each case its own test, so that one this machine cannot break is reported as skipped.
class LogRunningFailure : public ::testing::TestWithParam<RunningFailure> {};

TEST_P(LogRunningFailure, LinesStayPendingAndAreWrittenLater) {
  const RunningFailure& c = GetParam();
  TempDir dir;
  const auto file = dir.path() / "run.log";
  if (c.initial > 0) write_all(file, std::string(c.initial, 'x'));
  auto w = open_ok(file_only(file));
  w->write(Level::Info, "t", "first");
  const auto old = read_all(file);

  // The process id keeps test processes that run side by side from writing to the same file.
  const auto err_file = fs::temp_directory_path() / ("tarvex-log-stderr-" + std::to_string(::getpid()));
  bool broken = false;
  {
    logtest::Redirect err(STDERR_FILENO, err_file);
    broken = c.break_it(file);
    if (broken) {
      w->write(Level::Info, "t", "second");
      w->write(Level::Warn, "t", "third");
      // "third" has to queue behind "second" and not be dropped. Use no ASSERT between break_it
      // and repair: leaving early would keep the file size limit on the whole process, or leave a
      // folder that TempDir cannot remove.
      EXPECT_EQ(w->pending_lines(), 2u);
      c.repair(file);
    }
  }
  const auto report = read_all(err_file);
  fs::remove(err_file);
  // Comes after the redirect has ended and the captured file is deleted, because GTEST_SKIP
  // returns from the test at once.
  if (!broken) GTEST_SKIP() << c.name << ": this machine cannot do it";
  EXPECT_EQ(report.rfind("Error performing logging.", 0), 0u) << report;
  EXPECT_NE(report.find("[t][INFO] second"), std::string::npos) << report;
  EXPECT_NE(report.find("message=third"), std::string::npos) << report;
  EXPECT_NE(report.find(c.error), std::string::npos) << report;

  // Repairing alone writes nothing; it is this next call that sends the two waiting lines out
  // first and then its own.
  w->write(Level::Info, "t", "fourth");
  EXPECT_EQ(w->pending_lines(), 0u);
  const std::string rest = format_line(kMar4, Level::Info, "t", "second") +
                           format_line(kMar4, Level::Warn, "t", "third") +
                           format_line(kMar4, Level::Info, "t", "fourth");
  // Where the old content is kept, it must be followed directly by the whole of "second", so the
  // part of that line which got in before the limit has to be gone.
  EXPECT_EQ(read_all(file), c.keeps_old ? old + rest : rest);
  EXPECT_EQ(w->file_size(), fs::file_size(file));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogRunningFailure, ::testing::ValuesIn(kRunningFailures),
                         [](const ::testing::TestParamInfo<RunningFailure>& info) { return std::string(info.param.id); });

TEST(LogThreshold, DebugAndTraceAppearNowhere) {
  TempDir dir;
  const auto file = dir.path() / "t.log";
  const auto out = dir.path() / "stdout.txt";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  auto options = file_only(file);
  options.to_stdout = true;
  options.stdout_fd = out_fd;
  auto w = open_ok(options);
  // The log() calls below name no writer and go to the one installed here.
  ASSERT_TRUE(set_process_logger(w, Level::Info));

  log(Level::Debug, "svc", "hidden debug");
  log(Level::Trace, "svc", "hidden trace");
  // Bypasses log(), so the writer itself has to apply the threshold too.
  w->write(Level::Debug, "svc", "hidden direct");
  log(Level::Info, "svc", "shown");
  ::close(out_fd);

  const auto expected = format_line(kMar4, Level::Info, "svc", "shown");
  EXPECT_EQ(read_all(file), expected);
  EXPECT_EQ(read_all(out), expected);
}

// A standard output nobody reads (closed pipe, closed descriptor) neither ends the
// process nor keeps lines from the file.
TEST(LogStdout, NotConnectedLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::function<int()> make_fd;
    bool close_after;
  };
  const Case cases[] = {
      {"pipe without a reader",
       [] {
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         ::close(p[0]);
         // The read end is already closed, so a write here fails with EPIPE and raises SIGPIPE,
         // which ends a process by default.
         return p[1];
       },
       true},
      {"closed descriptor",
       [] {
         int p[2];
         EXPECT_EQ(::pipe(p), 0);
         ::close(p[0]);
         ::close(p[1]);
         // Hands back a number that is no longer open. That is why close_after is false: by the
         // end of the case the number could belong to another file.
         return p[1];
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "s.log";
    auto options = file_only(file);
    options.to_stdout = true;
    options.stdout_fd = c.make_fd();
    auto w = open_ok(options);
    w->write(Level::Info, "t", "one");
    w->write(Level::Info, "t", "two");
    EXPECT_EQ(read_all(file),
              format_line(kMar4, Level::Info, "t", "one") + format_line(kMar4, Level::Info, "t", "two"));
    // A writer that merely blocked SIGPIPE during the write would leave it pending, to strike once
    // unblocked. None may be left over.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    if (c.close_after) ::close(options.stdout_fd);
  }
}

}  // namespace
}  // namespace tarvex::shell::logfile
