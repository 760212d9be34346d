// The five web page commands through the back end, as the page calls them, with the desktop's
// default handler for https addresses being a recording program registered in this process's own
// XDG folders: each command hands exactly its address to the handler (the fragment kept), also
// while a client operation holds the client-operation lock, and a build without a download link
// answers "not configured" without starting the handler. On a desktop whose handler table has no
// https application the address goes where xdg-open would send it (the BROWSER commands, then
// xdg-open on PATH), recorded by programs of the test's own; where neither is there, each command
// answers its own text, naming what is missing.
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
#include <tuple>
#include <utility>
#include <vector>

#include "desktop/runtime/commands/web_opener.hpp"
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

// How BROWSER is read: entries split at colons and their words at blanks, "%s" (printf with the
// address as its one argument) or the address appended as the last word of its own.
TEST(BrowserCommands, EachEntryIsOneCommandWithTheAddressAsOneWord) {
  const std::string a =
      "https://site.velmoran-test.invalid/guide/troubleshooting/#unsupported-client";
  using Commands = std::vector<std::vector<std::string>>;
  const std::pair<const char*, Commands> cases[] = {
      {"", {}},
      {":: :\t", {}},
      {"firefox", {{"firefox", a}}},
      {"/opt/browser/run --new-tab", {{"/opt/browser/run", "--new-tab", a}}},
      {"browser  --url=%s\t--flag", {{"browser", "--url=" + a, "--flag"}}},
      {"browser %s %s", {{"browser", a}}},
      {"browser --x=%s%% --y=%s", {{"browser", "--x=" + a + "%", "--y="}}},
      {"browser %%s", {{"browser", "%s"}}},
      {"first:second %s::third --x", {{"first", a}, {"second", a}, {"third", "--x", a}}},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(browser_commands(value, a), expected) << "BROWSER=" << value;
  }
}

// One desktop whose handler table has no application for https (empty XDG folders), in a process
// of its own: the handler lookup keeps the folders it first saw, so each row runs again in a new
// process of the test program. PATH and BROWSER are the row's; the programs in its "bin" folder
// record each start as one line: their name, then each argument in brackets.
struct DesktopWithoutHandler {
  const char* name;
  std::optional<std::string> browser;  // "BIN" stands for the row's bin folder; none: unset
  std::vector<std::string> programs;   // recording programs in the bin folder, by name
  // The line each command's start records ("ADDRESS" stands for the address), or none where the
  // command fails with its prefix followed by `failure` ("(" and the opener's text come between).
  std::optional<std::string> record;
  std::string failure;
  bool starts_and_fails = false;  // a failing row whose programs start (and record) nonetheless
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The row's folders and variables; `root` is removed at the end of the process.
fs::path set_up_desktop_without_handler(const DesktopWithoutHandler& row) {
  char pattern[] = "/tmp/runtime-web-none-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::_Exit(2);
  const fs::path root = pattern;
  for (const char* sub : {"data", "config", "system-data", "system-config", "runtime", "bin"}) {
    fs::create_directories(root / sub);
  }
  for (const std::string& entry : row.programs) {
    // No other program is needed: PATH holds only the bin folder. "name!N": the program exits
    // with status N after recording its start.
    const std::size_t bang = entry.find('!');
    const std::string program = entry.substr(0, bang);
    const std::string status = bang == std::string::npos ? "0" : entry.substr(bang + 1);
    const fs::path script = root / "bin" / program;
    std::ofstream(script) << "#!/bin/sh\nline=\"${0##*/}\"\nfor a in \"$@\"; do "
                          << "line=\"$line [$a]\"; done\nprintf '%s\\n' \"$line\" >> '"
                          << (root / "started.txt").string() << "'\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
  ::setenv("PATH", (root / "bin").c_str(), 1);
  if (row.browser) {
    ::setenv("BROWSER", replaced(*row.browser, "BIN", (root / "bin").string()).c_str(), 1);
  } else {
    ::unsetenv("BROWSER");
  }
  return root;
}

// Runs the row: each command in turn, each waiting (at most 20 s) for its start to be recorded.
// Ends the process with 0 when every command did as the row says, else 1 after naming each
// difference on standard error.
void open_each_page_without_a_handler(const DesktopWithoutHandler& row) {
  const fs::path root = set_up_desktop_without_handler(row);
  const fs::path started = root / "started.txt";
  RuntimeFixed fixed = offline_fixed(root / "runtime");
  fixed.site_base_url = kSiteBase;
  fixed.supported_client_download = url::parse(kDownload).value();
  LauncherRuntime rt(std::move(fixed));
  const std::string base = kSiteBase;
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"open_player_guide", "could not open the player guide: ", base + "/guide/"},
      {"open_unsupported_client_guide", "could not open the unsupported client guide: ",
       base + "/guide/troubleshooting/#unsupported-client"},
      {"open_create_account", "could not open the account page: ", base + "/account/register"},
      {"open_required_password_reset",
       "could not open the password reset page: ", base + "/account/required-password-reset"},
      {"open_supported_client_download",
       "could not open the supported client download: ", kDownload},
  };
  int failures = 0;
  std::vector<std::string> expected_lines;
  for (const auto& [command, prefix, address] : cases) {
    const shell::CommandReply reply = call(rt, command);
    if (row.record) {
      std::istringstream record(replaced(*row.record, "ADDRESS", address));
      for (std::string line; std::getline(record, line);) expected_lines.push_back(line);
      std::vector<std::string> lines;
      for (int i = 0; i < 400; ++i) {
        lines.clear();
        std::istringstream in(read_file(started));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.size() >= expected_lines.size()) break;
        std::this_thread::sleep_for(50ms);
      }
      if (!reply.ok || reply.body != "null" || lines != expected_lines) {
        std::fprintf(stderr, "%s answered %s: %s; recorded:\n%s\n", command,
                     reply.ok ? "ok" : "an error", reply.body.c_str(), read_file(started).c_str());
        ++failures;
      }
    } else {
      const std::string start =
          std::string(prefix) + "no application is set to open https addresses (";
      const std::string end = ")" + row.failure;
      if (reply.ok || !reply.body.starts_with(start) || !reply.body.ends_with(end) ||
          reply.body.size() <= start.size() + end.size()) {
        std::fprintf(stderr, "%s answered %s: %s\n", command, reply.ok ? "ok" : "an error",
                     reply.body.c_str());
        ++failures;
      }
    }
  }
  if (!row.record && !row.starts_and_fails && fs::exists(started)) {
    std::fprintf(stderr, "a program was started:\n%s\n", read_file(started).c_str());
    ++failures;
  }
  fs::remove_all(root);
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(WebCommandsWithoutHandlerDeathTest, EachCommandGoesWhereXdgOpenWouldOrNamesWhatIsMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DesktopWithoutHandler rows[] = {
      {"BROWSER only: its first command that starts, found on PATH, with the address for %s",
       "no-such-browser:/nonexistent/browser --x:recording-browser --new-tab %s",
       {"recording-browser"},
       "recording-browser [--new-tab] [ADDRESS]",
       ""},
      {"BROWSER only: a program by its path, the address appended",
       "BIN/recording-browser --new-window",
       {"recording-browser"},
       "recording-browser [--new-window] [ADDRESS]",
       ""},
      {"BROWSER before xdg-open",
       "recording-browser",
       {"recording-browser", "xdg-open"},
       "recording-browser [ADDRESS]",
       ""},
      {"xdg-open only", std::nullopt, {"xdg-open"}, "xdg-open [ADDRESS]", ""},
      {"xdg-open after a BROWSER that starts nothing",
       "no-such-browser",
       {"xdg-open"},
       "xdg-open [ADDRESS]",
       ""},
      {"neither",
       std::nullopt,
       {},
       std::nullopt,
       ", BROWSER is not set, and xdg-open is not on PATH"},
      {"a BROWSER that starts nothing and no xdg-open",
       "no-such-browser:/nonexistent/browser",
       {},
       std::nullopt,
       ", no command in BROWSER could open it, and xdg-open is not on PATH"},
      {"a BROWSER command that fails at once: the next one",
       "failing-browser:recording-browser",
       {"failing-browser!1", "recording-browser"},
       "failing-browser [ADDRESS]\nrecording-browser [ADDRESS]",
       ""},
      {"an xdg-open that finds nothing to open the address with",
       std::nullopt,
       {"xdg-open!3"},
       std::nullopt,
       ", BROWSER is not set, and xdg-open failed: exited with status 3",
       true},
      {"a BROWSER without a command and no xdg-open",
       " : ",
       {},
       std::nullopt,
       ", BROWSER names no command, and xdg-open is not on PATH"},
  };
  for (const DesktopWithoutHandler& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(open_each_page_without_a_handler(row), ::testing::ExitedWithCode(0), "");
  }
}

// Only web addresses go where xdg-open would send them: another scheme without an application
// answers the handler table's text, and nothing is started, whatever BROWSER and PATH hold.
void open_other_schemes_without_a_handler() {
  const DesktopWithoutHandler row{
      "", "recording-browser %s", {"recording-browser", "xdg-open"}, std::nullopt, ""};
  const fs::path root = set_up_desktop_without_handler(row);
  int failures = 0;
  for (const char* address : {"ftp://site.velmoran-test.invalid/guide/", "file:///etc/hostname",
                              "x-velmoran-test:open"}) {
    const auto opened = open_web_address(address);
    const std::string scheme = std::string(address).substr(0, std::string(address).find(':'));
    const std::string start = "no application is set to open " + scheme + " addresses (";
    if (opened || !opened.error().starts_with(start) || !opened.error().ends_with(")")) {
      std::fprintf(stderr, "%s: %s\n", address, opened ? "opened" : opened.error().c_str());
      ++failures;
    }
  }
  // A program that had been started would have written its line by now, or will still: a last
  // web address is opened through BROWSER, and its line is the only one recorded.
  const std::string web = std::string(kSiteBase) + "/guide/";
  if (!open_web_address(web)) ++failures;
  const fs::path started = root / "started.txt";
  for (int i = 0; i < 400 && read_file(started).find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  if (read_file(started) != "recording-browser [" + web + "]\n") {
    std::fprintf(stderr, "recorded:\n%s\n", read_file(started).c_str());
    ++failures;
  }
  fs::remove_all(root);
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(WebCommandsWithoutHandlerDeathTest, OnlyWebAddressesGoWhereXdgOpenWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_other_schemes_without_a_handler(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qelvo::runtime
