/*
 * Parses minisign public keys and signatures and checks a message against them with Ed25519. Texts
 * are decoded from base64, split into lines and copied into fixed-size fields, so the results keep
 * no view of the input. A verifier is then created from both, fed with update() and closed with
 * finish(), which checks the message first and the trusted comment second. Whether the signature
 * is prehashed decides which of these two calls actually uses the message bytes.
 */
#include "shell/services/updater/minisign.hpp"

#include <cstring>
#include <vector>

#include <sodium.h>

namespace tarvex::shell::updater {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Lines without their "\n" or "\r\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The static runs sodium_init() once, even with several threads calling; a result of 1 means
// already initialised and counts as success.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  text = trim(text);
  // Room for either padding form: 74 bytes are 100 characters with padding, giving 78, or 99
  // without, giving 75.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without reporting
  // failure, so comparing end with the end of the text is what rejects trailing junk. Empty text
  // decodes to an empty string; the parsers below catch that through their size checks.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // Padding is optional in some producers.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size())
      return make_error("invalid base64");
  }
  out.resize(len);
  return out;
}

Result<MinisignPublicKey> MinisignPublicKey::from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  // The key line is the first that is not the comment.
  std::string_view key_line;
  for (auto line : lines) {
    if (line.starts_with("untrusted comment:") || trim(line).empty()) continue;
    key_line = trim(line);
    break;
  }
  if (key_line.empty()) return make_error("invalid public key: no key line");
  auto raw = base64_decode(key_line);
  // 42 bytes are the 2 algorithm letters, the 8-byte key id and the 32-byte key.
  if (!raw || raw.value().size() != 42) return make_error("invalid public key: the key line does not hold a key");
  const auto& bytes = raw.value();
  // A key is marked "Ed" whichever form its signatures take; "ED" occurs only in signatures.
  if (bytes[0] != 'E' || bytes[1] != 'd') return make_error("invalid public key: unsupported signature algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(key.key.data(), bytes.data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> MinisignPublicKey::from_base64_file(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return make_error("invalid public key: the key is not base64");
  return from_file_text(text.value());
}

// Stricter than the key parser: after an optional first comment, the signature, trusted comment
// and global signature must follow on consecutive lines. Blank lines between them are not skipped.
Result<MinisignSignature> MinisignSignature::from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  std::size_t i = 0;
  if (i < lines.size() && lines[i].starts_with("untrusted comment:")) ++i;
  if (lines.size() < i + 3) return make_error("invalid signature: incomplete signature file");
  auto sig = base64_decode(lines[i]);
  // 74 bytes are the 2 algorithm letters, the 8-byte key id and the 64-byte signature.
  if (!sig || sig.value().size() != 74) return make_error("invalid signature: the signature line does not hold a signature");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[i + 1].starts_with(kTrusted)) return make_error("invalid signature: the trusted comment is missing");
  auto global = base64_decode(lines[i + 2]);
  if (!global || global.value().size() != 64)
    return make_error("invalid signature: the global signature does not hold a signature");

  MinisignSignature s;
  const auto& b = sig.value();
  if (b[0] == 'E' && b[1] == 'D') {
    s.prehashed = true;
  } else if (b[0] == 'E' && b[1] == 'd') {
    s.prehashed = false;
  } else {
    return make_error("invalid signature: unsupported signature algorithm");
  }
  std::memcpy(s.key_id.data(), b.data() + 2, 8);
  std::memcpy(s.signature.data(), b.data() + 10, 64);
  // Kept exactly as written, without trimming, because the global signature covers these bytes.
  s.trusted_comment = std::string(lines[i + 1].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global.value().data(), 64);
  return s;
}

Result<MinisignSignature> MinisignSignature::from_base64_file(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return make_error("invalid signature: the signature is not base64");
  return from_file_text(text.value());
}

// Lives behind a pointer so that the header needs no libsodium types. A moved-from verifier has no
// state, and update() and finish() must not be called on it.
struct MinisignVerifier::State {
  MinisignPublicKey key;
  MinisignSignature signature;
  crypto_generichash_state hash;
};

// Defined here because destroying the unique_ptr needs the complete State.
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::create(const MinisignPublicKey& key, MinisignSignature signature) {
  if (!sodium_ready()) return make_error("the signature library could not be initialised");
  // Compared first so that a wrong key gets its own message instead of looking like a damaged
  // package. The id only selects the key; finish() gives the proof.
  if (key.key_id != signature.key_id)
    return make_error("the signature was made with a different key than the one configured");
  MinisignVerifier v;
  v.state_ = std::make_unique<State>();
  v.state_->key = key;
  v.state_->signature = std::move(signature);
  // An unkeyed BLAKE2b hash of 64 bytes; the length must match the digest in finish().
  if (v.state_->signature.prehashed) crypto_generichash_init(&v.state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return v;
}

// Pieces must arrive in message order. For the legacy form this does nothing.
void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  if (state_->signature.prehashed) crypto_generichash_update(&state_->hash, piece.data(), piece.size());
}

// Call it once, after the last update(), as it finalises the hash. The prehashed form ignores
// whole_message and the legacy form relies on it alone, so a caller that accepts both must supply
// the same bytes both ways.
Status MinisignVerifier::finish(std::span<const std::uint8_t> whole_message) {
  auto& st = *state_;
  int rc;
  if (st.signature.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&st.hash, digest, sizeof digest);
    rc = crypto_sign_verify_detached(st.signature.signature.data(), digest, sizeof digest, st.key.key.data());
  } else {
    rc = crypto_sign_verify_detached(st.signature.signature.data(), whole_message.data(), whole_message.size(),
                                     st.key.key.data());
  }
  if (rc != 0) return make_error("the signature does not match the package: it may have been tampered with");
  // The global signature is made over the 64 signature bytes followed directly by the comment
  // text, which binds the comment to this signature.
  std::vector<std::uint8_t> global(st.signature.signature.begin(), st.signature.signature.end());
  global.insert(global.end(), st.signature.trusted_comment.begin(), st.signature.trusted_comment.end());
  if (crypto_sign_verify_detached(st.signature.global_signature.data(), global.data(), global.size(),
                                  st.key.key.data()) != 0)
    return make_error("the trusted comment of the signature does not match its global signature");
  return ok_status();
}

Status minisign_verify(std::span<const std::uint8_t> message, std::string_view pubkey_base64,
                       std::string_view signature_base64) {
  auto key = MinisignPublicKey::from_base64_file(pubkey_base64);
  if (!key) return key.error();
  auto sig = MinisignSignature::from_base64_file(signature_base64);
  if (!sig) return sig.error();
  auto verifier = MinisignVerifier::create(key.value(), std::move(sig).value());
  if (!verifier) return verifier.error();
  // The message goes to both calls because each form uses just one of them.
  verifier.value().update(message);
  return verifier.value().finish(message);
}

}  // namespace tarvex::shell::updater
