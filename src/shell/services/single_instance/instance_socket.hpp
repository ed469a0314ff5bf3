// The single-instance hand-over: where the socket lives, the message on it, both ends.
// Unix socket in a 0700 folder of the user; the peer's uid is checked on both ends and the
// message is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/result.hpp"

namespace tarvex::shell::single_instance {

inline constexpr std::size_t kMaxMessage = 64 * 1024;  // JSON body, after the 4-byte length
inline constexpr std::chrono::milliseconds kHandOverWait{10000};

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// Length-prefixed JSON; arguments that would pass the bound are dropped from the end.
std::string encode_hand_over(const HandOver& h);
// The JSON body (without the length); an error for anything but {"args":[strings],"cwd":string}.
Result<HandOver> decode_hand_over(std::string_view body);

// Makes sure `dir` is a folder of our own, mode 0700 and no symbolic link, creating it if
// needed; refuses anything else.
Status ensure_private_dir(const std::filesystem::path& dir);
// $XDG_RUNTIME_DIR when it is a folder of ours that nobody else may write to; otherwise a
// checked 0700 folder /tmp/tarvex-runtime-<uid>.
Result<std::filesystem::path> runtime_folder();
// A file-name-safe stem for the identifier.
std::string socket_stem(std::string_view identifier);

struct InstancePaths {
  std::filesystem::path socket;
  std::filesystem::path lock;
};
InstancePaths instance_paths(const std::filesystem::path& folder, std::string_view identifier);

// This process's arguments and working directory.
HandOver current_hand_over();

// What a start found.
struct Claim {
  enum class Kind { Primary, HandedOver, NoAnswer } kind = Kind::Primary;
  int listen_fd = -1;          // Primary: the bound, listening socket (the caller owns it)
  std::uint64_t dev = 0, ino = 0;  // Primary: the socket file we made
};

// Hands `h` over when an instance answers on the socket (HandedOver, or NoAnswer when it
// did not answer within `wait`); nothing when none is running. Binds nothing.
Result<std::optional<Claim::Kind>> hand_over_if_running(const InstancePaths& paths, const HandOver& h,
                                                        std::chrono::milliseconds wait = kHandOverWait);

// Connects to a running instance and hands `h` over, or - under the lock file, when there is
// none or only a stale socket - binds the socket. `wait` bounds the whole hand-over.
Result<Claim> claim_or_hand_over(const InstancePaths& paths, const HandOver& h,
                                 std::chrono::milliseconds wait = kHandOverWait);

// A second start that found the running instance (HandedOver or NoAnswer): says so in the log
// and ends the process with 0. Nothing else has started by then, so nothing is wound down.
[[noreturn]] void end_second_start(Claim::Kind found);

// Removes the socket file if it is still the one we made (under the lock file).
void remove_socket(const InstancePaths& paths, std::uint64_t dev, std::uint64_t ino);

// The running instance's end: accepts on a background thread, checks the peer and the bound,
// answers, then calls `on_hand_over` (on that thread).
class Listener {
 public:
  Listener(int listen_fd, std::function<void(HandOver)> on_hand_over);
  ~Listener();  // stops and joins; closes the socket
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void stop();

 private:
  void run();
  void serve(int fd);

  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::function<void(HandOver)> on_hand_over_;
  std::thread thread_;
};

}  // namespace tarvex::shell::single_instance
