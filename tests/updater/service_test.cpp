// The update service against a loopback https update host: check, download, install.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "shell/services/updater/http.hpp"
#include "shell/services/updater/package.hpp"
#include "shell/services/updater/updater.hpp"
#include "updater/headless_shell.hpp"
#include "updater/update_host.hpp"
#include "support/build_paths.hpp"

using namespace tarvex;
using namespace tarvex::test;
using shell::Level;
namespace fs = std::filesystem;

namespace {

// The https host is shared by the suite, while the service and the shell are made anew by
// updater_for(), in most tests once and in some once per case. Tests talk to the updater directly,
// or through shell_ as a page would.
class UpdateService : public UpdateHostSuite {
 protected:
  void SetUp() override {
    UpdateHostSuite::SetUp();
    // The host's request log is a file in its root; a leftover one would add earlier tests'
    // requests to the counts made here.
    fs::remove(peers->root + "/requests.log");
  }

  static json settings(const std::string& endpoint) { return peers->settings(endpoint); }

  // Starts a shell with a new service and returns that service's updater, or null with a test
  // failure recorded, so callers assert on the result. On a second call the new shell is built
  // before the old one is destroyed, so two run side by side for a moment.
  std::shared_ptr<shell::Updater> updater_for(const json& updater_settings, const std::string& version = "1.0.0") {
    service_ = std::make_shared<shell::UpdaterService>();
    shell_ = std::make_unique<HeadlessShell>(update_test_config(updater_settings, version),
                                             std::vector<std::shared_ptr<shell::Service>>{service_});
    // Asked for after the shell is built, because the settings reach the service through the app's
    // config and not through its constructor.
    auto up = service_->updater();
    EXPECT_TRUE(up.ok()) << (up.ok() ? "" : up.error().message);
    return up.ok() ? up.value() : nullptr;
  }

  // Puts the bytes on the host and returns their signature, ready for Release::signature. Without
  // `key` the signature is one that the configured public key accepts.
  static std::string publish(const std::string& name, const std::string& bytes, bool legacy = false,
                             const MinisignKey* key = nullptr) {
    return peers->publish(name, bytes, legacy, key);
  }

  // Formats the lines of one level as `target: message`, in the order they were logged.
  static std::vector<std::string> log_lines(Level level) {
    std::vector<std::string> out;
    for (auto& l : LogCapture::install().lines())
      if (l.level == level) out.push_back(l.target + ": " + l.message);
    return out;
  }

  std::shared_ptr<shell::UpdaterService> service_;
  // Declared after service_ and so destroyed before it: the loop thread is joined while this
  // fixture still holds the service.
  std::unique_ptr<HeadlessShell> shell_;
};

}  // namespace

TEST_F(UpdateService, CheckAnswersEveryManifestForm) {
  const std::string url = "https://localhost/p.zip";
  struct Case {
    const char* name;
    json route;          // for /latest.json
    std::string body;    // the manifest text, when the route serves one
    std::string expect;  // "none", "1.4.0 <url> <target>", or "error: <text>"
    std::vector<std::string> errors;  // Error lines of the service
  };
  // Some limits are met from both sides: 65 nested arrays are refused for their depth, while 64
  // get through and fail on their type. The notes alone fill 1 MiB, so the JSON around them passes
  // the limit, and the case without a length shows that received bytes are counted too. Errors for
  // size, depth and a missing platform are returned without being logged.
  std::vector<Case> cases = {
      {"name only, newer", {}, json{{"name", "1.4.0"}, {"url", url}, {"signature", "sig"}}.dump(),
       "1.4.0 " + url + " linux-x86_64", {}},
      {"platforms with both keys, read by an MSI copy", {},
       json{{"version", "1.4.0"},
            {"notes", "n"},
            {"pub_date", "2024-05-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", "https://localhost/plain.zip"}, {"signature", "a"}}},
              {"linux-x86_64-msi", {{"url", "https://localhost/msi.zip"}, {"signature", "b"}}},
              {"windows-x86_64-msi", {{"url", "https://localhost/win.zip"}, {"signature", "c"}}}}}}
           .dump(),
       "1.4.0 https://localhost/msi.zip linux-x86_64-msi", {}},
      {"pre-release above the running version", {},
       json{{"version", "1.4.0-rc.1"}, {"url", url}, {"signature", "s"}}.dump(), "1.4.0-rc.1 " + url + " linux-x86_64",
       {}},
      {"same version", {}, json{{"version", "1.0.0"}, {"url", url}, {"signature", "s"}}.dump(), "none", {}},
      {"older pre-release of the same version", {},
       json{{"version", "1.0.0-rc.9"}, {"url", url}, {"signature", "s"}}.dump(), "none", {}},
      {"204", {{"status", 204}}, "", "none", {}},
      {"404", {{"status", 404}}, "", "error: Could not fetch a valid release JSON from the remote",
       {"updater: update endpoint did not respond with a successful status code"}},
      {"JSON that does not fit", {}, json{{"version", "1.4.0"}, {"url", url}}.dump(),
       "error: the `signature` field was not set on the updater response",
       {"updater: failed to deserialize update response: the `signature` field was not set on the updater response"}},
      {"invalid pub_date", {},
       json{{"version", "1.4.0"}, {"pub_date", "May 1st"}, {"url", url}, {"signature", "s"}}.dump(),
       "error: invalid value for `pub_date`: \"May 1st\" is not an RFC 3339 date-time",
       {"updater: failed to deserialize update response: invalid value for `pub_date`: \"May 1st\" is not an RFC "
        "3339 date-time"}},
      {"larger than 1 MiB", {}, json{{"version", "1.4.0"}, {"notes", std::string(1 << 20, 'n')}}.dump(),
       "error: the update response is larger than 1 MiB", {}},
      {"larger than 1 MiB, no length announced", {{"file", "latest.json"}, {"no_length", true}},
       json{{"version", "1.4.0"}, {"notes", std::string(1 << 20, 'n')}}.dump(),
       "error: the update response is larger than 1 MiB", {}},
      {"nested too deep", {}, std::string(65, '[') + std::string(65, ']'),
       "error: the update response is nested deeper than 64 levels", {}},
      {"nested as deep as allowed", {}, std::string(64, '[') + std::string(64, ']'),
       "error: invalid type: sequence, expected struct RemoteRelease",
       {"updater: failed to deserialize update response: invalid type: sequence, expected struct RemoteRelease"}},
      {"no platform for this system", {},
       json{{"version", "1.4.0"}, {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", "s"}}}}}}.dump(),
       "error: the platform `linux-x86_64-msi`, `linux-x86_64` was not found in the response `platforms` object", {}},
  };
  // One updater serves the whole table, so each check has to fetch the manifest again and not
  // reuse an earlier answer.
  auto up = updater_for(settings(peers->host->url("/latest.json")));
  ASSERT_TRUE(up);
  for (const auto& c : cases) {
    LogCapture::install().clear();
    write_file(peers->root + "/latest.json", c.body);
    // A case with an empty route is answered with the file just written to the host's root.
    peers->host->set_routes({{"/latest.json", c.route}});
    auto r = up->check();
    std::string got;
    // check() has three outcomes: an error, success without a value when nothing newer is offered,
    // and success with a release.
    if (!r.ok()) got = "error: " + r.error().message;
    else if (!r.value()) got = "none";
    else got = r.value()->version + " " + r.value()->download_url + " " + r.value()->target;
    EXPECT_EQ(got, c.expect) << c.name;
    EXPECT_EQ(log_lines(Level::Error), c.errors) << c.name;
    // Counts lines of all levels, which catches a warning or info line that the Error filter above
    // would hide.
    EXPECT_EQ(LogCapture::install().lines().size(), c.errors.size()) << c.name << ": only Error lines pass";
  }
}

TEST_F(UpdateService, CheckRequestCarriesOnlyItsHeaders) {
  write_file(peers->root + "/latest.json", json{{"version", "1.4.0"}, {"url", "u"}, {"signature", "s"}}.dump());
  auto up = updater_for(settings(peers->host->url("/latest.json")));
  ASSERT_TRUE(up);
  auto r = up->check();
  // The manifest's address is just `u`, so check() neither fetches nor validates the package
  // address; that is left to the download.
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(r.value()->current_version, "1.0.0");
  // A manifest without notes gives an empty optional, not an empty string.
  EXPECT_EQ(r.value()->notes, std::nullopt);
  EXPECT_EQ(r.value()->raw["url"], "u");
  auto reqs = peers->host->requests();
  ASSERT_EQ(reqs.size(), 1u);
  json headers = reqs[0]["headers"];
  EXPECT_EQ(headers["accept"], "application/json");
  EXPECT_EQ(headers["user-agent"], "tarvex-vision-desktop/1.0.0");
  std::vector<std::string> names;
  for (auto& [k, v] : headers.items()) names.push_back(k);
  // The JSON object iterates in key order, so this compares the set of headers and not the order
  // they were sent in. One header more, such as a cookie or an accepted encoding, fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "host", "user-agent"}));
}

TEST_F(UpdateService, EndpointRulesAndVariables) {
  write_file(peers->root + "/latest.json", json{{"version", "1.0.0"}, {"url", "u"}, {"signature", "s"}}.dump());
  // The first route exists only under the fully substituted path, so a placeholder left in place
  // or filled wrongly would not reach it. The redirects differ in the scheme of their target.
  peers->host->set_routes({{"/linux/x86_64/1.0.0/msi/latest.json", {{"file", "latest.json"}}},
                           {"/to-http", {{"status", 302}, {"location", "http://127.0.0.1:1/latest.json"}}},
                           {"/to-https", {{"status", 302}, {"location", peers->host->url("/latest.json")}}}});
  struct Case {
    std::string endpoint;
    std::string expect;  // "none" or an error's start
    std::string requested;
  };
  // The http endpoint still gets an updater; the refusal comes from check(). Redirects are
  // followed to https, but one to plain http ends the transfer with the library's own error.
  std::vector<Case> cases = {
      {"http://localhost:" + std::to_string(peers->host->port()) + "/latest.json",
       "The configured updater endpoint must use a secure protocol like `https`.", ""},
      {peers->host->url("/{{target}}/{{arch}}/{{current_version}}/%7B%7Bbundle_type%7D%7D/latest.json"), "none",
       "/linux/x86_64/1.0.0/msi/latest.json"},
      {peers->host->url("/to-https"), "none", "/latest.json"},
      {peers->host->url("/to-http"), "Unsupported protocol", ""},
  };
  for (const auto& c : cases) {
    fs::remove(peers->root + "/requests.log");
    auto up = updater_for(settings(c.endpoint));
    ASSERT_TRUE(up);
    auto r = up->check();
    std::string got = r.ok() ? (r.value() ? "offered" : "none") : r.error().message;
    // Compares the start only, since the transfer library may add details after its error text.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.endpoint;
    if (!c.requested.empty()) {
      auto reqs = peers->host->requests();
      ASSERT_FALSE(reqs.empty());
      // The last request is the one that counts: for /to-https it is the redirect's target.
      EXPECT_EQ(reqs.back()["path"], c.requested);
    }
  }
}

TEST_F(UpdateService, NoAnswerIsLoggedAndReturned) {
  auto up = updater_for(settings("https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json"));
  ASSERT_TRUE(up);
  auto r = up->check();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Couldn't connect to server"), std::string::npos) << r.error().message;
  // The logged line is a fixed prefix plus the very text the caller gets, so the log and the
  // returned error agree.
  EXPECT_EQ(log_lines(Level::Error), std::vector<std::string>{"updater: failed to check for updates: " + r.error().message});
}

// A host that goes silent fails the check like any other transfer failure and frees the worker,
// whether it is silent from the first byte (the TLS handshake) or after the request.
TEST_F(UpdateService, StalledHostFailsAndFreesItsWorker) {
  peers->host->set_routes({{"/stall", {{"stall", true}}}});
  auto up = updater_for(settings(peers->host->url("/stall")));
  ASSERT_TRUE(up);
  SilentListener silent;
  // Runs beside the checks below, so the test waits for both kinds of timeout at once instead of
  // one after the other.
  std::thread handshake([&] {
    auto r = shell::updater::http_get({"https://127.0.0.1:" + std::to_string(silent.port()) + "/", "*/*", "test", ""}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("Timeout was reached"), std::string::npos) << r.error().message;
  });
  // As many stalled checks as the runtime has workers.
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> checks;
  for (unsigned i = 0; i < workers; ++i)
    checks.emplace_back([&] {
      // Goes through the command rather than check() so that the runtime's own workers are the
      // ones held up. Five minutes instead of the default 30 seconds lets the transfer time out
      // first; otherwise invoke() would give up with no answer.
      auto r = shell_->invoke("plugin:updater|check", json::object(), std::chrono::minutes(5));
      ASSERT_TRUE(r) << "no answer";
      EXPECT_FALSE(r->ok);
      EXPECT_NE(r->error.find("Timeout was reached"), std::string::npos) << r->error;
    });
  // Both joins come before the log is read, so that all failures have been written by then.
  for (auto& t : checks) t.join();
  handshake.join();
  // The direct http_get() call failed as well but adds no line: the logging is done by the check,
  // not by the transfer.
  EXPECT_EQ(log_lines(Level::Error).size(), workers);
  for (auto& line : log_lines(Level::Error))
    EXPECT_EQ(line.rfind("updater: failed to check for updates: ", 0), 0u) << line;

  peers->host->set_routes({{"/stall", {{"status", 204}}}});
  // Answered within the default timeout only if a worker is available again. The route now gives
  // 204, which reaches the page as null.
  auto later = shell_->invoke("plugin:updater|check", json::object());
  ASSERT_TRUE(later && later->ok) << (later ? later->error : "no answer");
  EXPECT_TRUE(later->value.is_null()) << later->value;
}

TEST_F(UpdateService, UntrustedCertificateIsNoAnswer) {
  json s = settings(peers->host->url("/latest.json"));
  s.erase("extraCaFile");
  s["extraCaFile"] = "";
  auto up = updater_for(s);
  ASSERT_TRUE(up);
  // With the test host's CA file taken out of the settings its certificate is not accepted, and
  // the check fails in the TLS handshake, before any manifest is read.
  auto r = up->check();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
}

TEST_F(UpdateService, NoUpdaterWithoutEndpointOrKey) {
  json no_endpoint = settings("x");
  no_endpoint["endpoints"] = json::array();
  json bad_key = settings("https://localhost/x");
  bad_key["pubkey"] = "bm90IGEga2V5";
  // Three ways to have no updater: no settings at all, an empty endpoint list and an unusable key.
  // The shell must still start in each case, since HeadlessShell records a failure when its build
  // fails; only updater() reports the problem.
  for (const json& s : {json(nullptr), no_endpoint, bad_key}) {
    auto svc = std::make_shared<shell::UpdaterService>();
    HeadlessShell sh(update_test_config(s), {svc});
    EXPECT_FALSE(svc->updater().ok()) << s.dump();
  }
}

TEST_F(UpdateService, DownloadVerifiesWhileBytesArrive) {
  // Three MiB of installer make the package arrive in more than one piece, which the chunk count
  // below depends on.
  std::string package = make_zip({{"Tarvex_1.4.0_x64_en-US.msi", fake_msi(3 << 20)}});
  std::string good = publish("good.zip", package);
  std::string open = publish("open.zip", package);
  std::string legacy = publish("legacy.zip", package, true);
  std::string foreign = publish("foreign.zip", package, false, peers->other_key.get());
  // Same length with the last byte replaced, served with the signature of the unchanged package:
  // the difference shows up only once the whole content has been covered.
  write_file(peers->root + "/tampered.zip", package.substr(0, package.size() - 1) + "X");
  // The cut route serves good.zip under another path and breaks off, so a correct signature is of
  // no help there.
  peers->host->set_routes({{"/cut.zip", {{"file", "good.zip"}, {"truncate", 1000}}},
                           {"/open.zip", {{"file", "open.zip"}, {"no_length", true}}},
                           {"/gone.zip", {{"status", 404}}}});
  auto up = updater_for(settings(peers->host->url("/latest.json")));
  ASSERT_TRUE(up);

  struct Case {
    const char* name;
    std::string path, signature;
    std::string error;  // empty: the package comes back
    bool announced = true;  // the host sends the length
  };
  std::vector<Case> cases = {
      {"prehashed", "/good.zip", good, ""},
      {"legacy", "/legacy.zip", legacy, ""},
      {"no length announced", "/open.zip", open, "", false},
      {"another key", "/foreign.zip", foreign, "the signature was made with a different key than the one configured"},
      {"changed byte", "/tampered.zip", good, "the signature does not match the package: it may have been tampered with"},
      {"broken transfer", "/cut.zip", good, "Transferred a partial file"},
      {"404", "/gone.zip", good, "Download request failed with status: 404"},
  };
  for (const auto& c : cases) {
    fs::remove(peers->root + "/requests.log");
    shell::Release release;
    release.version = "1.4.0";
    release.download_url = peers->host->url(c.path);
    release.signature = c.signature;
    // Filled by the callbacks through references and read as soon as download() returns, so both
    // callbacks must have finished by then.
    std::size_t chunks = 0, total = 0, finished = 0;
    std::optional<std::uint64_t> length;
    auto r = up->download(
        release,
        [&](std::size_t n, std::optional<std::uint64_t> len) {
          ++chunks;
          total += n;
          length = len;
        },
        [&] { ++finished; });
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_TRUE(r.value() == std::vector<std::uint8_t>(package.begin(), package.end())) << c.name;
      EXPECT_EQ(total, package.size());
      EXPECT_GT(chunks, 1u);
      // The progress callback gets the announced length, or an empty optional when the host sends
      // none; the size received so far is not passed off as the total.
      EXPECT_EQ(length, c.announced ? std::optional<std::uint64_t>(package.size()) : std::nullopt) << c.name;
      EXPECT_EQ(finished, 1u);
      auto reqs = peers->host->requests();
      // One request per download: no probe for the size beforehand and no retry.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0]["headers"]["accept"], "application/octet-stream");
      EXPECT_EQ(reqs[0]["headers"]["user-agent"], "tarvex-vision-desktop/1.0.0");
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // A prefix again, because the transfer error can carry more text after the part given here.
      EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.name;
    }
  }
}

TEST_F(UpdateService, InstallStartsMsiexecAndEndsTheProcessWithZero) {
  // "fast" style: the child forks with the same peers; no thread exists yet at that point.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string msi = fake_msi(8192);
  // The first entry's path climbs out of the folder it is unpacked into, and the real installer
  // lies in a subfolder. The installation has to pass over the one and find the other.
  std::string package = make_zip({{"../outside.msi", "x"}, {"bundle/Tarvex_1.4.0_x64_en-US.msi", msi}});
  std::string signature = publish("install.zip", package);
  std::string record = peers->dir / "msiexec-record";
  std::string sysroot = peers->stand_in_systemroot(record);
  fs::create_directories(peers->dir / "tmp");
  // The record is what the test waits for; one left from an earlier run would end the wait too
  // soon.
  fs::remove(record);

  // The statement runs in a child process, so its environment changes do not reach this one. A
  // successful install() does not return but ends the process with 0; if it does return, the child
  // prints the result and leaves with 3, which fails the expectation.
  EXPECT_EXIT(
      {
        setenv("SYSTEMROOT", sysroot.c_str(), 1);
        setenv("TMPDIR", (peers->dir / "tmp").c_str(), 1);
        setenv("XDG_DATA_HOME", (peers->dir / "data").c_str(), 1);
        auto up = updater_for(settings(peers->host->url("/latest.json")));
        shell::Release release;
        release.version = "1.4.0";
        release.download_url = peers->host->url("/install.zip");
        release.signature = signature;
        auto st = up->install(release, std::vector<std::uint8_t>(package.begin(), package.end()));
        std::fprintf(stderr, "install returned: %s\n", st.ok() ? "ok" : st.error().message.c_str());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");

  // The installer is a process of its own and may write its record after the program has ended, so
  // the file is waited for.
  ASSERT_TRUE(wait_for_file(record));
  auto argv = lines_of(read_file(record));
  // Guards the indexes up to argv[5]. The record holds the arguments without the program's name,
  // so /i is at index 0.
  ASSERT_GE(argv.size(), 6u);
  EXPECT_EQ(argv[0], "/i");
  EXPECT_EQ(fs::path(argv[1]).filename(), "Tarvex_1.4.0_x64_en-US.msi");
  // The installer lies in a folder of its own directly under the temporary directory; the
  // archive's `bundle/` part is not kept.
  EXPECT_EQ(fs::path(argv[1]).parent_path().parent_path(), fs::path(peers->dir / "tmp"));
  EXPECT_EQ(read_file(argv[1]), msi);
  EXPECT_EQ(argv[2], "/passive");
  EXPECT_EQ(argv[3], "/promptrestart");
  EXPECT_EQ(argv[4], "AUTOLAUNCHAPP=True");
  EXPECT_EQ(argv[5].rfind("LAUNCHAPPARGS=\"", 0), 0u);
  // From the installer's folder, `..` leads to the temporary directory, which the next line
  // covers; this line covers the case where the entry is unpacked relative to that directory
  // itself.
  EXPECT_FALSE(fs::exists(peers->dir / "outside.msi"));
  EXPECT_FALSE(fs::exists(fs::path(argv[1]).parent_path().parent_path() / "outside.msi"));

  // The installer's folder stays while it runs; the next start removes it.
  setenv("XDG_DATA_HOME", (peers->dir / "data").c_str(), 1);
  // The note lies in the data directory under the app's identifier and lists one folder per line.
  // XDG_DATA_HOME has to be the child's value here, or the start below would look for the note
  // elsewhere.
  const fs::path note = fs::path(peers->dir / "data") / "com.tarvexcompany.vision.test" / "installer-folders";
  EXPECT_EQ(read_file(note), fs::path(argv[1]).parent_path().string() + "\n");
  // This start finds the child's note, deletes the folder it names and then has no more use for
  // the note.
  ASSERT_TRUE(updater_for(settings(peers->host->url("/latest.json"))));
  EXPECT_FALSE(fs::exists(fs::path(argv[1]).parent_path()));
  EXPECT_FALSE(fs::exists(note));
  // The variable holds for the whole process and would otherwise move the data directory of later
  // tests.
  unsetenv("XDG_DATA_HOME");
}

TEST_F(UpdateService, InstallRefusalsComeBackAsErrors) {
  std::string msi_zip = make_zip({{"a.msi", fake_msi()}});
  std::string signature = publish("refused.zip", msi_zip);
  std::string other_signature = publish("refused-other.zip", msi_zip, false, peers->other_key.get());
  std::string junk = "#!/bin/sh\n";
  std::string junk_signature = publish("junk.bin", junk);
  fs::create_directories(peers->dir / "empty-root");
  // A system root without System32: the package passes its checks and is unpacked, and then
  // starting the installer fails.
  setenv("SYSTEMROOT", (peers->dir / "empty-root").c_str(), 1);
  fs::create_directories(peers->dir / "install-tmp");
  // A temporary directory used by this test alone, so that the check for emptiness at the end sees
  // just what install() left.
  setenv("TMPDIR", (peers->dir / "install-tmp").c_str(), 1);
  auto up = updater_for(settings(peers->host->url("/latest.json")));
  ASSERT_TRUE(up);
  struct Case {
    const char* name;
    std::string file, bytes, signature, error;
  };
  // The cases stop at different stages: starting the program, the signature, and the package
  // format. The junk bytes carry a valid signature, which shows that a good signature does not
  // make up for an unknown format.
  std::vector<Case> cases = {
      {"no installer program", "refused.zip", msi_zip, signature,
       "could not start " + (peers->dir / "empty-root") + "/System32/msiexec.exe: No such file or directory"},
      {"signature of another key", "refused-other.zip", msi_zip, other_signature,
       "the signature was made with a different key than the one configured"},
      {"unknown bytes", "junk.bin", junk, junk_signature, "invalid updater binary format"},
  };
  for (const auto& c : cases) {
    shell::Release release;
    release.version = "1.4.0";
    release.download_url = peers->host->url("/" + c.file);
    release.signature = c.signature;
    // The bytes are handed over without a download before, so the refusal of the other key shows
    // that install() verifies the signature itself.
    auto st = up->install(release, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message, c.error) << c.name;
  }
  // A refused start leaves no installer behind.
  EXPECT_TRUE(fs::is_empty(peers->dir / "install-tmp"));
  unsetenv("SYSTEMROOT");
  unsetenv("TMPDIR");
}

TEST_F(UpdateService, DownloadStopsAtTheLargestPackage) {
  // The package that fits has exactly this size, so the limit is inclusive. 1 << 20 is the 1048576
  // in the error text below.
  const std::size_t most = 1 << 20;
  std::string fits(most, 'x');
  std::string signature = publish("fits.bin", fits);
  // One host sends without end and announces nothing, so only counting the bytes can stop it; the
  // other announces 8 GiB and can be refused by its header.
  peers->host->set_routes({{"/endless", {{"endless", true}}}, {"/huge", {{"endless", true}, {"announce", 8ULL << 30}}}});
  json s = settings(peers->host->url("/latest.json"));
  s["maxPackageBytes"] = most;
  auto up = updater_for(s);
  ASSERT_TRUE(up);
  struct Case {
    const char* path;
    std::string error;  // empty: the package arrives
  };
  const std::string too_large = "the update package is larger than 1048576 bytes";
  const Case cases[] = {{"/fits.bin", ""}, {"/endless", too_large}, {"/huge", too_large}};
  for (const auto& c : cases) {
    shell::Release release;
    release.version = "1.4.0";
    release.download_url = peers->host->url(c.path);
    // Made for fits.bin. The other two cases use it as well, because they must fail on size before
    // a signature could matter.
    release.signature = signature;
    std::size_t received = 0;
    auto bytes = up->download(release, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, {});
    // Holds for the failing cases too: the piece that would pass the limit is not reported as
    // progress.
    EXPECT_LE(received, most) << c.path;
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.ok()) << c.path << ": " << bytes.error().message;
      EXPECT_EQ(bytes.value().size(), most);
    } else {
      ASSERT_FALSE(bytes.ok()) << c.path;
      EXPECT_EQ(bytes.error().message, c.error) << c.path;
    }
    if (std::string(c.path) == "/huge") {
      EXPECT_EQ(received, 0u) << "an announced length is refused before any byte";
    }
  }
}

TEST_F(UpdateService, PageCommandsCheckDownloadAndInstall) {
  std::string package = make_zip({{"Tarvex_1.4.0_x64_en-US.msi", fake_msi(1 << 20)}});
  std::string signature = publish("page.zip", package);
  write_file(peers->root + "/latest.json",
             json{{"version", "1.4.0"}, {"notes", "n"}, {"url", peers->host->url("/page.zip")}, {"signature", signature}}
                 .dump());
  std::string empty_root = peers->dir / "no-windows-page";
  fs::create_directories(empty_root);
  setenv("SYSTEMROOT", empty_root.c_str(), 1);
  // The updater is not kept; the call is there for the shell, which the commands below go through.
  ASSERT_TRUE(updater_for(settings(peers->host->url("/latest.json"))));

  auto checked = shell_->invoke("plugin:updater|check", json::object());
  ASSERT_TRUE(checked && checked->ok) << (checked ? checked->error : "no answer");
  json meta = checked->value;
  EXPECT_EQ(meta["version"], "1.4.0");
  EXPECT_EQ(meta["currentVersion"], "1.0.0");
  EXPECT_EQ(meta["body"], "n");
  EXPECT_EQ(meta["date"], nullptr);
  EXPECT_EQ(meta["rawJson"]["url"], peers->host->url("/page.zip"));
  // The number stands for the found release inside the program. The page passes it back to
  // download and install, which look the release up by it.
  ASSERT_TRUE(meta["rid"].is_number_unsigned());

  // The handle is valid, but no bytes belong to it yet, so this error differs from the one for an
  // unknown handle.
  auto early = shell_->invoke("plugin:updater|install", {{"rid", meta["rid"]}});
  ASSERT_TRUE(early);
  EXPECT_EQ(early->error, "the update has not been downloaded yet");

  // 99 is the page's callback number for this channel; it comes back in the scripts that deliver
  // the messages.
  auto downloaded = shell_->invoke("plugin:updater|download", {{"rid", meta["rid"]}, {"onEvent", 99}});
  ASSERT_TRUE(downloaded && downloaded->ok) << (downloaded ? downloaded->error : "no answer");
  EXPECT_EQ(downloaded->value, nullptr);
  // The channel's messages, in order: Started with the length, Progress pieces, Finished.
  std::vector<json> messages;
  for (auto& r : shell_->backend().records("webview.eval")) {
    std::string script = r.detail["script"];
    auto pos = script.find("runCallback(99,");
    if (pos == std::string::npos) continue;
    // `runCallback(99,` has 15 characters, and one closing parenthesis ends the script, so 16 are
    // taken off the remaining length. In `runCallback(99,{})`, 18 characters from position 0, that
    // leaves the two of `{}`.
    messages.push_back(json::parse(script.substr(pos + 15, script.size() - pos - 16)));
  }
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(messages.back(), (json{{"event", "Finished"}}));
  std::size_t total = 0;
  // Starts after Started and stops before Finished, so anything in between has to be a Progress
  // message. Their lengths must add up to the whole package.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["event"], "Progress");
    total += messages[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, package.size());

  // Now the bytes are there, and the attempt gets as far as starting the installer, which the
  // empty system root lacks. The program keeps running and the page gets the error.
  auto install = shell_->invoke("plugin:updater|install", {{"rid", meta["rid"]}});
  ASSERT_TRUE(install);
  EXPECT_EQ(install->error, "could not start " + empty_root + "/System32/msiexec.exe: No such file or directory");
  // An install attempt uses the package up.
  auto again = shell_->invoke("plugin:updater|install", {{"rid", meta["rid"]}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error, "the update has not been downloaded yet");

  // A handle goes when the page closes it, and when the page that made it goes away.
  for (bool by_close : {true, false}) {
    // Each round takes a new handle, so the second does not depend on what the first one closed.
    auto handle = shell_->invoke("plugin:updater|check", json::object());
    ASSERT_TRUE(handle && handle->ok);
    json rid = handle->value["rid"];
    if (by_close) {
      auto closed = shell_->invoke("plugin:resources|close", {{"rid", rid}});
      ASSERT_TRUE(closed && closed->ok) << (closed ? closed->error : "no answer");
    } else {
      shell_->backend().page_gone("main");
    }
    // Download is used to probe the handle: it looks the number up first, so a released handle
    // shows as an invalid id and not as a transfer error.
    auto gone = shell_->invoke("plugin:updater|download", {{"rid", rid}, {"onEvent", 5}});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->error, "resource id " + rid.dump() + " is invalid") << by_close;
  }
  auto unknown = shell_->invoke("plugin:updater|download_and_install", {{"rid", 12345}, {"onEvent", 5}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error, "resource id 12345 is invalid");
  unsetenv("SYSTEMROOT");
}

TEST_F(UpdateService, ReleaseCommentBindsVersionAndFile) {
  const std::string name = "Tarvex_Didoza_1.4.0_x64_en-US.msi.zip";
  std::string package = make_zip({{"Tarvex_Didoza_1.4.0_x64_en-US.msi", fake_msi(64 << 10)}});
  // Written directly instead of through publish(), because each case below makes its own signature
  // with its own trusted comment. The second name gets the same bytes, so only the name can tell
  // the two apart.
  write_file(peers->root + "/" + name, package);
  write_file(peers->root + "/renamed.zip", package);
  auto up = updater_for(settings(peers->host->url("/latest.json")));
  ASSERT_TRUE(up);

  const std::string ours = "tarvex-release version:1.4.0 file:" + name;
  const std::string kUnbound = "the package's signature is not bound to a release: its trusted comment is not `tarvex-release version:<version> file:<file>`";
  struct Case {
    const char* name;
    std::string comment, offered, path;
    std::string error;  // empty: the package comes back
  };
  // The signature matches the bytes in all cases; what is tested is its trusted comment against
  // the offered version and the file in the address. A query is not part of the file name. A
  // comment in another form is refused outright, even where it names the served file's version or
  // none at all.
  std::vector<Case> cases = {
      {"release form, matching", ours, "1.4.0", "/" + name, ""},
      {"release form, matching, with a query", ours, "1.4.0", "/" + name + "?channel=stable", ""},
      {"release form, older package offered as newer", "tarvex-release version:1.3.0 file:" + name, "1.4.0",
       "/" + name, "the package was signed for version 1.3.0, not for the offered 1.4.0"},
      {"release form, served under another name", ours, "1.4.0", "/renamed.zip",
       "the package was signed as " + name + ", not as renamed.zip"},
      {"release form, offered under another version", ours, "1.5.0", "/" + name,
       "the package was signed for version 1.4.0, not for the offered 1.5.0"},
      {"another tool's comment", "timestamp:1700000000\tfile:old.zip\tversion:0.9.0", "1.4.0", "/renamed.zip", kUnbound},
      {"minisign's default comment", "", "1.4.0", "/" + name, kUnbound},
      {"release head without a file", "tarvex-release version:1.3.0", "1.4.0", "/" + name, kUnbound},
      {"release head with more after the file", "tarvex-release version:1.3.0 file:old.zip more", "1.4.0",
       "/" + name, kUnbound},
  };
  for (const auto& c : cases) {
    // Detached signatures: one file, signed once per case.
    shell::Release release;
    release.version = c.offered;
    release.download_url = peers->host->url(c.path);
    // Signs the file under its real name even when the case downloads renamed.zip: the contents
    // are equal, so the signature holds and the name alone decides.
    release.signature = peers->key->sign(peers->root + "/" + name, false, c.comment);
    auto r = up->download(release, nullptr, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_TRUE(r.value() == std::vector<std::uint8_t>(package.begin(), package.end())) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST_F(UpdateService, ReleaseCommandOutputPassesTheProgramsOwnCheck) {
  TempDir built;
  const std::string msi = built / "Tarvex_Didoza_1.4.0_x64_en-US.msi";
  const std::string nsis = built / "Tarvex_Didoza_1.4.0_x64-setup.exe";
  write_file(msi, fake_msi(32 << 10));
  // Windows programs begin with `MZ`; the rest is filler.
  write_file(nsis, "MZ" + std::string(32 << 10, 'n'));
  // The paths are in single quotes for the shell, and the output goes to the host's root, so the
  // manifest and packages are served as soon as they are written.
  const std::string release = std::string(TARVEX_TEST_PYTHON) + " " + tarvex::build_paths::release_script + " --secret-key '" +
                              peers->key->secret_file() + "' --version 1.4.0 --base-url '" + peers->host->url("/") +
                              "' --out '" + peers->root + "' '" + msi + "' '" + nsis + "' >/dev/null 2>&1";
  // Installers without an Authenticode signature go out only when asked for plainly.
  EXPECT_NE(std::system(release.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(peers->root + "/latest.json"));
  run_checked(release + " --unsigned");
  json manifest = json::parse(read_file(peers->root + "/latest.json"));
  EXPECT_EQ(manifest["version"], "1.4.0");
  ASSERT_EQ(manifest["platforms"].size(), 2u);
  auto up = updater_for(settings(peers->host->url("/latest.json")));
  ASSERT_TRUE(up);
  // The releases are put together by hand, because check() on this system would look for Linux
  // keys and not find these two.
  for (const char* key : {"windows-x86_64-msi", "windows-x86_64-nsis"}) {
    const json& entry = manifest["platforms"][key];
    shell::Release release;
    release.version = manifest["version"];
    release.download_url = entry["url"];
    release.signature = entry["signature"];
    auto r = up->download(release, nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << key << ": " << r.error().message;
    // The command was given a bare .msi and .exe, but what it publishes is a zip around each.
    auto form = shell::updater::detect_package_form(r.value());
    ASSERT_TRUE(form.ok()) << key;
    EXPECT_EQ(form.value(), shell::updater::PackageForm::Zip) << key;
  }
  // The same signed package offered again as a newer release: its signed comment gives it away.
  shell::Release replayed;
  replayed.version = "1.5.0";
  replayed.download_url = manifest["platforms"]["windows-x86_64-msi"]["url"];
  replayed.signature = manifest["platforms"]["windows-x86_64-msi"]["signature"];
  // The signature itself still matches, so without the version in the signed comment this older
  // package would pass as 1.5.0.
  auto r = up->download(replayed, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the package was signed for version 1.4.0, not for the offered 1.5.0");
}
