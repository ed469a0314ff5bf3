// Stands in for the program handing over to an installer: the first run (no record yet) starts
// "cmd /c exit <code>" as the installer, sets the watch and ends with 0; the watcher's relaunch
// is a second run, which only records itself. Each run appends its process id and arguments.
//   watch_probe <record> <folder> msi|nsis <installer exit code>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "shell/process_start.hpp"
#include "shell/platform/win32_text.hpp"

int main() {
  namespace shell = tarvex::shell;
  const auto args = shell::current_arguments();
  if (args.size() != 5) return 2;
  const std::filesystem::path record(shell::win32::widen(args[1]));
  const bool first = !std::filesystem::exists(record);
  {
    std::ofstream out(record, std::ios::app | std::ios::binary);
    out << shell::current_process_id();
    for (std::size_t i = 1; i < args.size(); ++i) out << ' ' << args[i];
    out << '\n';
  }
  if (!first) return 0;
  if (auto st = shell::start_detached({"cmd.exe", "/c", "exit", args[4]}); !st) {
    std::cerr << st.error().message << '\n';
    return 3;
  }
  shell::InstallerWatch watch{args[2], args[3] == "msi", "com.tarvex.test.watch", {args.begin() + 1, args.end()}};
  if (auto st = shell::watch_installer(watch); !st) {
    std::cerr << st.error().message << '\n';
    return 4;
  }
  return 0;
}
