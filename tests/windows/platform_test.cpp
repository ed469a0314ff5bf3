// The Windows platform layer against the real Win32 API (under wine here): folders, the log
// file, the window-state file, fail-fast, the installer start and its watch, restart and single
// instance across real processes.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/paths.hpp"
#include "shell/process_start.hpp"
#include "shell/services/log/log_writer.hpp"
#include "shell/services/single_instance/instance_channel.hpp"
#include "shell/services/updater/package.hpp"
#include "shell/services/window_state/state_file.hpp"
#include "shell/platform/win32_text.hpp"
#include "support/build_paths.hpp"

namespace fs = std::filesystem;
namespace win32 = tarvex::shell::win32;
using namespace std::chrono_literals;

namespace {

fs::path program_dir() { return tarvex::shell::paths::executable_dir().value(); }

class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / ("tarvex-win-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its standard error in `err_file` (when given).
struct Child {
  HANDLE process = nullptr;
  ~Child() {
    if (!process) return;
    // A test that stopped early must not leave its probe running for ctest to wait on.
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 1);
    ::CloseHandle(process);
  }
  DWORD wait(DWORD ms = 30000) const {
    if (::WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return code;
  }
};

std::unique_ptr<Child> start(const fs::path& exe, const std::vector<std::string>& args, const fs::path& err_file = {}) {
  std::wstring line = win32::quote_arg(exe.native());
  for (const auto& a : args) line += L" " + win32::quote_arg(win32::widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE err = INVALID_HANDLE_VALUE;
  if (!err_file.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    err = ::CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = err;
    si.hStdError = err;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, err != INVALID_HANDLE_VALUE, 0,
                                   nullptr, nullptr, &si, &pi);
  if (!ok) std::fprintf(stderr, "CreateProcessW(%ls) failed: error %lu\n", exe.c_str(), ::GetLastError());
  if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
  if (!ok) return nullptr;
  ::CloseHandle(pi.hThread);
  auto c = std::make_unique<Child>();
  c->process = pi.hProcess;
  return c;
}

// How long a start that must not happen is given to show itself: a started program under wine
// writes its first line well within this.
constexpr std::chrono::milliseconds kNothingStarted = 3s;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The command line that win_record_command_line wrote beside itself, or "" when none came within
// `limit`. The recorder writes its file whole and renames it into place; until the rename lets go
// of it, opening it is a sharing violation (the rename's handle holds it for deletion), so it is
// read until it opens, not once it exists.
std::string recorded_command_line(const fs::path& file, std::chrono::milliseconds limit = 30s) {
  std::string bytes;
  if (!wait_until([&] { return !(bytes = read_all(file)).empty(); }, limit)) return {};
  return win32::narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2));
}

int count_lines_starting(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

std::string env(const char* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(win32::widen(name).c_str(), buf, 32768);
  return n ? win32::narrow(std::wstring_view(buf, n)) : std::string();
}

}  // namespace

TEST(WindowsFolders, KnownFoldersOfTheRightKind) {
  namespace paths = tarvex::shell::paths;
  struct Case {
    const char* what;
    tarvex::shell::Result<fs::path> got;
    const char* variable;  // what the system also tells the user's programs
  };
  Case cases[] = {{"local application data", paths::local_data_dir(), "LOCALAPPDATA"},
                  {"roaming application data", paths::config_dir(), "APPDATA"},
                  {"user profile", paths::home_dir(), "USERPROFILE"}};
  for (auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.what;
    EXPECT_TRUE(fs::equivalent(c.got.value(), fs::path(win32::widen(env(c.variable))))) << c.what;
  }
  EXPECT_NE(paths::local_data_dir().value(), paths::config_dir().value());
  EXPECT_TRUE(fs::exists(program_dir() / TARVEX_INSTANCE_PROBE));
  EXPECT_FALSE(paths::runtime_dir().ok());
}

TEST(WindowsLog, AppendsWhileOthersReadAndBeginsAfreshAtTheBound) {
  namespace lf = tarvex::shell::logfile;
  TempFolder t;
  const fs::path file = t.path() / "logs" / "Tarvex Didoza.log";
  auto open = [&] {
    lf::WriterOptions o;
    o.file = file;
    o.to_stdout = false;
    o.clock = [] { return std::int64_t{1741079702}; };  // 2025-03-04 09:15:02 UTC
    return lf::Writer::open(o);
  };
  auto w = open();
  ASSERT_TRUE(w.ok()) << w.error().message;
  w.value()->write(tarvex::shell::Level::Info, "tarvex_vision_desktop_lib", "up to date");
  const std::string line = "[2025-03-04][09:15:02][tarvex_vision_desktop_lib][INFO] up to date\n";

  // Another reader, as a support tool would open it, while the log holds the file; and a
  // second writer (a second start) appending to the same file.
  HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << win32::last_error_text();
  auto second = open();
  ASSERT_TRUE(second.ok()) << second.error().message;
  second.value()->write(tarvex::shell::Level::Info, "tarvex_vision_desktop_lib", "up to date");
  char buf[512] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(reader, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), line + line);
  second.value().reset();

  // Fill to 39990 bytes: a 10-byte line would make exactly 40000 and still goes in; the next
  // line then begins a new file, even though the reader still holds the old one.
  w.value().reset();
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(40000 - line.size(), 'x'); }
  w = open();
  ASSERT_TRUE(w.ok());
  w.value()->write(tarvex::shell::Level::Info, "tarvex_vision_desktop_lib", "up to date");
  EXPECT_EQ(fs::file_size(file), 40000u);
  w.value()->write(tarvex::shell::Level::Info, "tarvex_vision_desktop_lib", "up to date");
  EXPECT_EQ(w.value()->pending_lines(), 0u);
  EXPECT_EQ(read_all(file), line);
  ::CloseHandle(reader);

  // A start with a full file deletes it first; Debug lines go nowhere.
  w.value().reset();
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(40000, 'x'); }
  w = open();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(fs::file_size(file), 0u);
  w.value()->write(tarvex::shell::Level::Debug, "tarvex_vision_desktop_lib", "hidden");
  EXPECT_EQ(fs::file_size(file), 0u);
  w.value().reset();
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// The launcher and the program append to one file: two processes writing at once leave only
// whole lines, each process's in its own order.
TEST(WindowsLog, TwoWritersLeaveWholeLines) {
  TempFolder t;
  const fs::path file = t.path() / "two.log";
  const int count = 2000;
  auto a = start(program_dir() / TARVEX_LOG_PROBE, {win32::narrow(file.native()), "a", std::to_string(count)});
  auto b = start(program_dir() / TARVEX_LOG_PROBE, {win32::narrow(file.native()), "b", std::to_string(count)});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->wait(), 0u);
  EXPECT_EQ(b->wait(), 0u);
  const std::string padding(200, 'p');
  int next[2] = {0, 0};
  std::istringstream in(read_all(file));
  for (std::string line; std::getline(in, line);) {
    // "[YYYY-MM-DD][HH:MM:SS][a][INFO] <n> <padding>"
    ASSERT_GT(line.size(), 22u + 10u) << line;
    const std::string rest = line.substr(22);
    const int who = rest.rfind("[a][INFO] ", 0) == 0 ? 0 : rest.rfind("[b][INFO] ", 0) == 0 ? 1 : -1;
    ASSERT_NE(who, -1) << line;
    ASSERT_EQ(rest.substr(10), std::to_string(next[who]) + " " + padding) << line;
    ++next[who];
  }
  EXPECT_EQ(next[0], count);
  EXPECT_EQ(next[1], count);
}

TEST(WindowsStateFile, ReplacedWholeAndNothingLeftBeside) {
  TempFolder t;
  const fs::path file = t.path() / "com.tarvexcompany.vision" / ".window-state.json";
  ASSERT_TRUE(tarvex::shell::window_state::write_file_atomic(file, "{\n  \"first\": 1\n}").ok());
  ASSERT_TRUE(tarvex::shell::window_state::write_file_atomic(file, "{\n  \"second\": 2\n}").ok());
  EXPECT_EQ(read_all(file), "{\n  \"second\": 2\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  // A folder in the file's place: the failure comes back, the folder stays.
  fs::create_directories(t.path() / "blocked" / "x");
  EXPECT_FALSE(tarvex::shell::window_state::write_file_atomic(t.path() / "blocked", "{}").ok());
  EXPECT_TRUE(fs::is_directory(t.path() / "blocked" / "x"));
}

TEST(WindowsFailFast, ParentSeesFastFailStatusAndTheMessage) {
  TempFolder t;
  auto child = start(program_dir() / TARVEX_FAIL_FAST_PROBE, {}, t.path() / "stderr.txt");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 0xC0000409u);  // __fastfail: STATUS_STACK_BUFFER_OVERRUN
  const auto err = read_all(t.path() / "stderr.txt");
  EXPECT_NE(err.find("' failed at "), std::string::npos) << err;
  EXPECT_NE(err.find("fail_fast_probe.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("Tarvex Didoza could not start: probe"), std::string::npos) << err;
}

TEST(WindowsRestart, NewProcessWithTheSameCommandLineThenExitZero) {
  TempFolder t;
  const auto record = win32::narrow((t.path() / "runs.txt").native());
  auto first = start(program_dir() / TARVEX_RESTART_PROBE, {record, "--flag", "ünïcode \"quoted\" arg"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->wait(), 0u);
  ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(record), "") == 2; })) << read_all(record);
  std::istringstream lines(read_all(record));
  std::string a, b;
  std::getline(lines, a);
  std::getline(lines, b);
  const auto pid_a = a.substr(0, a.find(' ')), pid_b = b.substr(0, b.find(' '));
  EXPECT_NE(pid_a, pid_b);
  EXPECT_EQ(a.substr(pid_a.size()), " " + record + " --flag ünïcode \"quoted\" arg");
  EXPECT_EQ(b.substr(pid_b.size()), a.substr(pid_a.size()));
}

TEST(WindowsInstallerStart, MsiexecFromTheSystemFolderGetsTheExactCommandLine) {
  namespace up = tarvex::shell::updater;
  TempFolder t;
  const fs::path system32 = t.path() / "System32";
  fs::create_directories(system32);
  fs::copy_file(program_dir() / TARVEX_RECORD_COMMAND_LINE, system32 / "msiexec.exe");
  up::WrittenInstaller installer{win32::narrow((t.path() / "upd").native()),
                                 win32::narrow((t.path() / "upd" / "installer.msi").native()), up::InstallerType::Msi};
  up::InstallerOptions options;
  const std::vector<std::string> program_args = {"C:\\Program Files\\Tarvex\\tarvex.exe", "--flag", "a \"b\""};
  auto argv = up::installer_command_line(installer, options, program_args, win32::narrow(t.path().native()));
  ASSERT_TRUE(tarvex::shell::start_detached(argv).ok());
  const fs::path recorded = system32 / "command-line.txt";
  const std::string line = recorded_command_line(recorded);
  ASSERT_FALSE(line.empty()) << "msiexec.exe recorded no command line";
  // Whatever the system puts for the program itself, the arguments are the service's, in order.
  const std::string expected = installer.path + " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"" +
                               "\"\"C:\\Program Files\\Tarvex\\tarvex.exe\"\" --flag \"\"a \\\"\"b\\\"\"\"\"\"";
  EXPECT_NE(line.find("msiexec.exe"), std::string::npos) << line;
  EXPECT_NE(line.find(" /i " + expected), std::string::npos) << line << "\nexpected the end: /i " << expected;
  // A program that is not there: the system's refusal is the error.
  EXPECT_FALSE(tarvex::shell::start_detached({win32::narrow((t.path() / "missing.exe").native())}).ok());
}

// The update's folder does not take the temporary folder's access list (which another account may
// have been given): the user and the system alone. The installer written into it cannot be
// written, replaced or deleted until the update service lets go of it (its process started).
TEST(WindowsUpdateFolder, OwnerOnlyAndTheInstallerHeldUntilItStarts) {
  namespace up = tarvex::shell::updater;
  TempFolder t;
  // A temporary folder opened up to everyone, for all that is made inside it.
  PSECURITY_DESCRIPTOR open_sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open_sd,
                                                                     nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL open_dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(open_sd, &present, &open_dacl, &defaulted));
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<LPWSTR>(t.path().c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, open_dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(open_sd);
  std::string package = "MZ" + std::string(4096, 'n');
  auto written = up::write_installer(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(package.data()),
                                                                   package.size()),
                                     win32::narrow(t.path().native()));
  ASSERT_TRUE(written.ok()) << written.error().message;
  const std::wstring folder = win32::widen(written.value().folder), file = win32::widen(written.value().path);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(const_cast<LPWSTR>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  // wine keeps the list but not its protected flag; Windows keeps both.
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the folder inherits the temporary folder's access list";
  }
  ASSERT_NE(dacl, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid;
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size));
  std::vector<std::string> trustees;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &allowed->SidStart;
    trustees.push_back(::EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) ? "user"
                       : ::EqualSid(sid, system_sid)                                       ? "system"
                                                                                           : "someone else");
  }
  ::LocalFree(sd);
  std::sort(trustees.begin(), trustees.end());
  EXPECT_EQ(trustees, (std::vector<std::string>{"system", "user"}));

  // Held: readers (the installer itself) get in, nothing that would change it does.
  HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  HANDLE writer = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  const std::wstring aside = folder + L"\\moved.exe";
  EXPECT_FALSE(::MoveFileW(file.c_str(), aside.c_str()));
  EXPECT_FALSE(::DeleteFileW(file.c_str()));

  written.value().held.reset();  // the installer's process started
  writer = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << win32::last_error_text();
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
}

// From its creation until its process has started, the installer is never shared for deleting:
// another process that tries to move it aside all the while (to put another file in its place)
// never can, also between the end of the writing and the hold for the start.
TEST(WindowsUpdateFolder, TheInstallerCannotBeMovedAsideFromItsCreationOn) {
  namespace up = tarvex::shell::updater;
  const std::string package = "MZ" + std::string(4 << 20, 'n');
  int moved = 0;
  for (int round = 0; round < 20; ++round) {
    TempFolder t;
    std::atomic<bool> written{false};
    std::thread mover([&] {
      std::wstring file;
      while (!written) {
        if (file.empty()) {
          WIN32_FIND_DATAW found;
          HANDLE f = ::FindFirstFileW((t.path() / L"tarvex-update-*").c_str(), &found);
          if (f == INVALID_HANDLE_VALUE) continue;
          file = (t.path() / found.cFileName / L"installer.exe").native();
          ::FindClose(f);
        }
        const std::wstring aside = file + L".aside";
        if (::MoveFileW(file.c_str(), aside.c_str())) {
          ++moved;
          ::MoveFileW(aside.c_str(), file.c_str());
        }
      }
    });
    auto done = up::write_installer(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()),
        win32::narrow(t.path().native()));
    written = true;
    mover.join();
    ASSERT_TRUE(done.ok()) << "round " << round << ": " << done.error().message;
    ASSERT_NE(done.value().held, nullptr);
  }
  EXPECT_EQ(moved, 0) << "the installer was moved aside before its process started";
}

// Held as it is, the installer still starts: the hold is for reading, so the loader gets in.
TEST(WindowsUpdateFolder, TheHeldInstallerStarts) {
  namespace up = tarvex::shell::updater;
  TempFolder t;
  const std::string program = read_all(program_dir() / TARVEX_RECORD_COMMAND_LINE);
  ASSERT_FALSE(program.empty());
  auto written = up::write_installer(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(program.data()), program.size()),
      win32::narrow(t.path().native()));
  ASSERT_TRUE(written.ok()) << written.error().message;
  ASSERT_NE(written.value().held, nullptr);
  ASSERT_TRUE(tarvex::shell::start_detached({written.value().path, "started"}).ok());
  const std::string line = recorded_command_line(fs::path(win32::widen(written.value().folder)) / "command-line.txt");
  EXPECT_NE(line.find("started"), std::string::npos) << line;
  written.value().held.reset();
}

// The NSIS setup started as the update service starts it: the program's arguments come back
// unchanged on its relaunch and never reach NSIS (a "/D=" among them chooses no folder), the
// install goes to the user's own folder, and an older setup refuses to replace it, in /UPDATE
// mode too, with its exit code; run by hand it brings the installed program back, in /UPDATE
// mode it leaves that to the update's watcher.
TEST(WindowsSetup, ProgramArgumentsStayTheProgramsAndOlderNeverReplacesNewer) {
  namespace up = tarvex::shell::updater;
  const fs::path folder = tarvex::shell::paths::local_data_dir().value() / "Programs" / "Tarvex Setup Test";
  const fs::path recorded = folder / "command-line.txt";
  const fs::path elsewhere = "C:\\tarvex-setup-elsewhere";
  const std::vector<std::string> program_args = {"/D=" + win32::narrow(elsewhere.native()), "/NCRC", "two words",
                                                 "a\"b", "50%", "ünï"};
  std::string joined;
  for (const auto& a : program_args) joined += " " + up::quote_windows_arg(a);
  auto recorded_args = [&] {
    const std::string line = recorded_command_line(recorded, 60s);
    const auto exe = line.find(".exe\"");
    return exe == std::string::npos ? "(no program in: " + line + ")" : line.substr(exe + 5);
  };
  auto version = [] {
    wchar_t buf[64] = {};
    DWORD size = sizeof buf;
    ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.tarvex.test.setup",
                   L"DisplayVersion", RRF_RT_REG_SZ, nullptr, buf, &size);
    return win32::narrow(buf);
  };
  std::error_code ec;
  fs::remove_all(folder, ec);  // what an interrupted run may have left
  up::InstallerOptions quiet{"quiet", {}, true};
  auto command = [&](const char* setup) {
    return up::installer_command_line(up::WrittenInstaller{"", setup, up::InstallerType::Nsis}, quiet, program_args,
                                      std::nullopt);
  };

  ASSERT_TRUE(tarvex::shell::start_detached(command(tarvex::build_paths::test_setup_new)).ok());
  EXPECT_EQ(recorded_args(), joined);
  EXPECT_EQ(version(), "1.0.0");
  EXPECT_FALSE(fs::exists(elsewhere));

  // In /UPDATE mode the update's watcher starts the installed program (only when nobody did):
  // the setup starts nothing. Run by hand with /R, it brings the installed program back itself.
  for (bool update : {true, false}) {
    SCOPED_TRACE(update ? "/UPDATE" : "by hand");
    fs::remove(recorded);
    auto argv = command(tarvex::build_paths::test_setup_old);
    if (!update) argv.erase(std::find(argv.begin(), argv.end(), "/UPDATE"));
    auto older = start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->wait(60000), 1638u);
    if (update) {
      std::this_thread::sleep_for(2s);  // what the setup started would have written by now
      EXPECT_FALSE(fs::exists(recorded));
    } else {
      EXPECT_EQ(recorded_args(), joined);
    }
    EXPECT_EQ(version(), "1.0.0");
  }

  // Put back by hand: the uninstaller's copy of itself outlives the test and holds CTest's pipes.
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.tarvex.test.setup");
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Tarvex Test");
  fs::remove_all(folder, ec);
}

// The watch set up at the hand-off: after an installer that failed, the program comes back with
// its arguments; after one that succeeded, only the installer starts it. The stand-in installer
// ends at once, before the program has ended: its exit status must still be read. A newer
// version already installed (1638) is started only when no instance of it runs yet.
TEST(WindowsInstallerWatch, RelaunchesAfterAFailedInstallOnly) {
  struct Case {
    const char* kind;
    const char* code;
    bool relaunched;
    bool running = false;  // an instance of the program listens meanwhile
  };
  const Case cases[] = {{"msi", "1603", true},  {"msi", "1625", true},  {"msi", "0", false},
                        {"msi", "3010", false}, {"nsis", "2", true},    {"nsis", "0", false},
                        {"msi", "1638", true},  {"nsis", "1638", true}, {"nsis", "1638", false, true},
                        {"msi", "1638", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.code + (c.running ? " running" : ""));
    TempFolder t;
    // The watch's identifier, held by a running instance (the user started the newer version).
    const auto instance_record = win32::narrow((t.path() / "instance.txt").native());
    std::unique_ptr<Child> instance;
    if (c.running) {
      instance = start(program_dir() / TARVEX_INSTANCE_PROBE, {"com.tarvex.test.watch", instance_record});
      ASSERT_TRUE(instance);
      ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(instance_record), "primary") == 1; }));
    }
    const auto record = win32::narrow((t.path() / "runs.txt").native());
    const fs::path folder = t.path() / "update";
    fs::create_directories(folder);
    auto program = start(program_dir() / TARVEX_WATCH_PROBE, {record, win32::narrow(folder.native()), c.kind, c.code},
                         t.path() / "stderr.txt");
    ASSERT_TRUE(program);
    ASSERT_EQ(program->wait(), 0u) << read_all(t.path() / "stderr.txt");
    // The watcher ran from its copy in the installer's folder: gone once the copy can be deleted.
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      return fs::exists(folder / "relaunch.exe") && fs::remove(folder / "relaunch.exe", ec);
    }));
    if (c.relaunched) {
      ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(record), "") == 2; })) << read_all(record);
    } else {
      // A program the watcher started just before it ended may not have written its line yet:
      // none may come within a while, not merely none so far.
      EXPECT_FALSE(wait_until([&] { return count_lines_starting(read_all(record), "") > 1; }, kNothingStarted))
          << read_all(record);
    }
    std::istringstream lines(read_all(record));
    std::vector<std::string> runs;
    for (std::string line; std::getline(lines, line);) runs.push_back(line.substr(line.find(' ')));
    ASSERT_EQ(runs.size(), c.relaunched ? 2u : 1u) << read_all(record);
    if (c.relaunched) {
      EXPECT_EQ(runs[1], runs[0]);
    }
    // The value for a shutdown mid-install is gone once the installer has ended.
    HKEY key = nullptr;
    bool once = ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                                KEY_QUERY_VALUE, &key) == ERROR_SUCCESS &&
                ::RegQueryValueExW(key, L"com.tarvex.test.watch.update", nullptr, nullptr, nullptr, nullptr) ==
                    ERROR_SUCCESS;
    if (key) ::RegCloseKey(key);
    EXPECT_FALSE(once);
    if (instance) {
      EXPECT_FALSE(wait_until([&] { return count_lines_starting(read_all(instance_record), "handover") > 0; }, kNothingStarted))
          << "the running instance was started again";
      std::ofstream(instance_record + ".stop") << "stop";
      EXPECT_EQ(instance->wait(), 0u);
    }
  }
  std::error_code ec;
  fs::remove_all(tarvex::shell::paths::local_data_dir().value() / "com.tarvex.test.watch", ec);
}

class WindowsSingleInstance : public ::testing::Test {
 protected:
  ~WindowsSingleInstance() override {
    std::error_code ec;  // each identifier's key file
    for (const auto& i : ids_) fs::remove_all(tarvex::shell::paths::local_data_dir().value() / i, ec);
  }
  std::string id(const std::string& name) {
    ids_.push_back("com.tarvex.test." + name + "." + std::to_string(::GetCurrentProcessId()));
    return ids_.back();
  }
  std::vector<std::string> ids_;
  std::string record(const std::string& name) const { return win32::narrow((t_.path() / name).native()); }
  std::unique_ptr<Child> probe(const std::string& identifier, const std::string& rec,
                               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {identifier, rec};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(program_dir() / TARVEX_INSTANCE_PROBE, args);
  }
  void stop(const std::string& rec) { std::ofstream(rec + ".stop") << "stop"; }
  TempFolder t_;
};

TEST_F(WindowsSingleInstance, SecondStartHandsOverAndEndsWithZero) {
  const auto ident = id("second");
  const auto rec = record("record.txt");
  auto first = probe(ident, rec);
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(rec), "primary") == 1; }));
  auto second = probe(ident, rec, {"--extra", "ünïcode arg"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(), 0u);
  EXPECT_TRUE(wait_until([&] { return read_all(rec).find("handover") != std::string::npos; }));
  EXPECT_NE(read_all(rec).find(" --extra ünïcode arg\n"), std::string::npos) << read_all(rec);
  EXPECT_EQ(count_lines_starting(read_all(rec), "primary"), 1);
  stop(rec);
  EXPECT_EQ(first->wait(), 0u);
}

// The launcher lets the running instance take the foreground before it hands over: the
// instance acts on the hand-over by bringing its window forward, which Windows allows only
// to a process that the one in the foreground (the start the user just made) named.
TEST_F(WindowsSingleInstance, TheRunningInstanceIsNamedBeforeTheHandOver) {
  namespace si = tarvex::shell::single_instance;
  const auto ident = id("foreground");
  const auto rec = record("foreground.txt");
  auto first = probe(ident, rec);
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(rec), "primary") == 1; }));
  const DWORD running = ::GetProcessId(first->process);
  auto located = si::locate_instance(ident);
  ASSERT_TRUE(located.ok());
  std::vector<std::string> order;
  auto handed = si::hand_over_if_running(located.value(), si::current_hand_over(), si::kHandOverWait,
                                         [&](std::uint32_t pid) {
                                           order.push_back(pid == running ? "the running instance" : "another process");
                                           if (read_all(rec).find("handover") != std::string::npos) order.push_back("too late");
                                         });
  ASSERT_TRUE(handed.ok()) << handed.error().message;
  ASSERT_TRUE(handed.value().has_value());
  EXPECT_EQ(*handed.value(), si::Claim::Kind::HandedOver);
  EXPECT_TRUE(wait_until([&] { return read_all(rec).find("handover") != std::string::npos; }));
  EXPECT_EQ(order, std::vector<std::string>{"the running instance"});
  stop(rec);
  EXPECT_EQ(first->wait(), 0u);
}

TEST_F(WindowsSingleInstance, TwoFirstStartsEndWithOneInstance) {
  const auto ident = id("race");
  const auto rec = record("race.txt");
  auto a = probe(ident, rec);
  auto b = probe(ident, rec);
  ASSERT_TRUE(a && b);
  // One of them hands over and ends; the other stays the instance until told to stop.
  HANDLE both[2] = {a->process, b->process};
  ASSERT_EQ(::WaitForMultipleObjects(2, both, FALSE, 30000) - WAIT_OBJECT_0 < 2, true);
  ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(rec), "handover") == 1; }));
  EXPECT_EQ(count_lines_starting(read_all(rec), "primary"), 1) << read_all(rec);
  stop(rec);
  EXPECT_EQ(a->wait(), 0u);
  EXPECT_EQ(b->wait(), 0u);
}

TEST_F(WindowsSingleInstance, PipeOfAnotherIdentifierIsIgnored) {
  const auto rec_x = record("x.txt");
  const auto rec_y = record("y.txt");
  auto x = probe(id("x"), rec_x);
  ASSERT_TRUE(x);
  ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(rec_x), "primary") == 1; }));
  auto y = probe(id("y"), rec_y);
  ASSERT_TRUE(y);
  EXPECT_TRUE(wait_until([&] { return count_lines_starting(read_all(rec_y), "primary") == 1; }));
  EXPECT_EQ(read_all(rec_x).find("handover"), std::string::npos);
  stop(rec_x);
  stop(rec_y);
  EXPECT_EQ(x->wait(), 0u);
  EXPECT_EQ(y->wait(), 0u);
}

// Another account holding the user's pipe name (a name that leaked, or a stale one it learned):
// the start goes on as the instance under a fresh name, with one WARN line, and later starts
// find it there.
TEST_F(WindowsSingleInstance, PipeOfAnotherAccountNeverEndsTheStart) {
  const auto ident = id("squat");
  const auto rec = record("squat.txt");
  auto squatter = start(program_dir() / TARVEX_INSTANCE_PROBE, {"--squat", ident, record("squatter.txt")});
  ASSERT_TRUE(squatter);
  ASSERT_TRUE(wait_until([&] { return read_all(record("squatter.txt")) == "squatting\n"; }))
      << "exit " << squatter->wait(0);
  auto first = probe(ident, rec);
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(rec), "primary") == 1; })) << read_all(rec);
  EXPECT_EQ(count_lines_starting(read_all(rec), "WARN the pipe \\\\.\\pipe\\" + ident), 1) << read_all(rec);
  EXPECT_EQ(count_lines_starting(read_all(rec), "WARN"), 1) << read_all(rec);
  auto second = probe(ident, rec, {"--again"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(), 0u);
  EXPECT_TRUE(wait_until([&] { return read_all(rec).find(" --again\n") != std::string::npos; }));
  stop(rec);
  stop(record("squatter.txt"));
  EXPECT_EQ(first->wait(), 0u);
  EXPECT_EQ(squatter->wait(), 0u);
}

// A client of the same user that writes its hand-over and never reads the answer holds the
// listener for a bounded while only: the instance still stops and ends with 0.
TEST_F(WindowsSingleInstance, ClientThatNeverReadsDoesNotHoldTheInstance) {
  const auto ident = id("mute");
  const auto rec = record("mute.txt");
  auto first = probe(ident, rec);
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(rec), "primary") == 1; }));
  auto mute = start(program_dir() / TARVEX_INSTANCE_PROBE, {"--mute", ident, record("mute-client.txt")});
  ASSERT_TRUE(mute);
  ASSERT_TRUE(wait_until([&] { return count_lines_starting(read_all(rec), "handover") == 1; })) << read_all(rec);
  stop(rec);
  EXPECT_EQ(first->wait(), 0u);
  EXPECT_EQ(count_lines_starting(read_all(rec), "stopped"), 1);
  stop(record("mute-client.txt"));
  EXPECT_EQ(mute->wait(), 0u);
}

// The name carries a random part kept in a file of the user's local application data: the same
// for every start of this user, and made once.
TEST(WindowsInstancePipe, NameHoldsTheIdentifierTheSessionAndTheUsersKey) {
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  const std::string ident = "com.tarvex.test.key." + std::to_string(::GetCurrentProcessId());
  const fs::path key_file = tarvex::shell::paths::local_data_dir().value() / ident / "instance.key";
  fs::remove_all(key_file.parent_path());
  auto p = tarvex::shell::single_instance::locate_instance(ident);
  ASSERT_TRUE(p.ok()) << p.error().message;
  const std::wstring stem = L"\\\\.\\pipe\\" + win32::widen(ident) + L"." + std::to_wstring(session) + L".";
  const std::wstring name = p.value().socket.native();
  ASSERT_EQ(name.rfind(stem, 0), 0u) << win32::narrow(name);
  const std::string key = win32::narrow(name.substr(stem.size()));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(read_all(key_file), key);
  auto again = tarvex::shell::single_instance::locate_instance(ident);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().socket, p.value().socket);
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator()), 1);
  fs::remove_all(key_file.parent_path());
}

// The uninstaller's look for a running instance leaves nothing behind where none ever ran, and
// finds the same pipe as the program where one did.
TEST(WindowsInstancePipe, TheReadOnlyLookMakesNoKey) {
  namespace si = tarvex::shell::single_instance;
  const std::string ident = "com.tarvex.test.look." + std::to_string(::GetCurrentProcessId());
  const fs::path folder = tarvex::shell::paths::local_data_dir().value() / ident;
  fs::remove_all(folder);
  auto none = si::find_instance(ident);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none.value().has_value());
  EXPECT_FALSE(fs::exists(folder));
  auto made = si::locate_instance(ident);
  ASSERT_TRUE(made.ok());
  auto found = si::find_instance(ident);
  ASSERT_TRUE(found.ok() && found.value().has_value());
  EXPECT_EQ(found.value()->socket, made.value().socket);
  EXPECT_EQ(found.value()->lock, made.value().lock);
  fs::remove_all(folder);
}
