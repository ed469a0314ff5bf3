// Minisign signatures checked with libsodium: the prehashed form ("ED", BLAKE2b-512 of the
// message) and the legacy form ("Ed", the raw message), the key id, and the global signature
// over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace tarvex::shell::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // From the base64 text of a whole public-key file (comment line and key line).
  static Result<MinisignPublicKey> from_base64_file(std::string_view base64);
  // From the text of a public-key file.
  static Result<MinisignPublicKey> from_file_text(std::string_view text);
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // From the base64 text of a whole signature file.
  static Result<MinisignSignature> from_base64_file(std::string_view base64);
  static Result<MinisignSignature> from_file_text(std::string_view text);
};

// Checks a message given in pieces as it arrives. The prehashed form hashes each piece at
// once; the legacy form signs the raw message, so finish() is given the whole message.
class MinisignVerifier {
 public:
  // Fails when the signature does not belong to the key.
  static Result<MinisignVerifier> create(const MinisignPublicKey& key, MinisignSignature signature);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(std::span<const std::uint8_t> piece);
  Status finish(std::span<const std::uint8_t> whole_message);

 private:
  MinisignVerifier() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// Whole-message check: base64 public-key file, base64 signature file.
Status minisign_verify(std::span<const std::uint8_t> message, std::string_view pubkey_base64,
                       std::string_view signature_base64);

// Base64 (standard alphabet, padding optional, surrounding whitespace ignored).
Result<std::string> base64_decode(std::string_view text);

}  // namespace tarvex::shell::updater
