// Restarts itself once: each run appends its process id and arguments to the record file named
// first; the run that finds no record restarts, the next one ends.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "shell/process_start.hpp"
#include "shell/platform/win32_text.hpp"

int main() {
  namespace shell = tarvex::shell;
  const auto args = shell::current_arguments();
  if (args.size() < 2) return 2;
  const std::filesystem::path record(shell::win32::widen(args[1]));
  const bool first = !std::filesystem::exists(record);
  {
    std::ofstream out(record, std::ios::app | std::ios::binary);
    out << shell::current_process_id();
    for (std::size_t i = 1; i < args.size(); ++i) out << ' ' << args[i];
    out << '\n';
  }
  if (!first) return 0;
  auto st = shell::restart_self();
  std::cerr << st.error().message << '\n';
  return 3;
}
