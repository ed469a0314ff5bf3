/*
 * Sets up the peers an updater test talks to: a throwaway certificate authority, signing keys, a
 * local HTTPS server and packages to serve. UpdatePeers ties them together under one temporary
 * directory: certificates and keys are made first, then the web root, then the server that
 * presents the certificate. Publishing puts a file in that root and returns its signature, while
 * the routes and the request log pass between test and server as files in the same root. Keys,
 * certificates and the server come from external programs, so a failed command shows up as a gtest
 * failure. The remaining helpers cover awkward cases such as a closed port or a listener that does
 * not answer.
 */
#include "updater/update_host.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>
#include "support/build_paths.hpp"

extern char** environ;

namespace tarvex::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the XXXXXX in place, which is why the
  // template is a mutable string and is copied to path_ only afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarvex-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data, bool executable) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closing flushes the data and drops the write handle before the file is made executable; Linux
  // refuses to run a file that is still open for writing.
  out.close();
  if (executable) ::chmod(path.c_str(), 0755);
}

std::string base64(const std::string& data) {
  // The encoded length counts a terminating NUL, which the resize below removes: 3 input bytes
  // give a length of 5 and a result of 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// ASSERT_EQ needs a void function and returns from this one alone, so a caller carries on after a
// failed command with the failure recorded.
void run_checked(const std::string& command) {
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

TestCa TestCa::make(const std::string& dir) {
  const std::string o = TARVEX_TEST_OPENSSL;
  TestCa ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  // The server certificate must name localhost, because url() builds its addresses with that host.
  write_file(dir + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  run_checked("cd '" + dir + "' && " + o +
              " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
              " -days 2 -subj '/CN=Tarvex Test CA' 2>/dev/null && " +
              o + " req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
              " -subj '/CN=localhost' 2>/dev/null && " +
              o + " x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
              " -extfile ext.cnf 2>/dev/null");
  return ca;
}

MinisignKey::MinisignKey(const std::string& dir, const std::string& name) {
  secret_ = dir + "/" + name + ".key";
  std::string pub = dir + "/" + name + ".pub";
  // -W creates the key without a password, so sign() can run without a prompt.
  run_checked(std::string(TARVEX_TEST_MINISIGN) + " -G -W -f -p '" + pub + "' -s '" + secret_ + "' >/dev/null");
  // The whole .pub file is encoded, comment line included, not just the key line in it.
  pubkey_b64_ = base64(read_file(pub));
}

std::string MinisignKey::sign(const std::string& file, bool legacy, const std::string& trusted_comment) const {
  std::string sig = file + ".minisig";
  std::string cmd = std::string(TARVEX_TEST_MINISIGN) + " -S " + (legacy ? "-l " : "") + "-s '" + secret_ + "' -m '" +
                    file + "' -x '" + sig + "'" + (trusted_comment.empty() ? "" : " -t '" + trusted_comment + "'") +
                    " >/dev/null";
  run_checked(cmd);
  return base64(read_file(sig));
}

HttpsHost::HttpsHost(const std::string& root, const TestCa& ca) : root_(root) {
  int out[2];
  if (pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The order matters: stdout must be duplicated from the pipe before descriptors from 3 up are
  // closed, since that closes the pipe's own write end in the child.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no inherited pipes: a death test waits for them
  std::vector<std::string> args = {TARVEX_TEST_PYTHON, tarvex::build_paths::https_host_script, "--root", root, "--cert", ca.cert_pem,
                                   "--key", ca.key_pem};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, a child that dies before printing gives end of file, and
  // the read loop below stops instead of hanging.
  close(out[1]);
  pid_ = pid;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // The child reports its port on its first line: "PORT 43121" is read from offset 5 and gives
  // 43121.
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  if (port_ == 0) ADD_FAILURE() << "the https host did not start";
}

HttpsHost::~HttpsHost() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie is left and the server is gone before the destructor
    // returns.
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsHost::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

void HttpsHost::set_routes(const json& routes) { write_file(root_ + "/routes.json", routes.dump()); }

std::vector<json> HttpsHost::requests() const {
  std::vector<json> out;
  std::istringstream in(read_file(root_ + "/requests.log"));
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

UpdatePeers::UpdatePeers() {
  ca = TestCa::make(dir.path());
  key = std::make_unique<MinisignKey>(dir.path(), "release");
  other_key = std::make_unique<MinisignKey>(dir.path(), "other");
  root = dir / "www";
  ::mkdir(root.c_str(), 0755);
  host = std::make_unique<HttpsHost>(root, ca);
}

json UpdatePeers::settings(const std::string& endpoint) const {
  return {{"endpoints", {endpoint}},
          {"pubkey", key->pubkey_base64()},
          {"windows", {{"installMode", "passive"}}},
          {"extraCaFile", ca.ca_pem}};
}

std::string UpdatePeers::publish(const std::string& name, const std::string& bytes, bool legacy,
                                 const MinisignKey* signer, const std::string& version) const {
  write_file(root + "/" + name, bytes);
  // A null signer means the release key, whose public half settings() hands out. Passing other_key
  // yields a well-formed signature that does not match that key.
  return (signer ? signer : key.get())->sign(root + "/" + name, legacy,
                                             "tarvex-release version:" + version + " file:" + name);
}

std::string UpdatePeers::stand_in_systemroot(const std::string& record) const {
  std::string sysroot = dir / "windows";
  ::mkdir(sysroot.c_str(), 0755);
  ::mkdir((sysroot + "/System32").c_str(), 0755);
  // The script writes its arguments one per line to a temporary name and then renames it, so a
  // test waiting for the record cannot see it half written.
  write_file(sysroot + "/System32/msiexec.exe",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".tmp'\nmv '" + record +
                 ".tmp' '" + record + "'\n",
             true);
  return sysroot;
}

// Polls for existence, not content. With 0 seconds it returns false even if the file is there.
bool wait_for_file(const std::string& path, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  struct stat st;
  while (std::chrono::steady_clock::now() < until) {
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Text after the last newline is dropped: "a\nb\nc" gives a and b.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 is left in the address, so the kernel picks a free port and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Connections complete in the kernel's backlog, but nothing here accepts or answers them, so a
  // client is left waiting for a reply.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ADD_FAILURE() << "cannot listen on loopback";
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<char> buf(1 << 20);
  std::size_t used = 0;
  // The buffer must reach its full size before libarchive is given its address, as a later resize
  // could move it. One entry of 1000 bytes adds 3024 to the initial 1048576.
  for (const auto& [name, data] : entries) buf.resize(buf.size() + data.size() * 2 + 1024);
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory, so used is final only after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

namespace {
// Filler that does not compress, so packages keep their size inside a ZIP.
std::string filled(std::string head, std::size_t size) {
  // The fixed seed makes the filler identical on each run. It must not be zero, or the xorshift
  // steps would yield nothing but zeros.
  std::uint32_t x = 2463534242u;
  while (head.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    head.push_back(static_cast<char>(x & 0xff));
  }
  // Matters when size is shorter than the head, which is then cut to fit.
  head.resize(size);
  return head;
}
}  // namespace

std::string fake_msi(std::size_t size) { return filled(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), size); }

std::string fake_nsis(std::size_t size) { return filled("MZ", size); }

}  // namespace tarvex::test
