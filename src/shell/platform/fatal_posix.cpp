/*
 * Ends the process on an unrecoverable failure, after one report with the thread's name, the
 * source position and the message has gone to stderr.
 */
#include "shell/fatal.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvex::shell {

void fail_fast(std::string_view message, std::source_location where) {
  char name[64] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string text = "thread '" + std::string(name) + "' failed at " + where.file_name() + ":" +
                     std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                     std::string(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  // abort() need not flush stdio, so a redirected, buffered stderr could lose the report.
  std::fflush(stderr);
  std::abort();  // no clean-up, no dialog
}

}  // namespace tarvex::shell
