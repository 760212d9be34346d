// The five web page commands through the back end, as the page calls them, with the desktop's
// default handler for https addresses being a recording program registered in this process's own
// XDG folders: each command hands exactly its address to the handler (the fragment kept), also
// while a client operation holds the client-operation lock, and a build without a download link
// answers "not configured" without starting the handler. A desktop without any https handler
// gives each command's own text, naming the missing handler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/runtime/runtime_backend.hpp"
#include "desktop/runtime/state/snapshot.hpp"
#include "desktop/runtime/state/state.hpp"
#include "desktop/runtime/tests/offline_fixed.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kSiteBase[] = "https://site.velmoran-test.invalid";
const char kDownload[] = "https://files.velmoran-test.invalid/client/r208022#part-1";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs `command` through the back end as the page would; the reply.
shell::CommandReply call(LauncherRuntime& rt, const std::string& command) {
  RuntimeBackend backend(rt);
  std::promise<shell::CommandReply> reply;
  auto answered = reply.get_future();
  backend.invoke(command, SecretString(std::string_view("{}")),
                 [&reply](shell::CommandReply r) { reply.set_value(std::move(r)); });
  EXPECT_EQ(answered.wait_for(60s), std::future_status::ready) << command;
  EXPECT_TRUE(backend.wait_idle(60s));
  return answered.get();
}

// This process's XDG folders, made once before the first use of the desktop's handler lookup
// (which keeps the folders it first saw): the only https handler is a script that appends each
// address it is given, as one line, to the record file.
struct RecordingDesktop {
  qelvo::testing::TempDir scratch;
  fs::path root;
  fs::path record;

  RecordingDesktop() {
    root = scratch.path();
    record = root / "opened.txt";
    const fs::path applications = root / "data" / "applications";
    fs::create_directories(applications);
    fs::create_directories(root / "config");
    fs::create_directories(root / "system-data");
    fs::create_directories(root / "system-config");
    const fs::path handler = root / "record-address";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(applications / "qelvo-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << handler.string()
        << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=qelvo-test-recorder.desktop\n";
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
  }

  // The recorded addresses, one a line.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits (at most 20 s) until `count` addresses are recorded; answers what is recorded.
  std::vector<std::string> wait_for(std::size_t count) const {
    for (int i = 0; i < 400 && opened().size() < count; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return opened();
  }
};

const RecordingDesktop& desktop() {
  static const RecordingDesktop d;
  return d;
}

class WebCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)desktop();
    fs::remove(desktop().record);
    dir_ = desktop().root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  // A runtime over the test folder with the site base and, when given, a download link.
  std::unique_ptr<LauncherRuntime> runtime(std::optional<std::string> download) {
    // The API address (127.0.0.1) differs from the site's: the pages do not follow it.
    RuntimeFixed fixed = offline_fixed(dir_);
    fixed.site_base_url = kSiteBase;
    if (download) fixed.supported_client_download = url::parse(*download).value();
    return std::make_unique<LauncherRuntime>(std::move(fixed));
  }

  fs::path dir_;
};

TEST_F(WebCommandsTest,
       EachCommandHandsItsExactAddressToTheDefaultHandlerWhileAClientOperationRuns) {
  auto rt = runtime(kDownload);
  // A client operation (an update, Play, a sign-in) holds the lock meanwhile.
  auto operation = rt->client_operation_lock.try_acquire();
  ASSERT_TRUE(operation);
  struct Case {
    const char* command;
    std::string address;
  };
  const std::string base = kSiteBase;
  const Case cases[] = {
      {"open_player_guide", base + "/guide/"},
      {"open_unsupported_client_guide", base + "/guide/troubleshooting/#unsupported-client"},
      {"open_create_account", base + "/account/register"},
      {"open_required_password_reset", base + "/account/required-password-reset"},
      {"open_supported_client_download", kDownload},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const shell::CommandReply reply = call(*rt, c.command);
    EXPECT_TRUE(reply.ok) << c.command << ": " << reply.body;
    EXPECT_EQ(reply.body, "null") << c.command;
    expected.push_back(c.address);
    // One address at a time, so the record's order is the commands' order.
    EXPECT_EQ(desktop().wait_for(expected.size()), expected) << c.command;
  }
  // Nothing else changed: the state is the initial one and the lock is still this operation's.
  EXPECT_EQ(rt->snapshot(), snapshot_of(initial_runtime_state()));
  EXPECT_FALSE(rt->client_operation_lock.try_acquire());
}

TEST_F(WebCommandsTest, ABuildWithoutADownloadLinkAnswersNotConfiguredAndOpensNothing) {
  auto rt = runtime(std::nullopt);
  const shell::CommandReply reply = call(*rt, "open_supported_client_download");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.body, "the supported client download is not configured");
  // A site page still opens, and it is the only address the handler was given.
  EXPECT_TRUE(call(*rt, "open_create_account").ok);
  EXPECT_EQ(desktop().wait_for(1),
            std::vector<std::string>{std::string(kSiteBase) + "/account/register"});
}

}  // namespace
}  // namespace qelvo::runtime

namespace qelvo::runtime {
namespace {

// The desktop's handler lookup keeps the folders it first saw, so a desktop without any https
// handler is set up in a process of its own: the test runs its body again in a new process,
// whose XDG folders are empty. There every command answers its own text, naming what is missing
// before the opener's own words.
void open_each_page_without_a_handler() {
  char pattern[] = "/tmp/runtime-web-none-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::_Exit(2);
  const fs::path root = pattern;
  for (const char* sub : {"data", "config", "system-data", "system-config", "runtime"}) {
    fs::create_directories(root / sub);
  }
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
  RuntimeFixed fixed = offline_fixed(root / "runtime");
  fixed.site_base_url = kSiteBase;
  fixed.supported_client_download = url::parse(kDownload).value();
  LauncherRuntime rt(std::move(fixed));
  const std::pair<const char*, const char*> cases[] = {
      {"open_player_guide", "could not open the player guide: "},
      {"open_unsupported_client_guide", "could not open the unsupported client guide: "},
      {"open_create_account", "could not open the account page: "},
      {"open_required_password_reset", "could not open the password reset page: "},
      {"open_supported_client_download", "could not open the supported client download: "},
  };
  int failures = 0;
  for (const auto& [command, prefix] : cases) {
    const shell::CommandReply reply = call(rt, command);
    const std::string expected =
        std::string(prefix) + "no application is set to open https addresses (";
    if (reply.ok || !reply.body.starts_with(expected) || !reply.body.ends_with(")") ||
        reply.body.size() <= expected.size() + 1) {
      std::fprintf(stderr, "%s answered %s: %s\n", command, reply.ok ? "ok" : "an error",
                   reply.body.c_str());
      ++failures;
    }
  }
  fs::remove_all(root);
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(WebCommandsWithoutHandlerDeathTest, EachCommandAnswersItsTextNamingTheMissingHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_each_page_without_a_handler(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qelvo::runtime
