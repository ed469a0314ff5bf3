// A start of a program with the single-instance channel and nothing else. As the running
// instance it appends "primary" and each hand-over's arguments to <record>, and ends once
// <record>.stop exists; as a second start it hands over and ends with 0. Its WARN lines go to
// <record> as "WARN <message>".
//   win_instance_probe <identifier> <record> [arguments handed over...]
// Two stand-ins for other peers of the pipe, each until <record>.stop exists:
//   win_instance_probe --squat <identifier> <record>  holds the user's pipe name first, owned by
//                                                     another account (Administrators), listening
//                                                     but never answering
//   win_instance_probe --mute <identifier> <record>   connects, writes a hand-over, never reads
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/log.hpp"
#include "shell/services/single_instance/instance_channel.hpp"

namespace si = tarvex::shell::single_instance;

namespace {

std::mutex mu;

void append(const std::string& record, const std::string& line) {
  std::lock_guard lock(mu);
  std::ofstream(record, std::ios::app | std::ios::binary) << line << "\n";
}

struct RecordSink : tarvex::shell::LogSink {
  std::string record;
  void write(tarvex::shell::Level level, std::string_view, std::string_view message) override {
    if (level == tarvex::shell::Level::Warn) append(record, "WARN " + std::string(message));
  }
};

void wait_for_stop(const std::string& record) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(record + ".stop") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int squat(const si::InstancePaths& paths, const std::string& record) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr))
    return 72;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateNamedPipeW(paths.socket.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, &sa);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "squat: CreateNamedPipeW failed: %lu\n", ::GetLastError());
    return 73;
  }
  append(record, "squatting");
  // Listening, as a server that wants the user's start to connect.
  std::thread([h] { ::ConnectNamedPipe(h, nullptr); }).detach();
  wait_for_stop(record);
  return 0;
}

int mute(const si::InstancePaths& paths, const std::string& record) {
  HANDLE h = ::CreateFileW(paths.socket.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 74;
  si::HandOver ho;
  ho.args = {"mute"};
  std::string msg = si::encode_hand_over(ho);
  DWORD n = 0;
  if (!::WriteFile(h, msg.data(), static_cast<DWORD>(msg.size()), &n, nullptr)) return 75;
  append(record, "mute");
  wait_for_stop(record);
  ::CloseHandle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  if (mode == "--squat" || mode == "--mute") {
    if (argc < 4) return 64;
    auto located = si::locate_instance(argv[2]);
    if (!located) return 70;
    return mode == "--squat" ? squat(located.value(), argv[3]) : mute(located.value(), argv[3]);
  }
  const std::string record = argv[2];
  auto sink = std::make_shared<RecordSink>();
  sink->record = record;
  tarvex::shell::set_process_logger(sink, tarvex::shell::Level::Info);
  auto located = si::locate_instance(argv[1]);
  if (!located) return 70;
  auto claim = si::claim_or_hand_over(located.value(), si::current_hand_over());
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().message.c_str());
    return 71;
  }
  if (claim.value().kind != si::Claim::Kind::Primary) si::end_second_start(claim.value().kind);

  append(record, "primary " + std::to_string(::GetCurrentProcessId()));
  {
    si::Listener listener(claim.value().listen_fd, [&](si::HandOver h) {
      std::string line = "handover";
      for (std::size_t i = 1; i < h.args.size(); ++i) line += " " + h.args[i];
      append(record, line);
    });
    wait_for_stop(record);
  }
  append(record, "stopped");
  return 0;
}
