/*
 * Runs work on two process-wide thread pools: a fixed one for short tasks and one that grows for
 * jobs that block. Both use the same queue, where submit adds a job and a waiting thread takes the
 * oldest. spawn reports nothing back, while spawn_blocking returns a future that carries
 * completion or the job's exception. run_on_thread_with_stack bypasses the pools and uses a thread
 * of its own.
 */
#include "shell/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::shell {
namespace {

// A pool whose threads live for the whole process; `grow` adds a thread whenever every
// thread is busy, so blocking jobs never wait behind one another.
class Pool {
 public:
  Pool(std::string name, std::size_t initial, bool grow) : name_(std::move(name)), grow_(grow) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < initial; ++i) add_thread_locked();
  }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    // idle_ still counts a thread that was notified but has not woken, so it is compared with the
    // queue length: one idle thread and two queued jobs add a thread.
    if (grow_ && idle_ < queue_.size()) add_thread_locked();
    cv_.notify_one();
  }

 private:
  // The caller holds mu_, which also guards count_.
  void add_thread_locked() {
    std::string thread_name = name_ + "-" + std::to_string(count_++);
    std::thread([this, thread_name] {
      // Linux allows 15 characters and a terminator; a longer name is refused, so
      // "tarvex-blocking-0" is cut to "tarvex-blocking".
      pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          ++idle_;
          cv_.wait(lock, [this] { return !queue_.empty(); });
          --idle_;
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        // Runs unlocked, so a job may submit more work. It must not throw, as that would end the
        // process: spawn catches, and a packaged_task stores the exception.
        job();
      }
    }).detach();
  }

  std::string name_;
  bool grow_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

struct Runtime::Impl {
  // hardware_concurrency may return 0 when unknown; at least two workers start.
  Pool workers{"tarvex-worker", std::max(2u, std::thread::hardware_concurrency()), false};
  Pool blocking{"tarvex-blocking", 0, true};
};

Runtime::Runtime() : impl_(new Impl()) {}
Runtime::~Runtime() = default;  // never destroyed: the pools' threads outlive static destruction

Runtime& Runtime::global() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::spawn(std::function<void()> task) {
  impl_->workers.submit([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // a task's failure ends that task only
    }
  });
}

std::future<void> Runtime::spawn_blocking(std::function<void()> job) {
  // std::function needs a copyable callable and packaged_task only moves, so a shared pointer
  // holds it.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
  auto fut = task->get_future();
  impl_->blocking.submit([task] { (*task)(); });
  return fut;
}

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // `fn` is passed by address, which the join below keeps valid until the thread has finished.
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error(std::strerror(rc));
  pthread_join(thread, nullptr);
  return {};
}

// Holds up the caller for the whole time; the waiting itself takes a blocking-pool thread.
void sleep_ms(std::uint64_t ms) {
  try {
    Runtime::global()
        .spawn_blocking([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); })
        .get();
  } catch (...) {
    // dropped silently: the caller carries on as if the time had passed
  }
}

}  // namespace tarvex::shell
