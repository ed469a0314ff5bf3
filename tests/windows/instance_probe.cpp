// A start of a program with the single-instance channel and nothing else. As the running
// instance it appends "primary" and each hand-over's arguments to <record>, and ends once
// <record>.stop exists; as a second start it hands over and ends with 0.
//   win_instance_probe <identifier> <record> [arguments handed over...]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/services/single_instance/instance_channel.hpp"

namespace si = tarvex::shell::single_instance;

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string record = argv[2];
  std::mutex mu;
  auto append = [&](const std::string& line) {
    std::lock_guard lock(mu);
    std::ofstream(record, std::ios::app | std::ios::binary) << line << "\n";
  };
  auto located = si::locate_instance(argv[1]);
  if (!located) return 70;
  auto claim = si::claim_or_hand_over(located.value(), si::current_hand_over());
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().message.c_str());
    return 71;
  }
  if (claim.value().kind != si::Claim::Kind::Primary) si::end_second_start(claim.value().kind);

  append("primary " + std::to_string(::GetCurrentProcessId()));
  si::Listener listener(claim.value().listen_fd, [&](si::HandOver h) {
    std::string line = "handover";
    for (std::size_t i = 1; i < h.args.size(); ++i) line += " " + h.args[i];
    append(line);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(record + ".stop") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
