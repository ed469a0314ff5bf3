// Real peers for update tests: a test CA made by openssl, minisign keys and signatures made by
// the minisign tool, a loopback https host, and ZIP packages written with libarchive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex::test {

using json = nlohmann::json;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data, bool executable = false);
std::string base64(const std::string& data);
// Runs a shell command; fails the test when it does not exit with 0.
void run_checked(const std::string& command);

// A CA and a server certificate for localhost and 127.0.0.1, made with openssl in `dir`.
struct TestCa {
  std::string ca_pem, cert_pem, key_pem;
  static TestCa make(const std::string& dir);
};

class MinisignKey {
 public:
  MinisignKey(const std::string& dir, const std::string& name);
  const std::string& pubkey_base64() const { return pubkey_b64_; }
  const std::string& secret_file() const { return secret_; }
  // Signs `file` with the minisign tool (an empty comment: the tool's own default); the base64 of
  // the whole signature file.
  std::string sign(const std::string& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:0\tfile:package") const;

 private:
  std::string secret_, pubkey_b64_;
};

// python3 https_host.py on 127.0.0.1, serving `root`.
class HttpsHost {
 public:
  HttpsHost(const std::string& root, const TestCa& ca);
  ~HttpsHost();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  void set_routes(const json& routes);
  std::vector<json> requests() const;

 private:
  std::string root_;
  int pid_ = -1;
  int port_ = 0;
};

// Everything an update test talks to: a CA, two signing keys, and the https host on `root`.
struct UpdatePeers {
  TempDir dir;
  TestCa ca;
  std::unique_ptr<MinisignKey> key, other_key;
  std::string root;
  std::unique_ptr<HttpsHost> host;
  UpdatePeers();
  // The updater settings for `endpoint`, trusting the test CA.
  json settings(const std::string& endpoint) const;
  // Writes a file under the host's root; the base64 minisign signature of it, made as the release
  // command makes it (bound to `version` and `name`).
  std::string publish(const std::string& name, const std::string& bytes, bool legacy = false,
                      const MinisignKey* signer = nullptr, const std::string& version = "1.4.0") const;
  // A folder holding System32/msiexec.exe, a stand-in that writes its arguments, one a line, to `record`.
  std::string stand_in_systemroot(const std::string& record) const;
};

bool wait_for_file(const std::string& path, int seconds = 10);
std::vector<std::string> lines_of(const std::string& text);

// A port on 127.0.0.1 where nothing listens.
int closed_port();

// A socket on 127.0.0.1 that takes connections (the system's backlog) and never says a word.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// The 8 bytes that start a Windows Installer package, then some filler.
std::string fake_msi(std::size_t size = 4096);
std::string fake_nsis(std::size_t size = 4096);

}  // namespace tarvex::test
