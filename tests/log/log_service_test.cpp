// The log service inside a shell built on the headless backend, with the program's settings.
#include "shell/services/log/log_service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "app/log_settings.hpp"
#include "log/log_test_util.hpp"
#include "shell/backend/headless/headless.hpp"
#include "shell/builder.hpp"
#include "support/temp_env.hpp"

namespace tarvex {
namespace {

using logtest::read_all;
using logtest::write_all;
namespace fs = std::filesystem;

shell::AppConfig program_config() {
  shell::AppConfig c;
  c.product_name = "Tarvex Didoza";
  c.identifier = "com.tarvexcompany.vision";
  c.version = "1.0.0";
  return c;
}

// A service registered after the log service; it sees what the log service left behind.
class ProbeService : public shell::Service {
 public:
  explicit ProbeService(fs::path file) : file_(std::move(file)) {}
  std::string_view name() const override { return "probe"; }
  shell::Status start(const shell::AppHandle&) override {
    std::error_code ec;
    size_at_start = fs::file_size(file_, ec);
    shell::log_info("probe", "probe started");
    return shell::ok_status();
  }
  std::uintmax_t size_at_start = 12345;

 private:
  fs::path file_;
};

shell::Result<shell::Shell> build(std::vector<std::shared_ptr<shell::Service>> services) {
  shell::Builder builder;
  for (auto& s : services) builder.service(s);
  return builder.build(program_config(), std::make_unique<shell::headless::HeadlessBackend>());
}

TEST(LogSettings, ProgramSettings) {
  const auto s = app::log_settings();
  EXPECT_EQ(s.threshold, shell::Level::Info);
  EXPECT_TRUE(s.to_stdout);
  EXPECT_FALSE(s.folder.has_value());
  EXPECT_FALSE(s.file_name.has_value());
  EXPECT_EQ(s.max_file_size, 40000u);
  EXPECT_STREQ(app::kLogTarget, "tarvex_vision_desktop_lib");
}

// The file lies in <local data>/<identifier>/logs, is named after the product, is emptied
// when full before the next service starts, and takes the lines of later services too.
TEST(LogServiceStart, FileUnderLocalDataAndLaterServicesLogged) {
  testkit::TempEnv env;
  const auto file = env.data() / "com.tarvexcompany.vision" / "logs" / "Tarvex Didoza.log";
  fs::create_directories(file.parent_path());
  write_all(file, std::string(40000, 'x'));

  const auto out = env.root() / "stdout.txt";
  auto probe = std::make_shared<ProbeService>(file);
  {
    logtest::Redirect redirect(STDOUT_FILENO, out);
    auto shell = build({std::make_shared<shell::LogService>(app::log_settings()), probe});
    ASSERT_TRUE(shell.ok()) << shell.error().message;
    shell::log_info(app::kLogTarget, "up to date");
    shell::log_debug(app::kLogTarget, "not shown");
  }
  // Emptied: only the shell's line about the log service itself stands before the next service.
  const std::string first_line = "[shell][INFO] service log started\n";
  EXPECT_EQ(probe->size_at_start, 22 + first_line.size());

  const std::regex shape(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[shell\]\[INFO\] service log started
\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[probe\]\[INFO\] probe started
\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[shell\]\[INFO\] service probe started
\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[tarvex_vision_desktop_lib\]\[INFO\] up to date
)");
  const auto text = read_all(file);
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_EQ(read_all(out), text);
}

TEST(LogServiceStart, FolderThatCannotBeCreatedFailsTheBuild) {
  testkit::TempEnv env;
  fs::remove(env.data());
  write_all(env.data(), "a file where the folder should be");

  auto probe = std::make_shared<ProbeService>(env.root() / "none");
  auto shell = build({std::make_shared<shell::LogService>(app::log_settings()), probe});
  ASSERT_FALSE(shell.ok());
  const auto& message = shell.error().message;
  EXPECT_NE(message.find("log"), std::string::npos) << message;
  EXPECT_NE(message.find((env.data() / "com.tarvexcompany.vision" / "logs").string() +
                         "\" cannot be created"),
            std::string::npos)
      << message;
  EXPECT_EQ(probe->size_at_start, 12345u);  // never started
}

}  // namespace
}  // namespace tarvex
