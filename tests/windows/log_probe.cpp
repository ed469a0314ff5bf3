// A second process appending to a log file, as the launcher and the program do: <count> lines
// "<tag> <n> <padding>" through the log writer, as fast as it can.
//   win_log_probe <file> <tag> <count>
#include <cstdlib>
#include <string>

#include "shell/services/log/log_writer.hpp"

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  namespace lf = tarvex::shell::logfile;
  lf::WriterOptions o;
  o.file = std::filesystem::u8path(argv[1]);
  o.to_stdout = false;
  o.max_file_size = std::uintmax_t{1} << 40;
  auto w = lf::Writer::open(o);
  if (!w) return 70;
  const int count = std::atoi(argv[3]);
  const std::string padding(200, 'p');
  for (int i = 0; i < count; ++i)
    w.value()->write(tarvex::shell::Level::Info, argv[2], std::to_string(i) + " " + padding);
  return w.value()->pending_lines() == 0 ? 0 : 71;
}
