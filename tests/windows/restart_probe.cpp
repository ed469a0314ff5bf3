// Restarts itself once: each run appends its process id and arguments to the record file named
// first; the run that finds no record restarts, the next one ends.
#include <iostream>

#include "run_record.hpp"

int main() {
  namespace shell = tarvex::shell;
  const auto args = shell::current_arguments();
  if (args.size() < 2) return 2;
  if (!record_run(args)) return 0;  // the second run only records itself
  auto st = shell::restart_self();
  std::cerr << st.error().message << '\n';
  return 3;
}
