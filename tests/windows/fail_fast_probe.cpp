// Ends through the shell's fail-fast path on a thread with a name.
#include <thread>

#include "shell/fatal.hpp"

int main() {
  std::thread([] { tarvex::shell::fail_fast("Tarvex Didoza could not start: probe"); }).join();
  return 0;
}
