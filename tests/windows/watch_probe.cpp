// Stands in for the program handing over to an installer: the first run (no record yet) starts
// "cmd /c exit <code>" as the installer, sets the watch and ends with 0; the watcher's relaunch
// is a second run, which only records itself. Each run appends its process id and arguments.
//   watch_probe <record> <folder> msi|nsis <installer exit code>
#include <iostream>

#include "run_record.hpp"

int main() {
  namespace shell = tarvex::shell;
  const auto args = shell::current_arguments();
  if (args.size() != 5) return 2;
  if (!record_run(args)) return 0;  // the second run only records itself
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
