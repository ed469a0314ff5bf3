// The task runtime: worker threads for tasks, a separate pool for blocking jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <future>

#include "shell/result.hpp"

namespace tarvex::shell {

class Runtime {
 public:
  // The process runtime, started on first use.
  static Runtime& global();

  // Runs `task` on a worker thread; nobody awaits it.
  void spawn(std::function<void()> task);
  // Runs `job` on the blocking pool; the future completes when it has finished
  // (carrying its exception, if any).
  std::future<void> spawn_blocking(std::function<void()> job);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

 private:
  Runtime();
  struct Impl;
  Impl* impl_;
};

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it to finish. The
// error is the system's reason when the thread cannot be created.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

// A plain thread sleep run as a blocking job and awaited; uses no timer of the runtime.
// A failure of the job is dropped silently.
void sleep_ms(std::uint64_t ms);

}  // namespace tarvex::shell
