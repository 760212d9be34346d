// The launcher's start-up and commands as separate processes: the headless driver and the launcher
// program, each on a data folder of its own (XDG_DATA_HOME in a temporary folder).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "scratch_folder.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kInitialSnapshot[] =
    R"({"phase":{"kind":"signedOut"},"authentication":{"kind":"signedOut"},)"
    R"("service":{"kind":"unknown"},"clientDisposition":{"kind":"noClientSelected"},)"
    R"("activity":null,"contentContract":null,"clientAction":null,"username":null,)"
    R"("contentVersion":null,"progress":null,"clientSelected":false,)"
    R"("gameRootConfigured":false,"platformReady":true,"launchNumber":0})";
constexpr char kDefaultSettings[] =
    R"({"clientRoot":null,"protonPath":null,"locale":"en_us","skipIntro":true,)"
    R"("hideSplash":false,"windowDecorations":true,"supportedClientDownloadAvailable":false,)"
    R"("isLinux":false})";

// An answer that holds a settings record, without the number of the record's view that ends the
// record (it counts the views the process has made, in the order its commands, which run at the
// same time, make them); empty when the record does not end with such a number.
std::string without_settings_number(const std::string& answer) {
  static const std::regex numbered(R"re((.*),"sequence":[1-9][0-9]*\}(\}?))re");
  std::smatch parts;
  if (!std::regex_match(answer, parts, numbered)) return {};
  return parts[1].str() + "}" + parts[2].str();
}

bool have_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short root: the keyring's control socket lies below it, and socket paths are short.
    root_ = make_scratch_folder("lp");
    fs::create_directories(root_ / "home");
    data_home_ = root_ / "data";
  }
  void TearDown() override { remove_scratch_folder(root_); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", data_home_.string()},
            {"XDG_RUNTIME_DIR", (root_ / "no-runtime-dir").string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  }
  fs::path app_dir() const { return data_home_ / "com.velmorancorvane.launcher"; }

  // The driver inside a private session bus with an unlocked keyring; `retained` is stored there as
  // the retained session first when given.
  ChildResult run_driver_with_keyring(const std::string& input, const std::string& retained = "") {
    if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon") ||
        (!retained.empty() && !have_program("secret-tool"))) {
      return ChildResult{-2, {}, {}};
    }
    std::string script =
        "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ";
    if (!retained.empty()) {
      std::ofstream(root_ / "retained.json") << retained;
      script +=
          "secret-tool store --label=session xdg:schema "
          "com.velmorancorvane.launcher.RetainedSession service "
          "com.velmorancorvane.launcher user retained-launcher-session < \"" +
          (root_ / "retained.json").string() + "\"; ";
    }
    script += "exec \"$0\"";
    return run_child({"/usr/bin/env", "dbus-run-session", "--", "sh", "-c", script, QELVO_DRIVER},
                     env(), input);
  }

  // Answer lines by id, event lines in order.
  static std::map<int, std::string> answers(const std::string& out) {
    std::map<int, std::string> by_id;
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("{\"id\":")) continue;
      const int id = std::stoi(line.substr(6));
      by_id[id] = line;
    }
    return by_id;
  }

  fs::path root_;
  fs::path data_home_;
};

TEST_F(LauncherProcessTest, DriverAnswersTheReadingCommandsAndTheDispatcherTexts) {
  const std::string input =
      "get_state\n"
      "get_settings {}\n"
      "Get_State {}\n"
      "get_status {}\n"
      "login {\"username\":\"ann\"}\n"
      "login {\"username\":\"ann\",\"password\":7}\n"
      "set_window_decorations {}\n"
      "detect_proton\n"
      "set_proton {\"protonPath\":\"/opt/proton\"}\n";
  ChildResult r = run_child({QELVO_DRIVER}, env(), input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto a = answers(r.out);
  EXPECT_EQ(a[1], std::string(R"({"id":1,"ok":)") + kInitialSnapshot + "}");
  EXPECT_EQ(without_settings_number(a[2]), std::string(R"({"id":2,"ok":)") + kDefaultSettings + "}")
      << a[2];
  EXPECT_EQ(a[3], R"({"id":3,"err":"Command Get_State not found"})");
  EXPECT_EQ(a[4], R"({"id":4,"err":"Command get_status not found"})");
  EXPECT_EQ(a[5], R"({"id":5,"err":"command login missing required key password"})");
  EXPECT_EQ(
      a[6],
      R"({"id":6,"err":"invalid args `password` for command `login`: invalid type: number, expected a string"})");
  EXPECT_EQ(a[7],
            R"({"id":7,"err":"command set_window_decorations missing required key enabled"})");
  EXPECT_EQ(a[8], R"({"id":8,"ok":[]})");
  EXPECT_EQ(a[9], R"({"id":9,"err":"Proton selection is available only on Linux"})");
  // Nothing was written: no settings file, and the state is unchanged.
  EXPECT_FALSE(fs::exists(app_dir() / "settings.json"));
  ChildResult again = run_child({QELVO_DRIVER}, env(), "get_state\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(answers(again.out)[1], std::string(R"({"id":1,"ok":)") + kInitialSnapshot + "}");
}

TEST_F(LauncherProcessTest, InitializeWithoutRetainedSessionAnswersTheSignedOutSnapshot) {
  ChildResult r = run_driver_with_keyring("get_settings\ninitialize\n");
  if (r.exit_code == -2) GTEST_SKIP() << "no session bus or keyring daemon";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto a = answers(r.out);
  EXPECT_EQ(a[2], std::string(R"({"id":2,"ok":)") + kInitialSnapshot + "}");
  EXPECT_EQ(r.out.find("\"event\""), std::string::npos);  // nothing emitted
}

TEST_F(LauncherProcessTest, InitializeWithRetainedSessionEmitsTheSessionCheck) {
  ChildResult r =
      run_driver_with_keyring("initialize\n", R"({"username":"ann","refreshToken":"rt-1"})");
  if (r.exit_code == -2) GTEST_SKIP() << "no session bus, keyring daemon or secret-tool";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto event =
      r.out.find(R"({"event":"state-changed","payload":{"phase":{"kind":"checking"},)"
                 R"("authentication":{"kind":"signedIn"},"service":{"kind":"checking"},)");
  const auto answer = r.out.find(R"({"id":1,)");
  ASSERT_NE(event, std::string::npos) << r.out;
  ASSERT_NE(answer, std::string::npos) << r.out;
  EXPECT_LT(event, answer);
  EXPECT_NE(r.out.find(R"("username":"ann")", event), std::string::npos);
}

TEST_F(LauncherProcessTest, SecondInstanceOnTheSameDataFolderExitsWithCode2) {
  Child first({QELVO_DRIVER}, env());
  first.write_stdin("get_state\n");
  ASSERT_TRUE(first.read_line(30s)) << "the first driver did not start";

  ChildResult second = run_child({QELVO_DRIVER}, env(), "get_state\n");
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, "Velmoran Corvane Launcher is already running\n");
  EXPECT_EQ(second.out, "");

  if (fs::exists(QELVO_LAUNCHER)) {
    ChildResult launcher = run_child({QELVO_LAUNCHER}, env(), "");
    EXPECT_EQ(launcher.exit_code, 2);
    EXPECT_EQ(launcher.err, "Velmoran Corvane Launcher is already running\n");
  }
  // The first one is unaffected.
  first.write_stdin("get_settings\n");
  ChildResult done = first.finish(30s);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.out.find(R"({"id":2,"ok":)"), std::string::npos);
}

TEST_F(LauncherProcessTest, InvalidSettingsEndStartUpWithAPanicRecord) {
  fs::create_directories(app_dir());
  std::ofstream(app_dir() / "settings.json") << "{\"loginPort\": 70000}\n";
  std::vector<std::string> programs = {QELVO_DRIVER};
  if (fs::exists(QELVO_LAUNCHER)) programs.push_back(QELVO_LAUNCHER);
  for (const std::string& program : programs) {
    fs::remove_all(app_dir() / "logs");
    ChildResult r = run_child({program}, env(), "get_state\n");
    EXPECT_EQ(r.exit_code, 101) << program << "\n" << r.err;
    EXPECT_NE(r.err.find("Failed to setup app: error encountered during setup hook: "
                         "launcher settings JSON is invalid: "),
              std::string::npos)
        << r.err;
    std::ifstream log(app_dir() / "logs" / "panic.log");
    std::stringstream text;
    text << log.rdbuf();
    const std::string record = text.str();
    EXPECT_TRUE(record.starts_with("=== panic at unix ")) << record;
    EXPECT_NE(record.find(" ===\npanicked at "), std::string::npos) << record;
    EXPECT_NE(record.find(":\nFailed to setup app: error encountered during setup hook: "
                          "launcher settings JSON is invalid: "),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("70000"), std::string::npos) << record;
  }
}

// Both logs planted as second names of settings.json: a failed sign-in (error log) and a panic
// (panic log) write nothing into it, and the next start reads the settings as they were.
TEST_F(LauncherProcessTest, LogsThatAreSecondNamesOfTheSettingsFileAreNotWritten) {
  std::string settings = kDefaultSettings;
  settings.replace(settings.find("\"windowDecorations\":true"), 24, "\"windowDecorations\":false");
  fs::create_directories(app_dir() / "logs");
  std::ofstream(app_dir() / "settings.json") << settings << "\n";
  fs::create_hard_link(app_dir() / "settings.json", app_dir() / "logs" / "launcher-errors.log");
  fs::create_hard_link(app_dir() / "settings.json", app_dir() / "logs" / "panic.log");
  const auto settings_file = [&] {
    std::ifstream in(app_dir() / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  ChildResult login = run_child({QELVO_DRIVER}, env(),
                                R"(login {"username":"ann","password":"pw"})"
                                "\n");
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_NE(
      answers(login.out)[1].find(R"("err":"Login session (POST /api/sessions) is unavailable)"),
      std::string::npos)
      << login.out;
  ChildResult panicked = run_child({QELVO_PANIC_PROBE, "panic"}, env(), "");
  EXPECT_EQ(panicked.exit_code, 101) << panicked.err;
  EXPECT_EQ(settings_file(), settings + "\n");

  ChildResult next = run_child({QELVO_DRIVER}, env(), "get_settings\n");
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(without_settings_number(answers(next.out)[1]), R"({"id":1,"ok":)" + settings + "}")
      << answers(next.out)[1];
}

TEST_F(LauncherProcessTest, DataFolderThatCannotBeCreated) {
  // The local application data folder is a file: nothing can be made below it.
  std::ofstream(data_home_.string()) << "not a folder";
  ChildResult r = run_child({QELVO_DRIVER}, env(), "get_state\n");
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("Failed to setup app: error encountered during setup hook: "
                       "launcher content I/O failed: Not a directory (os error 20)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(LauncherProcessTest, DataFolderThatIsAFile) {
  fs::create_directories(data_home_);
  std::ofstream(app_dir().string()) << "not a folder";
  ChildResult r = run_child({QELVO_DRIVER}, env(), "get_state\n");
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("launcher content path is redirected or unsafe: " + app_dir().string()),
            std::string::npos)
      << r.err;
}

TEST_F(LauncherProcessTest, DriverPrintsEventsAndWaitsForRunningCommands) {
  // A retained session that cannot be refreshed (nothing listens at the dev service address in
  // this test's keyring-less run): initialize fails with the credential-store text or, with a
  // keyring, answers; either way every line gets its answer before the driver exits.
  ChildResult r = run_child({QELVO_DRIVER}, env(), "initialize\nget_state\nrefresh_status\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto a = answers(r.out);
  EXPECT_EQ(a.size(), 3u) << r.out;
}

}  // namespace
}  // namespace qelvo::testing

namespace qelvo::testing {
namespace {

TEST_F(LauncherProcessTest, EveryKindOfPanicIsRecorded) {
  // A panic on the main thread and a fatal signal end the process; a failure that escapes another
  // thread (a thread the launcher starts, a command's body) is recorded, handed to that thread's
  // own failure handling, and the process goes on.
  struct Case {
    const char* mode;
    const char* text;
    int exit_code;
    const char* out;
  };
  const Case cases[] = {
      {"panic", ":\nprobe panic\n", 101, ""},
      {"throw-on-main", ":\nprobe failure on the main thread\n", 101, ""},
      {"throw", ":\nprobe failure on a worker\n", 0,
       "handled: probe failure on a worker\nwent on\n"},
      {"signal", ":\nbus error (SIGBUS)\n", 128 + SIGBUS, ""},
      {"command", ":\nprobe failure in a command\n", 0,
       "command get_state failed unexpectedly: probe failure in a command\n"},
      // The handler itself touches no heap: a fault inside the allocator is recorded too.
      {"fault-without-heap", ":\nsegmentation fault (SIGSEGV)\n", 128 + SIGSEGV, ""},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child({QELVO_PANIC_PROBE, c.mode}, env(), "");
    EXPECT_EQ(r.exit_code, c.exit_code) << c.mode << "\n" << r.err;
    std::ifstream log(app_dir() / "logs" / "panic.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find(c.text), std::string::npos) << c.mode << "\n" << text.str();
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.mode << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.mode;
  }
  std::ifstream log(app_dir() / "logs" / "panic.log");
  std::stringstream text;
  text << log.rdbuf();
  std::size_t records = 0;
  for (auto at = text.str().find("=== panic at unix "); at != std::string::npos;
       at = text.str().find("=== panic at unix ", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, std::size(cases));
}

// A stack overflow, on the main thread or on a thread the launcher starts, is recorded from the
// thread's alternate signal stack and ends the process. The sanitizer runtime's own alternate
// stacks are turned off, so the launcher's are the ones that carry the handler.
TEST_F(LauncherProcessTest, AStackOverflowIsRecordedAndEndsTheProcess) {
  auto overflow_env = env();
  overflow_env["ASAN_OPTIONS"] = "use_sigaltstack=0";
  for (const char* mode : {"overflow", "overflow-on-a-worker"}) {
    fs::remove_all(app_dir() / "logs");
    ChildResult r = run_child({QELVO_PANIC_PROBE, mode}, overflow_env, "");
    EXPECT_EQ(r.exit_code, 128 + SIGSEGV) << mode << "\n" << r.err;
    std::ifstream log(app_dir() / "logs" / "panic.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_TRUE(text.str().starts_with("=== panic at unix ")) << mode << "\n" << text.str();
    EXPECT_NE(text.str().find(" ===\npanicked at <signal>:\nsegmentation fault (SIGSEGV)\n"),
              std::string::npos)
        << mode << "\n"
        << text.str();
    EXPECT_NE(r.err.find("panicked at <signal>:\nsegmentation fault (SIGSEGV)\n"),
              std::string::npos)
        << mode << "\n"
        << r.err;
    EXPECT_EQ(r.out, "") << mode;
  }
}

}  // namespace
}  // namespace qelvo::testing
