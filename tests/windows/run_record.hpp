#pragma once
// The probes that start themselves again append one line per run to a record file (the first
// argument): the process id and the arguments. Returns whether this is the first run.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/process_start.hpp"
#include "shell/platform/win32_text.hpp"

inline bool record_run(const std::vector<std::string>& args) {
  namespace shell = tarvex::shell;
  const std::filesystem::path record(shell::win32::widen(args[1]));
  const bool first = !std::filesystem::exists(record);
  std::ofstream out(record, std::ios::app | std::ios::binary);
  out << shell::current_process_id();
  for (std::size_t i = 1; i < args.size(); ++i) out << ' ' << args[i];
  out << '\n';
  return first;
}
