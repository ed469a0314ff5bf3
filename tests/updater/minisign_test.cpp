// Signatures made by the minisign tool, checked by the service's verifier.
#include <gtest/gtest.h>

#include "shell/services/updater/minisign.hpp"
#include "updater/update_host.hpp"

using namespace tarvex::shell::updater;
using namespace tarvex::test;

namespace {

// A view of the string's own storage, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `index` of the decoded signature file and encodes it again.
std::string with_line(const std::string& sig_b64, std::size_t index, const std::string& line) {
  // Lines are cut at each newline and written back with one each; text after the last newline
  // would be dropped. An index past the end makes at() throw instead of quietly changing nothing.
  std::string text = base64_decode(sig_b64).value();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64(out);
}

}  // namespace

TEST(Minisign, ToolSignaturesVerifyAndEveryChangeFails) {
  TempDir dir;
  MinisignKey key(dir.path(), "release");
  MinisignKey other(dir.path(), "other");
  std::string message(300000, '\0');
  // The pattern starts 7, 38, 69 and runs through all 256 byte values before it repeats, so the
  // message holds zero bytes and bytes above 127 too.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 31 + 7);
  write_file(dir / "package", message);

  std::string prehashed = key.sign(dir / "package");
  // The second argument asks for the older form, which signs the message itself and not its hash.
  std::string legacy = key.sign(dir / "package", true);
  std::string foreign = other.sign(dir / "package");
  std::string changed = message;
  changed[12345] ^= 1;

  // Takes the second line of the signature file: first everything up to the first newline goes,
  // then everything from the next one on.
  std::string sig_line = base64_decode(prehashed).value();
  sig_line = sig_line.substr(sig_line.find('\n') + 1);
  sig_line = sig_line.substr(0, sig_line.find('\n'));
  std::string raw_sig = base64_decode(sig_line).value();
  // Byte 20 lies past the two algorithm bytes and the eight of the key id. The key still matches,
  // so the refusal has to come from the signature check itself.
  raw_sig[20] ^= 0x40;

  struct Case {
    const char* name;
    std::string message, signature;
    bool ok;
  };
  // The trusted comment case keeps the message and its signature intact, so it fails only if the
  // second signature, which covers the comment, is checked too. The truncated text is encoded
  // again after the cut, so it is still valid base64 and must be refused for its form.
  std::vector<Case> cases = {
      {"prehashed", message, prehashed, true},
      {"legacy", message, legacy, true},
      {"another key", message, foreign, false},
      {"changed byte, prehashed", changed, prehashed, false},
      {"changed byte, legacy", changed, legacy, false},
      {"changed trusted comment", message, with_line(prehashed, 2, "trusted comment: timestamp:1\tfile:other"), false},
      {"changed signature bytes", message, with_line(prehashed, 1, base64(raw_sig)), false},
      {"truncated", message, base64(base64_decode(prehashed).value().substr(0, 60)), false},
      {"garbled", message, "!!not base64!!", false},
      {"empty", message, "", false},
  };
  for (const auto& c : cases) {
    auto st = minisign_verify(bytes_of(c.message), key.pubkey_base64(), c.signature);
    EXPECT_EQ(st.ok(), c.ok) << c.name << (st.ok() ? "" : ": " + st.error().message);
  }
}

TEST(Minisign, PiecesHashedAsTheyArriveGiveTheSameAnswer) {
  TempDir dir;
  MinisignKey key(dir.path(), "release");
  std::string message(1 << 20, 'x');
  // One differing byte makes the order of the pieces matter; in a run of equal bytes, swapped
  // pieces would give the same hash.
  message[77] = 'y';
  write_file(dir / "package", message);
  auto pub = MinisignPublicKey::from_base64_file(key.pubkey_base64()).value();
  for (bool legacy : {false, true}) {
    auto sig = MinisignSignature::from_base64_file(key.sign(dir / "package", legacy)).value();
    EXPECT_EQ(sig.prehashed, !legacy);
    // Over 1048576 bytes, 4096 divides evenly into 256 pieces, while 65537 gives 15 full pieces
    // and a last one of 65521, the case the min() below is for.
    for (std::size_t piece : {1u, 4096u, 65537u}) {
      auto v = MinisignVerifier::create(pub, sig);
      ASSERT_TRUE(v.ok());
      auto all = bytes_of(message);
      for (std::size_t off = 0; off < all.size(); off += piece) v.value().update(all.subspan(off, std::min(piece, all.size() - off)));
      // finish() gets the whole message as well, which a legacy signature needs because it was not
      // made over a hash.
      EXPECT_TRUE(v.value().finish(all).ok()) << piece << (legacy ? " legacy" : "");
    }
  }
}

TEST(Minisign, KeyIdMismatchIsRefusedBeforeAnyByte) {
  TempDir dir;
  MinisignKey key(dir.path(), "a"), other(dir.path(), "b");
  write_file(dir / "p", "data");
  // Signed with the second key but checked against the first: create() sees only key and
  // signature, so it must refuse from the key ids alone.
  auto sig = MinisignSignature::from_base64_file(other.sign(dir / "p")).value();
  auto v = MinisignVerifier::create(MinisignPublicKey::from_base64_file(key.pubkey_base64()).value(), sig);
  ASSERT_FALSE(v.ok());
  // The second line is valid base64 but decodes to three bytes, far too short for a public key.
  EXPECT_FALSE(MinisignPublicKey::from_base64_file(base64("untrusted comment: x\nAAAA\n")).ok());
}
