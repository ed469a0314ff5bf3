// Release manifest, semantic versions, request variables, installer kind and command lines.
#include <gtest/gtest.h>

#include "shell/services/updater/endpoint.hpp"
#include "shell/services/updater/installer_kind.hpp"
#include "shell/services/updater/package.hpp"
#include "shell/services/updater/release_comment.hpp"
#include "shell/services/updater/release_manifest.hpp"
#include "shell/services/updater/semver.hpp"
#include "tarvex/settings.hpp"

using namespace tarvex::shell::updater;
using nlohmann::json;

TEST(SemVer, OrdersBySemverPrecedence) {
  // Each version is lower than the next (the semver 2.0 example chain and more).
  const char* chain[] = {"0.9.9",         "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",  "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.1",
                         "1.4.0",         "1.10.0",           "2.0.0"};
  // Neighbours are compared in both directions, so a wrong sign or a 0 fails. Some pairs would
  // come out the other way round as plain text: 1.0.0-beta.2 comes before 1.0.0-beta.11, and 1.4.0
  // before 1.10.0, because numeric parts compare as numbers.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = SemVer::parse(chain[i]), b = SemVer::parse(chain[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << chain[i] << " " << chain[i + 1];
    EXPECT_LT(compare(a.value(), b.value()), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(compare(b.value(), a.value()), 0);
  }
  // Build metadata has no part in precedence, so the two compare as equal although their texts
  // differ.
  EXPECT_EQ(compare(SemVer::parse("1.0.0+build.5").value(), SemVer::parse("1.0.0").value()), 0);
  // Refused here are missing parts, leading zeros (01.0.0, and the numeric identifier in
  // 1.0.0-01), empty identifiers (1.0.0-, 1.0.0+, 1.0.0-a..b) and a leading v.
  for (const char* bad : {"", "1", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0", "1.0.0-a..b", "a.b.c"})
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
}

// A manifest gives its version as `version` or `name`, and its package either at the top level or
// per platform. Failures are compared by their whole text, so a reworded message has to be changed
// here as well.
TEST(ReleaseManifest, ReadsExactlyTheDeclaredForms) {
  struct Case {
    const char* name;
    json manifest;
    std::string error;  // empty: valid
  };
  // Parsing does not verify signatures: PlatformKeysTriedInOrder passes `s1` and `s2` through the
  // same parser.
  const std::string sig = "c2ln";
  std::vector<Case> cases = {
      {"name in place of version", {{"name", "1.4.0"}, {"url", "https://h/p.zip"}, {"signature", sig}}, ""},
      {"platforms", {{"version", "1.4.0"}, {"platforms", {{"linux-x86_64", {{"url", "u"}, {"signature", sig}}}}}}, ""},
      {"unknown keys ignored", {{"version", "1.4.0"}, {"url", "u"}, {"signature", sig}, {"extra", {1, 2}}}, ""},
      {"notes and date", {{"version", "1.4.0"}, {"notes", "n"}, {"pub_date", "2024-02-29T23:59:60.123+05:30"},
                          {"url", "u"}, {"signature", sig}}, ""},
      {"no url", {{"version", "1.4.0"}, {"signature", sig}}, "the `url` field was not set on the updater response"},
      {"no signature", {{"version", "1.4.0"}, {"url", "u"}},
       "the `signature` field was not set on the updater response"},
      {"bad date", {{"version", "1.4.0"}, {"pub_date", "yesterday"}, {"url", "u"}, {"signature", sig}},
       "invalid value for `pub_date`: \"yesterday\" is not an RFC 3339 date-time"},
      {"no version", {{"url", "u"}, {"signature", sig}}, "missing field `version`"},
      {"version not a string", {{"version", 5}, {"url", "u"}, {"signature", sig}},
       "invalid type: integer `5`, expected a semver version string"},
      {"not an object", json::array({1}), "invalid type: sequence, expected struct RemoteRelease"},
      {"platform without url", {{"version", "1.4.0"}, {"platforms", {{"linux-x86_64", {{"signature", sig}}}}}},
       "missing field `url` for platform `linux-x86_64`"},
  };
  for (const auto& c : cases) {
    auto r = parse_release_manifest(c.manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
    } else {
      // ASSERT rather than EXPECT, so that error() is not read from a result that succeeded.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
  // Relies on the first case being the one with `name` in place of `version`: the name has to
  // arrive in version_text.
  auto named = parse_release_manifest(cases[0].manifest);
  EXPECT_EQ(named.value().version_text, "1.4.0");
  EXPECT_EQ(named.value().package.url, "https://h/p.zip");
}

TEST(ReleaseManifest, Rfc3339) {
  // Lower-case `t` and `z`, a fraction of a second and a negative offset are all accepted. 29
  // February is checked against the year: 2000 is divisible by 400 and has one, 2023 has none.
  for (const char* ok : {"2024-05-01T10:00:00Z", "2024-05-01t10:00:00z", "2024-05-01T10:00:00.5-07:00",
                         "2000-02-29T00:00:00Z"})
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  // An offset needs its colon, a dot needs digits after it, the hour ends at 23, and text after
  // the zone spoils the whole value.
  for (const char* bad : {"2024-05-01", "2024-05-01 10:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00+0100",
                          "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zjunk"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

TEST(ReleaseManifest, PlatformKeysTriedInOrder) {
  json both = {{"version", "1.4.0"},
               {"platforms",
                {{"linux-x86_64", {{"url", "plain"}, {"signature", "s1"}}},
                 {"linux-x86_64-msi", {{"url", "msi"}, {"signature", "s2"}}}}}};
  auto m = parse_release_manifest(both).value();
  // The key with the installer kind comes first and the plain one is the fallback. An `msi` copy
  // therefore gets the `msi` address, an `nsis` copy finds no key of its own here and gets
  // `plain`, and an empty kind yields the plain key.
  auto keys = platform_keys("linux", "x86_64", "msi");
  EXPECT_EQ(keys, (std::vector<std::string>{"linux-x86_64-msi", "linux-x86_64"}));
  EXPECT_EQ(pick_package(m, keys).value().second.url, "msi");
  EXPECT_EQ(pick_package(m, platform_keys("linux", "x86_64", "nsis")).value().second.url, "plain");
  EXPECT_EQ(pick_package(m, platform_keys("linux", "x86_64", "")).value().first, "linux-x86_64");
  // With no match the error names what was looked for, so a wrong manifest can be told from a
  // wrong key.
  auto missing = pick_package(m, platform_keys("windows", "x86_64", "msi"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("windows-x86_64-msi"), std::string::npos);
}

TEST(Endpoint, HttpsOnlyAndVariablesInOrder) {
  EXPECT_TRUE(require_https("https://h/x").ok());
  EXPECT_TRUE(require_https("HTTPS://h/x").ok());
  // The scheme's case does not matter, but its two slashes do: `https:/h` is refused like the
  // empty address.
  for (const char* bad : {"http://h/x", "ftp://h", "", "https:/h"}) {
    auto st = require_https(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
  }
  // The version holds a plus sign and a space to show the escaping: `1.0.0-rc.1+b 2` goes into the
  // address as `1.0.0-rc.1%2Bb%202`.
  RequestVariables v{"1.0.0-rc.1+b 2", "linux", "x86_64", "msi"};
  EXPECT_EQ(substitute_variables("https://h/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", v),
            "https://h/linux/x86_64/1.0.0-rc.1%2Bb%202?k=msi");
  // Placeholders whose braces are already percent-encoded are replaced too, with the same result
  // as the plain spelling.
  EXPECT_EQ(substitute_variables("https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
                                 "%7B%7Bbundle_type%7D%7D",
                                 v),
            "https://h/linux-x86_64/1.0.0-rc.1%2Bb%202/msi");
  EXPECT_EQ(substitute_variables("https://h/latest.json", v), "https://h/latest.json");
}

TEST(InstallerKind, ReadBackFromTheProgramFile) {
  // The expected kind follows the marker constant compiled into this program: `NSS` must read back
  // as `nsis`, otherwise `msi` is expected.
  std::string expected = std::string(tarvex::settings::kInstallerMarkerKind) == "NSS" ? "nsis" : "msi";
  EXPECT_EQ(running_installer_kind().value_or("none"), expected);
  // A file without a marker and a file that does not exist both give an empty optional.
  EXPECT_FALSE(installer_kind_of_file("/bin/sh").has_value());
  EXPECT_FALSE(installer_kind_of_file("/nonexistent").has_value());
}

TEST(InstallerCommandLine, EveryModeForBothKinds) {
  WrittenInstaller msi{"/t", "/t/app.msi", InstallerType::Msi};
  WrittenInstaller nsis{"/t", "/t/setup.exe", InstallerType::Nsis};
  std::vector<std::string> args = {"--flag", "two words"};
  struct Case {
    std::string mode;
    bool relaunch;
    std::vector<std::string> msi, nsis;
  };
  // The mode picks the switch: /passive, /quiet or /qb+ for msiexec, and /P, /S or none for the
  // setup, where /R goes with the first two modes only. Without relaunch the AUTOLAUNCHAPP,
  // LAUNCHAPPARGS, /R and /ARGS items all drop out.
  std::vector<Case> cases = {
      {"passive", true,
       {"/root/System32/msiexec.exe", "/i", "/t/app.msi", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
        "LAUNCHAPPARGS=\"--flag \"\"two words\"\"\""},
       {"/t/setup.exe", "/P", "/UPDATE", "/R", "/ARGS", "--flag%20%22two%20words%22"}},
      {"quiet", true,
       {"/root/System32/msiexec.exe", "/i", "/t/app.msi", "/quiet", "/promptrestart", "AUTOLAUNCHAPP=True",
        "LAUNCHAPPARGS=\"--flag \"\"two words\"\"\""},
       {"/t/setup.exe", "/S", "/UPDATE", "/R", "/ARGS", "--flag%20%22two%20words%22"}},
      {"basicUi", true,
       {"/root/System32/msiexec.exe", "/i", "/t/app.msi", "/qb+", "/promptrestart", "AUTOLAUNCHAPP=True",
        "LAUNCHAPPARGS=\"--flag \"\"two words\"\"\""},
       {"/t/setup.exe", "/UPDATE", "/ARGS", "--flag%20%22two%20words%22"}},
      {"passive", false,
       {"/root/System32/msiexec.exe", "/i", "/t/app.msi", "/passive", "/promptrestart"},
       {"/t/setup.exe", "/P", "/UPDATE"}},
  };
  for (const auto& c : cases) {
    InstallerOptions o{c.mode, {}, c.relaunch};
    EXPECT_EQ(installer_command_line(msi, o, args, std::string("/root")), c.msi) << c.mode;
    EXPECT_EQ(installer_command_line(nsis, o, args, std::string("/root")), c.nsis) << c.mode;
  }
  InstallerOptions o;
  // Without a system root the program is the bare name instead of a full path.
  EXPECT_EQ(installer_command_line(msi, o, {}, std::nullopt).front(), "msiexec.exe");
  o.installer_args = {"/L*v", "log.txt"};
  auto with_args = installer_command_line(msi, o, {}, std::nullopt);
  // Five items come first: the program, /i, the package path, the mode switch and /promptrestart.
  // The extra arguments are therefore at indexes 5 and 6, in the order given.
  EXPECT_EQ(std::vector<std::string>(with_args.begin() + 5, with_args.begin() + 7), o.installer_args);
}

// NSIS reads /S, /NCRC and /D= anywhere on its command line: the program's arguments reach the
// setup as one token with none of the characters that could begin or end such a switch.
TEST(InstallerCommandLine, NsisCannotReadTheProgramsArgumentsAsItsOwn) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
  };
  // The arguments are quoted by the Windows rules, joined with spaces and then percent-escaped.
  // `two words` and `50%` first become `"two words" 50%` and then `%22two%20words%22%2050%25`. The
  // percent sign is escaped as well, so that decoding the token gives back the same text.
  std::vector<Case> cases = {
      {{}, ""},
      {{"--flag"}, "--flag"},
      {{"/D=C:\\x"}, "%2FD=C:\\x"},
      {{"a", "/S", "/NCRC"}, "a%20%2FS%20%2FNCRC"},
      {{"two words", "50%"}, "%22two%20words%22%2050%25"},
      {{"q\"uote", "tab\tand\nline"}, "%22q\\%22uote%22%20%22tab%09and%0Aline%22"},
      {{"ünï"}, "ünï"},
  };
  WrittenInstaller nsis{"/t", "/t/setup.exe", InstallerType::Nsis};
  for (const auto& c : cases) {
    EXPECT_EQ(nsis_program_args(c.args), c.token);
    // This examines the expected token, which the line before has compared with the real one.
    EXPECT_EQ(c.token.find_first_of(" \t\"/"), std::string::npos) << c.token;
    auto argv = installer_command_line(nsis, InstallerOptions{}, c.args, std::nullopt);
    std::vector<std::string> expected = {"/t/setup.exe", "/P", "/UPDATE", "/R", "/ARGS"};
    // Without arguments /ARGS is still there but ends the line; no empty item follows it.
    if (!c.token.empty()) expected.push_back(c.token);
    EXPECT_EQ(argv, expected);
  }
}

TEST(InstallerCommandLine, ProgramArgumentsCannotAddAnother) {
  // Read back with the Windows command-line rules, each argument stays exactly one.
  struct Case {
    std::string arg, quoted;
  };
  // Quotation marks are added for an empty argument and for one with a space or a quotation mark.
  // A backslash is doubled where a quotation mark follows: `end\` stays as it is, while `sp ace\`
  // would otherwise escape its own closing mark.
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"end\\", "end\\"},
      {"sp ace\\", "\"sp ace\\\\\""},
      {"x\" /quiet \"y", "\"x\\\" /quiet \\\"y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.arg), c.quoted) << c.arg;
  WrittenInstaller msi{"/t", "/t/a.msi", InstallerType::Msi};
  // The argument is quoted twice. The Windows rules turn each of its marks into `\"` and add an
  // outer pair; the property value then doubles all of these marks and gets a pair of its own.
  auto argv = installer_command_line(msi, InstallerOptions{}, {"\" INSTALLDIR=C:\\evil \""}, std::nullopt);
  // One item, every quotation mark inside the value doubled.
  EXPECT_EQ(argv.back(), "LAUNCHAPPARGS=\"\"\"\\\"\" INSTALLDIR=C:\\evil \\\"\"\"\"\"");
  // Five leading items, AUTOLAUNCHAPP and LAUNCHAPPARGS make seven; an INSTALLDIR that broke out
  // of the value would add to them.
  EXPECT_EQ(argv.size(), 7u);
}

TEST(ReleaseComment, OnlyTheReleaseCommandsFormIsAcceptedAndTheAddressGivesTheFile) {
  using tarvex::shell::updater::check_release_comment;
  struct Case {
    const char* comment;
    const char* version;
    const char* url;
    bool accepted;
  };
  // The version must match as text, so `1.1.0+build.2` is refused for `1.1.0` although the two
  // have equal precedence. The file is compared with the last part of the address's path, decoded
  // and without query or fragment: `a%5Fb.zip#x` gives `a_b.zip`, and `b.zip?a.zip` gives `b.zip`.
  const Case cases[] = {
      {"tarvex-release version:1.1.0 file:a.zip", "1.1.0", "https://h/d/a.zip", true},
      {"tarvex-release version:1.1.0 file:a b.zip", "1.1.0", "https://h/d/a%20b.zip", false},  // not the form
      {"tarvex-release version:1.1.0 file:a_b.zip", "1.1.0", "https://h/d/a%5Fb.zip#x", true},
      {"tarvex-release version:1.1.0 file:a.zip", "1.1.0", "https://h/d/b.zip?a.zip", false},
      {"tarvex-release version:1.1.0 file:a.zip", "1.1.1", "https://h/d/a.zip", false},
      {"tarvex-release version:1.1.0 file:a.zip", "1.1.0+build.2", "https://h/d/a.zip", false},
      {"tarvex-release version:banana file:a.zip", "1.1.0", "https://h/d/a.zip", false},
      {"tarvex-release version: file:a.zip", "1.1.0", "https://h/d/b.zip", false},  // not the form
      {"Tarvex-release version:1.0.0 file:b.zip", "1.1.0", "https://h/d/a.zip", false},
      {"timestamp:1\tfile:b.zip\tversion:1.0.0", "1.1.0", "https://h/d/a.zip", false},
      {"", "1.1.0", "https://h/d/a.zip", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(check_release_comment(c.comment, c.version, c.url)), c.accepted) << c.comment
                                                                                                 << " / " << c.url;
}
