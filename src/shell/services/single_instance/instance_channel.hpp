// The single-instance hand-over: where the running instance is found, the message, both ends.
// The message and the end of a second start are shared (instance_message.cpp); the channel is
// the platform's: a Unix socket in a 0700 folder of the user, the peer's uid checked on both ends
// (instance_socket_posix.cpp), or a named pipe per identifier, session and a secret of the user's,
// owned by and admitting only the user, first instance only, remote clients refused
// (instance_pipe_win32.cpp). The message is bounded on both.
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

// What both channel halves share.
namespace channel {
using Clock = std::chrono::steady_clock;
inline constexpr std::string_view kTarget = "single-instance";     // their log lines' target
inline constexpr std::chrono::milliseconds kServeWait{5000};        // a peer of ours writes at once
inline constexpr char kAccepted = 1;                                // the running instance's answer
}  // namespace channel

// Longer is no activation token a desktop makes (they are a few dozen characters).
inline constexpr std::size_t kMaxActivationToken = 1024;

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  // The desktop's activation token of the second start (Wayland's XDG_ACTIVATION_TOKEN, X11's
  // DESKTOP_STARTUP_ID), with which the running instance may come forward; empty when none.
  std::string activation_token;
  // Not a start: an installer of this program asks the running instance to end (exit-time
  // clean-up, exit code 0) so that it can replace or remove its files.
  bool quit = false;
};

// Length-prefixed JSON {"args":[...],"cwd":"...","activation_token":"..."} (the token only when
// there is one, so an instance of an older version reads it as before); arguments that would pass
// the bound are dropped from the end.
std::string encode_hand_over(const HandOver& h);
// The JSON body (without the length); an error for anything but {"args":[strings],"cwd":string}
// with an optional string "activation_token". A token that no desktop would make (too long, not
// printable ASCII) is dropped, and the hand-over stands without it.
// An optional "quit":true marks an installer's request to end.
Result<HandOver> decode_hand_over(std::string_view body);
// Whether `token` could be a desktop's activation token: 1 to kMaxActivationToken printable ASCII
// characters.
bool plausible_activation_token(std::string_view token);

// Where the instance of `identifier` is found for this user (and session).
struct InstancePaths {
  std::filesystem::path socket;  // the socket file; on Windows the pipe's name
  std::filesystem::path lock;    // the lock file that settles two first starts; on Windows the key file
};
// POSIX: a socket path longer than a socket address holds (a long cache folder) is reached
// through a descriptor of its folder, /proc/self/fd/<n>/<name>, with a WARN line; the socket
// stays in the private folder.
Result<InstancePaths> locate_instance(std::string_view identifier);

// Windows: the same, read only: none when this user has no instance key (no instance ever ran),
// so that an uninstaller's look leaves nothing behind.
Result<std::optional<InstancePaths>> find_instance(std::string_view identifier);

// Windows: whether an instance listens on its pipe, without connecting to it.
bool instance_listening(const InstancePaths& paths);

// POSIX: makes sure `dir` is a folder of our own, mode 0700 and no symbolic link, creating it if
// needed; refuses anything else.
Status ensure_private_dir(const std::filesystem::path& dir);
// POSIX: $XDG_RUNTIME_DIR when it is a folder of ours that nobody else may write to; otherwise a
// checked 0700 folder tarvex-runtime-<uid> in `temp_root`; when that is not this user's private
// folder (another account made it first), the 0700 folder tarvex-runtime in the user's cache
// folder, with a WARN line.
Result<std::filesystem::path> runtime_folder(const std::filesystem::path& temp_root = "/tmp");
// A file-name-safe stem for the identifier.
std::string socket_stem(std::string_view identifier);

// POSIX: the socket and lock files of `identifier` in `folder`.
InstancePaths instance_paths(const std::filesystem::path& folder, std::string_view identifier);

// This process's arguments and working directory, and on POSIX the desktop's activation token
// from the environment (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID), left in place.
HandOver current_hand_over();

// What a start found.
struct Claim {
  enum class Kind { Primary, HandedOver, NoAnswer } kind = Kind::Primary;
  std::intptr_t listen_fd = -1;    // Primary: the listening socket or first pipe instance (the caller owns it)
  std::uint64_t dev = 0, ino = 0;  // Primary on POSIX: the socket file we made
};

// Called with the running instance's process id once it is found and checked, before `h` is
// sent: a start the user just made may let that process take the foreground.
using OnFound = std::function<void(std::uint32_t pid)>;

// Hands `h` over when an instance answers on the socket (HandedOver, or NoAnswer when it
// did not answer within `wait`); nothing when none is running. Binds nothing.
Result<std::optional<Claim::Kind>> hand_over_if_running(const InstancePaths& paths, const HandOver& h,
                                                        std::chrono::milliseconds wait = kHandOverWait,
                                                        const OnFound& on_found = {});

// Connects to a running instance and hands `h` over, or - when there is none - takes the name
// (under the lock file on POSIX, as the first pipe instance on Windows), so that of two first
// starts one listens and the other hands over. `wait` bounds the whole hand-over.
Result<Claim> claim_or_hand_over(const InstancePaths& paths, const HandOver& h,
                                 std::chrono::milliseconds wait = kHandOverWait);

// A second start that found the running instance (HandedOver or NoAnswer): says so in the log
// and ends the process with 0. Nothing else has started by then, so nothing is wound down.
[[noreturn]] void end_second_start(Claim::Kind found);

// Removes the socket file if it is still the one we made (under the lock file); on Windows the
// pipe goes with its last handle and this does nothing.
void remove_socket(const InstancePaths& paths, std::uint64_t dev, std::uint64_t ino);

// The running instance's end: accepts on a background thread, checks the peer and the bound,
// answers, then calls `on_hand_over` (on that thread).
class Listener {
 public:
  Listener(std::intptr_t listen_fd, std::function<void(HandOver)> on_hand_over);
  ~Listener();  // stops and joins; closes the socket
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void stop();

 private:
  void run();

  void serve(std::intptr_t peer);

  std::intptr_t listen_fd_;
  std::intptr_t wake_[2] = {-1, -1};
  std::function<void(HandOver)> on_hand_over_;
  std::thread thread_;
};

}  // namespace tarvex::shell::single_instance
