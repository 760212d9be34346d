// The game starter and the Windows stand-in game together under the Wine loader, without the
// launcher: a request written by hand, the starter's reports, the game's exit code in full, what
// the stand-in saw (command line, working folder, handles, the deciphered document), a game that
// is not let run, a client the loader cannot run, and requests the starter refuses. Every test
// has a Wine prefix of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "launcher-core/launch/rc4.hpp"
#include "platform/base/encoding.hpp"
#include "platform/tests/os_test_support.hpp"
#include "stand-in-game-windows/wine_test_prefix.hpp"

extern char** environ;

namespace qelvo::test {
namespace {

using namespace std::chrono_literals;
using qelvo::testing::Child;
using qelvo::testing::ChildResult;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

// Only a guard against a hang: each report comes once the loader has done its part.
constexpr auto kReportLimit = 180s;
// How often each case runs in a row.
constexpr int kRuns = 3;

const std::string kBefore = "-t +auth_ip 127.0.0.1 -auth_port 1237 -handle ";
const std::string kAfter = " -lang de_de -nosplash +acpxmk";
const std::string kEntry = "QELVO_GAME_START=windows-starter-test";
const std::array<std::uint8_t, 8> kKey = {0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce};
const std::string kPassword = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string ticket_document() {
  return "VmVsbW9yYW==\n"
         "<?xml version=\"1.0\" encoding=\"UTF - 8\" standalone=\"yes\"?><authTicket version = "
         "\"1.2\"><storeToken>1</storeToken><username>Ann &amp; Bob</username><password>" +
         kPassword + "</password></authTicket>";
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 255), static_cast<char>(v >> 8 & 255),
          static_cast<char>(v >> 16 & 255), static_cast<char>(v >> 24 & 255)};
}

std::string part(const std::string& bytes) {
  return le32(static_cast<std::uint32_t>(bytes.size())) + bytes;
}

// Key words A and B, the length N, then the document enciphered with RC4 under the key.
std::string mapping_bytes(const std::string& document) {
  std::string cipher = document;
  launch::Rc4 rc4(kKey);
  rc4.apply({reinterpret_cast<std::uint8_t*>(cipher.data()), cipher.size()});
  return std::string(kKey.begin(), kKey.end()) + le32(static_cast<std::uint32_t>(cipher.size())) +
         cipher;
}

struct RequestParts {
  std::string magic = "QGS1";
  std::string client;
  std::string before = kBefore;
  std::string after = kAfter;
  std::string entry = kEntry;
  std::uint32_t wait_ms = 30000;
  std::string mapping = mapping_bytes(ticket_document());
};

std::string request(const RequestParts& r) {
  return r.magic + part(r.client) + part(r.before) + part(r.after) + part(r.entry) +
         le32(r.wait_ms) + part(r.mapping);
}

// The Windows path of a Unix path that no other drive of the prefix holds.
std::string z_drive(std::string unix_path) {
  for (char& c : unix_path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + unix_path;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A 32-bit Windows console program (PE32, i386) whose entry point returns 7: the headers and one
// code section.
std::string pe32_program() {
  std::string f(0x400, '\0');
  auto put16 = [&f](std::size_t at, std::uint16_t v) {
    f[at] = static_cast<char>(v & 255);
    f[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v & 0xffff));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  };
  f.replace(0, 2, "MZ");
  put32(0x3c, 0x40);
  f.replace(0x40, 4, std::string("PE\0\0", 4));
  put16(0x44, 0x14c);   // i386
  put16(0x46, 1);       // one section
  put16(0x54, 0xe0);    // the optional header's size
  put16(0x56, 0x0102);  // an executable image for a 32-bit machine
  const std::size_t o = 0x58;
  put16(o, 0x10b);  // PE32
  put32(o + 4, 0x200);
  put32(o + 16, 0x1000);  // entry point
  put32(o + 20, 0x1000);
  put32(o + 28, 0x400000);  // image base
  put32(o + 32, 0x1000);    // section alignment
  put32(o + 36, 0x200);     // file alignment
  put16(o + 40, 4);
  put16(o + 48, 4);
  put32(o + 56, 0x2000);  // image size
  put32(o + 60, 0x200);   // header size
  put16(o + 68, 3);       // console
  put32(o + 72, 0x100000);
  put32(o + 76, 0x1000);
  put32(o + 80, 0x100000);
  put32(o + 84, 0x1000);
  put32(o + 92, 16);
  const std::size_t s = o + 0xe0;
  f.replace(s, 5, ".text");
  put32(s + 8, 6);
  put32(s + 12, 0x1000);
  put32(s + 16, 0x200);
  put32(s + 20, 0x200);
  put32(s + 36, 0x60000020);  // code, executable, readable
  f.replace(0x200, 6, "\xb8\x07\x00\x00\x00\xc3", 6);  // mov eax, 7; ret
  return f;
}

// The Linux processes named `name`, as the loader names a Windows program's process.
std::vector<int> processes_named(const std::string& name) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = read_file(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) out.push_back(std::stoi(pid));
  }
  return out;
}

class WindowsGameStarter : public ::testing::Test {
 protected:
  void SetUp() override {
    wine_ = wine_loader_path();
    ASSERT_FALSE(wine_.empty()) << "the Wine loader is not on PATH";
    prefix_ = dir_ / "prefix";
    prepare_wine_prefix(prefix_);
    client_ = dir_ / "client/bin32/velmoran.exe";
    std::filesystem::create_directories(dir_ / "client/bin32");
    std::filesystem::copy_file(windows_stand_in_game_path(), client_);
    record_ = dir_ / "record.txt";
  }
  void TearDown() override { remove_wine_prefix(prefix_); }

  // `wine <starter>` with this process's environment, the prefix's entries, the stand-in's
  // record file and `extra`; the starter of the kind the host runs unless `starter` names one.
  std::unique_ptr<Child> start_starter(const std::map<std::string, std::string>& extra = {},
                                       const std::string& starter = game_starter_path()) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : wine_prefix_environment(prefix_)) env[name] = value;
    env["QELVO_STAND_IN_GAME_RECORD"] = record_;
    for (const auto& [name, value] : extra) env[name] = value;
    return std::make_unique<Child>(std::vector<std::string>{wine_, starter}, env);
  }

  // Sends the request for the stand-in; the "S" report's process id.
  std::optional<std::string> send_request(Child& starter) {
    starter.write_stdin(request(RequestParts{.client = client_}));
    auto started = starter.read_line(kReportLimit);
    EXPECT_TRUE(started && std::regex_match(*started, std::regex("S [1-9][0-9]*")))
        << started.value_or("<no report>") << "\n" << starter.err_so_far();
    if (!started || started->size() < 3) return std::nullopt;
    return started->substr(2);
  }

  // One whole start that lets the game run: the reports after "S", and the starter's exit code.
  struct Run {
    std::string pid;
    std::vector<std::string> reports;
    ChildResult end;
  };
  Run run_game(const std::map<std::string, std::string>& extra) {
    Run run;
    auto starter = start_starter(extra);
    run.pid = send_request(*starter).value_or("");
    starter->write_stdin("R");
    for (int i = 0; i < 3; ++i) {
      auto line = starter->read_line(kReportLimit);
      if (!line) break;
      run.reports.push_back(*line);
    }
    run.end = starter->finish(kReportLimit);
    return run;
  }

  // What the stand-in records of a start with the request above.
  std::vector<std::string> expected_record(const std::string& pid,
                                           const std::string& handles) const {
    const std::string document = ticket_document();
    std::vector<std::string> out = {"start", "pid " + pid,
                                    "cwd " + z_drive(std::filesystem::path(client_).parent_path()),
                                    "program " + z_drive(client_)};
    for (const char* arg : {"-t", "+auth_ip", "127.0.0.1", "-auth_port", "1237", "-handle"}) {
      out.push_back(std::string("arg ") + arg);
    }
    out.push_back("arg " + handles);
    for (const char* arg : {"-lang", "de_de", "-nosplash", "+acpxmk"}) {
      out.push_back(std::string("arg ") + arg);
    }
    out.insert(out.end(),
               {"handles ok", "mapping-size " + std::to_string(document.size() + 12),
                "key " + encoding::to_hex(std::string(kKey.begin(), kKey.end())),
                "document " + encoding::to_hex(document), "check ok", "signal yes", "end"});
    return out;
  }

  // The record holds exactly one start of the stand-in, as expected_record describes it.
  void expect_one_good_record(const std::string& pid) {
    const auto record = lines_of(read_file(record_));
    ASSERT_GE(record.size(), 11u) << read_file(record_);
    const std::string handles = record[10].substr(4);
    EXPECT_TRUE(std::regex_match(handles, std::regex("[0-9A-F]{8}:[0-9A-F]{8}"))) << handles;
    EXPECT_EQ(record, expected_record(pid, handles));
  }

  TempDir dir_;
  std::string wine_, prefix_, client_, record_;
};

// The game's exit code reaches the starter's report in full (32 bits), a real access violation
// included; the stand-in found the handles on its command line, read the mapping, deciphered the
// document and set the event. Each case runs several times in a row on the same prefix.
TEST_F(WindowsGameStarter, ReportsTheGamesFullExitCodeAndHandsTheTicketOver) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string exit_report;
  };
  const std::vector<Case> cases = {
      {{{"QELVO_STAND_IN_GAME_EXIT", "0"}}, "X 0"},
      {{{"QELVO_STAND_IN_GAME_EXIT", "7"}}, "X 7"},
      {{{"QELVO_STAND_IN_GAME_EXIT", "255"}}, "X 255"},
      {{{"QELVO_STAND_IN_GAME_EXIT", "256"}}, "X 256"},
      {{{"QELVO_STAND_IN_GAME_EXIT", "3221225477"}}, "X 3221225477"},
      {{{"QELVO_STAND_IN_GAME_CRASH", "1"}}, "X 3221225477"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE(c.exit_report + " (" + c.env.begin()->first + "), run " + std::to_string(i));
      std::filesystem::remove(record_);
      const Run run = run_game(c.env);
      EXPECT_EQ(run.reports, (std::vector<std::string>{"R", "E 0", c.exit_report}))
          << run.end.err;
      EXPECT_EQ(run.end.exit_code, 0) << run.end.err;
      expect_one_good_record(run.pid);
    }
  }
}

// A game that is not let run ('K', or the end of the starter's input) is ended before its first
// instruction: the stand-in never writes its record.
TEST_F(WindowsGameStarter, AGameThatIsNotLetRunNeverRuns) {
  for (const std::string control : {"K", ""}) {
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE("control \"" + control + "\", run " + std::to_string(i));
      auto starter = start_starter();
      ASSERT_TRUE(send_request(*starter));
      starter->write_stdin(control);
      starter->close_stdin();
      EXPECT_EQ(starter->read_line(kReportLimit), "K");
      const ChildResult end = starter->finish(kReportLimit);
      EXPECT_EQ(end.exit_code, 3) << end.err;
      EXPECT_FALSE(std::filesystem::exists(record_));
    }
  }
}

// The game gets neither end of the launcher's pipes: its Linux process's standard input and
// output are /dev/null, so the starter's output ends when the starter does and nothing the
// launcher sends can reach the game.
TEST_F(WindowsGameStarter, TheGameHoldsNoneOfTheLaunchersPipes) {
  const std::string game_end = dir_ / "game-end";
  auto starter = start_starter({{"QELVO_STAND_IN_GAME_UNTIL", game_end}});
  ASSERT_TRUE(send_request(*starter));
  starter->write_stdin("R");
  EXPECT_EQ(starter->read_line(kReportLimit), "R");
  EXPECT_EQ(starter->read_line(kReportLimit), "E 0");
  const auto games = processes_named("velmoran.exe");
  ASSERT_EQ(games.size(), 1u);
  for (int fd : {0, 1}) {
    const auto link = std::filesystem::read_symlink("/proc/" + std::to_string(games[0]) + "/fd/" +
                                                    std::to_string(fd));
    EXPECT_EQ(link, "/dev/null") << "descriptor " << fd;
  }
  write_file(game_end, "end\n");
  EXPECT_EQ(starter->read_line(kReportLimit), "X 0");
  EXPECT_EQ(starter->finish(kReportLimit).exit_code, 0);
}

// A 32-bit client on a loader without its 32-bit part: the loader would start it and it would
// die before its first instruction; the 64-bit starter says why instead, before any start.
TEST_F(WindowsGameStarter, A32BitClientWithoutTheLoaders32BitPartIsRefused) {
  if (std::filesystem::exists(prefix_ + "/drive_c/windows/syswow64/ntdll.dll")) {
    GTEST_SKIP() << "this loader has its 32-bit part";
  }
  write_file(client_, pe32_program());
  auto starter = start_starter({}, game_starter_64_path());
  starter->write_stdin(request(RequestParts{.client = client_}));
  EXPECT_EQ(starter->read_line(kReportLimit),
            "F 193 the loader cannot run this program; a 32-bit Windows program needs the "
            "loader's 32-bit part (wine32)");
  EXPECT_EQ(starter->finish(kReportLimit).exit_code, 2);
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// The longest path the loader starts a program from is 259 characters (MAX_PATH less its zero):
// a client with such a Windows path starts in its own folder; one a character longer is refused
// before the start, with its length. So is a client that no drive of the prefix reaches: the
// loader names it then in a form it refuses as a working folder.
TEST_F(WindowsGameStarter, RefusesAClientPathWindowsProgramsCannotUse) {
  const std::string tail = "/bin32/velmoran.exe";
  for (const std::size_t length : {259u, 260u}) {
    SCOPED_TRACE(std::to_string(length) + " characters");
    std::filesystem::remove(record_);
    // "Z:" and the Unix path.
    client_ = qelvo::testing::path_of_length(dir_ / "long", length - 2 - tail.size()) + tail;
    std::filesystem::create_directories(std::filesystem::path(client_).parent_path());
    std::filesystem::copy_file(windows_stand_in_game_path(), client_);
    ASSERT_EQ(z_drive(client_).size(), length);
    if (length == 259) {
      const Run run = run_game({});
      EXPECT_EQ(run.reports, (std::vector<std::string>{"R", "E 0", "X 0"})) << run.end.err;
      expect_one_good_record(run.pid);
    } else {
      auto starter = start_starter();
      starter->write_stdin(request(RequestParts{.client = client_}));
      EXPECT_EQ(starter->read_line(kReportLimit), "F 0 too-long 260");
      EXPECT_EQ(starter->finish(kReportLimit).exit_code, 2);
      EXPECT_FALSE(std::filesystem::exists(record_));
    }
  }
  client_ = dir_ / "client/bin32/velmoran.exe";
  std::filesystem::remove(prefix_ + "/dosdevices/z:");
  auto starter = start_starter();
  starter->write_stdin(request(RequestParts{.client = client_}));
  EXPECT_EQ(starter->read_line(kReportLimit), "F 0 no-drive");
  EXPECT_EQ(starter->finish(kReportLimit).exit_code, 2);
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// Requests the starter refuses, each before it makes anything.
TEST_F(WindowsGameStarter, RefusesMalformedRequests) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const RequestParts good{.client = client_};
  auto with = [&good](auto change) {
    RequestParts r = good;
    change(r);
    return request(r);
  };
  std::string oversized_mapping = mapping_bytes(std::string(1048576 - 11, 'a'));
  const std::vector<Case> cases = {
      {"another magic", with([](RequestParts& r) { r.magic = "QGS2"; })},
      {"a relative client path", with([](RequestParts& r) { r.client = "bin32/velmoran.exe"; })},
      {"a zero byte in the path", with([](RequestParts& r) { r.client += std::string(1, '\0'); })},
      {"a text over 64 KiB", with([](RequestParts& r) { r.before = std::string(65537, 'a'); })},
      {"text that is no UTF-8", with([](RequestParts& r) { r.after = "\xff"; })},
      {"an entry without a name", with([](RequestParts& r) { r.entry = "=value"; })},
      {"an entry without '='", with([](RequestParts& r) { r.entry = "QELVO_GAME_START"; })},
      {"a mapping over 1 MiB", with([&](RequestParts& r) { r.mapping = oversized_mapping; })},
      {"a mapping shorter than its head", with([](RequestParts& r) { r.mapping = "12345678"; })},
      {"a length field that does not match",
       with([](RequestParts& r) { r.mapping = mapping_bytes(ticket_document()) + "x"; })},
      {"a request cut short", request(good).substr(0, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto starter = start_starter();
    starter->write_stdin(c.bytes);
    starter->close_stdin();
    EXPECT_EQ(starter->read_line(kReportLimit), "F 0 the game start request is malformed");
    EXPECT_EQ(starter->finish(kReportLimit).exit_code, 2);
  }
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace qelvo::test
