// The start of a Windows client through the desktop's Windows loader (Wine) and the launcher's game
// starter, with the Windows stand-in game: the hand-off it reads through the handle values on its
// command line, the exit codes the watch reports, the end of a game that a signal, its Wine
// server's end or its starter's end ends, a file swapped in before the loader opens the image (also
// on a drive mounted noexec, where the loader reads the image instead of mapping it), the
// running-client check while the loader starts a game, a client folder that no drive of the prefix
// reaches or whose path is longer than Windows allows, and desktops without a loader or without
// what the client's kind of program needs.
// Every test has a Wine prefix of its own (its own wineserver in its own process namespace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "../launch_test_support.hpp"
#include "launcher-core/launch/game_start.hpp"
#include "launcher-core/launch/game_watch.hpp"
#include "launcher-core/launch/handoff_values.hpp"
#include "launcher-core/launch/test_hooks.hpp"
#include "launcher-core/launch/windows_loader.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/os/processes.hpp"
#include "platform/os/program_kinds.hpp"
#include "platform/os/program_path.hpp"
#include "platform/os/spawn.hpp"
#include "platform/base/encoding.hpp"
#include "stand-in-game-windows/wine_test_prefix.hpp"
#include "stand-in-game/stand_in_record.hpp"

namespace qelvo::launch {
namespace {

using namespace std::chrono_literals;
using qelvo::testing::read_file;
using qelvo::testing::write_file;
using testing::catalog_for;
using testing::make_client;
using testing::TempDir;
using qelvo::testing::parse_stand_in_record;
using qelvo::testing::StandInRecord;

const std::string kTicket = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kEndUnknown[] =
    "Windows ticket handoff failed: the Windows program loader ended without the game's exit code";
constexpr char kChanged[] =
    "the selected Velmoran executable changed after verification: the executable path no longer "
    "names the verified file";

class WindowsGame : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_ / "wine-prefix";
    test::prepare_wine_prefix(prefix_);
    test::use_wine_prefix(prefix_);
    root_ = dir_ / "client";
    exe_ = read_file(test::windows_stand_in_game_path());
    ASSERT_TRUE(exe_.starts_with("MZ"));
    make_client(root_, exe_);
    record_ = dir_ / "record.txt";
    data_ = dir_ / "data";
    ::setenv("QELVO_STAND_IN_GAME_RECORD", record_.c_str(), 1);
    for (const char* name : {"QELVO_STAND_IN_GAME_SIGNAL", "QELVO_STAND_IN_GAME_DELAY_MS",
                             "QELVO_STAND_IN_GAME_EXIT", "QELVO_STAND_IN_GAME_UNTIL",
                             "QELVO_STAND_IN_GAME_CRASH"}) {
      ::unsetenv(name);
    }
    test_hooks::set_game_event_wait(60s);
  }
  void TearDown() override {
    test_hooks::set_game_event_wait(std::nullopt);
    test_hooks::set_before_game_start({});
    test_hooks::set_after_game_start({});
    test_hooks::set_before_started_image_check({});
    test_hooks::set_game_status_error(std::nullopt);
    test::remove_wine_prefix(prefix_);
  }

  std::string executable() const { return root_ + "/bin32/velmoran.exe"; }

  VerifiedExecutable verified() {
    auto r = verify_client_executable(root_, catalog_for(exe_));
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*r);
  }

  TicketHandoff handoff() const {
    TicketHandoff h;
    h.username = SecretString("Ann & <Bob> \"q\" 'x'");
    h.ticket = SecretString(kTicket);
    h.login_host = "127.0.0.1";
    h.locale = "de_de";
    h.login_port = 1237;
    h.starter_folder = data_;
    return h;
  }

  // A copy of the stand-in that would fail its own check of the document (its expected prefix is
  // changed), so a record that says so shows that this copy ran and read the ticket.
  std::string swapped_bytes() const {
    std::string bytes = exe_;
    const auto at = bytes.find("VmVsbW9yYW==");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes.replace(at, 12, "SwappedFile=");
    return bytes;
  }
  // Puts the swapped copy at the executable's path by rename, as a program replacing it would
  // (made in the client folder, on the executable's own file system).
  void swap_executable() const {
    const std::string staged = root_ + "/swapped.exe";
    write_file(staged, swapped_bytes());
    std::filesystem::rename(staged, executable());
  }

  StandInRecord record() const { return parse_stand_in_record(read_file(record_)); }

  // A file put in place of the verified one after the last check of the path, before the loader
  // has opened the image, never runs: the start is refused and the swapped program never reads the
  // ticket. The moments: right before the starter runs; right after; and right after, as a folder
  // of the path put aside for another that holds the swapped file, the verified one's folder put
  // back once the game's process exists (the held file itself never touched).
  void expect_swaps_before_the_open_refused() {
    enum class Swap { BeforeStart, AfterStart, FolderPutBack };
    for (const Swap swap : {Swap::BeforeStart, Swap::AfterStart, Swap::FolderPutBack}) {
      SCOPED_TRACE(swap == Swap::BeforeStart  ? "swapped before the starter runs"
                   : swap == Swap::AfterStart ? "swapped once it runs"
                                              : "a folder swapped, put back before the check");
      std::error_code ec;
      std::filesystem::remove_all(root_ + "/bin32.kept", ec);
      std::filesystem::remove_all(root_ + "/bin32.swapped", ec);
      make_client(root_, exe_);
      std::filesystem::remove(record_);
      auto exe = verified();
      if (swap == Swap::BeforeStart) {
        test_hooks::set_before_game_start([this] { swap_executable(); });
      } else if (swap == Swap::AfterStart) {
        test_hooks::set_after_game_start([this](pid_t) { swap_executable(); });
      } else {
        test_hooks::set_after_game_start([this](pid_t) {
          std::filesystem::rename(root_ + "/bin32", root_ + "/bin32.kept");
          std::filesystem::create_directories(root_ + "/bin32");
          write_file(executable(), swapped_bytes());
        });
        test_hooks::set_before_started_image_check([this] {
          std::filesystem::rename(root_ + "/bin32", root_ + "/bin32.swapped");
          std::filesystem::rename(root_ + "/bin32.kept", root_ + "/bin32");
        });
      }
      auto game = start_game(exe, handoff(), {});
      test_hooks::set_before_game_start({});
      test_hooks::set_after_game_start({});
      test_hooks::set_before_started_image_check({});
      ASSERT_FALSE(game);
      EXPECT_EQ(game.error().text(), kChanged);
      EXPECT_FALSE(std::filesystem::exists(record_)) << read_file(record_);
      // The refused game is gone once the start returns: the next start finds no client running.
      auto running = locks::find_running_client();
      EXPECT_TRUE(running) << running.error().text();
    }
  }

  // A swap at a later moment of the loader's start: whichever file the loader opened, only the
  // verified one may run and read the ticket; a start that met the swapped file is refused.
  void expect_swaps_while_starting_never_run() {
    for (const auto delay : {0ms, 60ms, 300ms, 1000ms}) {
      SCOPED_TRACE(std::to_string(delay.count()) + " ms after the start");
      make_client(root_, exe_);
      std::filesystem::remove(record_);
      auto exe = verified();
      std::thread swapper;
      test_hooks::set_after_game_start([&](pid_t) {
        swapper = std::thread([this, delay] {
          std::this_thread::sleep_for(delay);
          swap_executable();
        });
      });
      auto game = start_game(exe, handoff(), {});
      test_hooks::set_after_game_start({});
      ASSERT_TRUE(swapper.joinable())
          << "the start ended before the starter ran: " << (game ? "" : game.error().text());
      swapper.join();
      if (game) {
        auto code = wait_game_process(*game);
        ASSERT_TRUE(code) << code.error().text();
        EXPECT_EQ(record().all("check"), std::vector<std::string>{"ok"});
      } else {
        EXPECT_EQ(game.error().text(), kChanged);
        EXPECT_FALSE(std::filesystem::exists(record_)) << read_file(record_);
        auto running = locks::find_running_client();
        EXPECT_TRUE(running) << running.error().text();
      }
    }
  }

  // Waits until the running-client check sees no game of an earlier start. The watch reports a
  // game's end once Windows has ended it; its Linux process may end later (on a loaded machine,
  // later than the watch waits for it), and until it has, the check refuses the next start. The
  // bound only guards against a hang.
  void wait_until_no_game_runs() const {
    const auto guard = std::chrono::steady_clock::now() + 10min;
    while (!locks::find_running_client() && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // A hand-off whose loader is a "wine" of its own (found on a PATH of its own, with no
  // binfmt_misc rule): it adds a line to `runs` each time it runs, ends without a word on the
  // first `silent_runs` runs, and runs the real loader after that.
  TicketHandoff counted_loader_handoff(const std::string& runs, int silent_runs = 0) const {
    auto real = find_windows_loader();
    EXPECT_TRUE(real) << real.error().text();
    const std::string loader = real ? *real : std::string("/no-loader");
    const std::string bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    write_file(bin + "/wine", "#!/bin/sh\necho run >> '" + runs + "'\n[ \"$(wc -l < '" + runs +
                                  "')\" -gt " + std::to_string(silent_runs) + " ] || exit 1\nexec '" +
                                  loader + "' \"$@\"\n");
    ::chmod((bin + "/wine").c_str(), 0755);
    TicketHandoff h = handoff();
    h.loader_search.binfmt_dir = dir_ / "no-binfmt";
    h.loader_search.path = bin;
    return h;
  }

  // Starts the client in the folder with the hand-off and waits for it: it checked the ticket
  // once, found both handles valid, signalled the event and ended with 0.
  void expect_a_clean_run_with_the_ticket(std::uint32_t& process_id) {
    auto exe = verified();
    EXPECT_EQ(exe.image, ExecutableImage::Windows);
    auto game = start_game(exe, handoff(), {});
    ASSERT_TRUE(game) << game.error().text();
    process_id = game->process_id;
    auto code = wait_game_process(*game);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(code->exit_code, 0u);
    const auto r = record();
    ASSERT_EQ(r.all("check").size(), 1u) << read_file(record_);
    EXPECT_EQ(r.all("check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(r.all("handles"), std::vector<std::string>{"ok"});
    EXPECT_EQ(r.all("signal"), std::vector<std::string>{"yes"});
  }

  // The stand-in maps the ticket through the handle its command line names, finds both handles
  // valid, deciphers exactly the document and signals the event; the starter of the client's
  // kind lies in the data folder.
  void expect_ticket_through_the_handles(const std::string& client_bytes,
                                         const std::string& starter_name) {
    exe_ = client_bytes;
    make_client(root_, exe_);
    std::uint32_t process_id = 0;
    ASSERT_NO_FATAL_FAILURE(expect_a_clean_run_with_the_ticket(process_id));

    const auto r = record();
    EXPECT_EQ(r.all("pid"), std::vector<std::string>{std::to_string(process_id)});
    const SecretString ticket(kTicket);
    const SecretString document = build_ticket_document("Ann & <Bob> \"q\" 'x'", ticket);
    EXPECT_EQ(r.all("document"), std::vector<std::string>{encoding::to_hex(document.view())});
    EXPECT_EQ(r.all("mapping-size"),
              std::vector<std::string>{std::to_string(document.size() + 12)});
    const auto& args = r.all("arg");
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"-t", "+auth_ip", "127.0.0.1", "-auth_port", "1237"}));
    EXPECT_EQ(args[5], "-handle");
    EXPECT_EQ(args[6].size(), 17u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.end()),
              (std::vector<std::string>{"-lang", "de_de", "+acpxmk"}));
    EXPECT_TRUE(std::filesystem::is_regular_file(data_ + "/game-starter/" + starter_name));
  }

  TempDir dir_;
  std::string prefix_, root_, exe_, record_, data_;
};

// The client in bin32 is a 32-bit program, started through the 32-bit starter.
TEST_F(WindowsGame, TheClientReadsTheTicketThroughTheHandlesOnItsCommandLine) {
  QELVO_SKIP_WITHOUT_32_BIT_WINDOWS_PROGRAMS();
  expect_ticket_through_the_handles(read_file(test::windows_stand_in_game_32_path()),
                                    "qelvo-game-starter.exe");
}

// A 64-bit client is started the same way, through the 64-bit starter: it plays where the loader
// has no 32-bit part.
TEST_F(WindowsGame, A64BitClientReadsTheTicketThroughTheHandlesOnItsCommandLine) {
  expect_ticket_through_the_handles(read_file(test::windows_stand_in_game_64_path()),
                                    "qelvo-game-starter-64.exe");
}

// The game's client is a 32-bit Windows program. A desktop that cannot run one hears so at once,
// from one run of the loader, with what it lacks: a kernel that runs no 32-bit programs, or a
// loader without a 32-bit part that runs. Played with the desktop's own "wine" and with the 64-bit
// loader the tests use on such a host; nothing of the game runs.
TEST_F(WindowsGame, ADesktopThatCannotRunThe32BitClientIsToldWhatItLacks) {
  if (test::windows_host().runs_32_bit) {
    GTEST_SKIP() << "this host runs 32-bit Windows programs (the test command plays this row "
                    "again as a host that does not)";
  }
  const std::string lack =
      platform::kernel_refuses_32_bit_programs()
          ? "its system runs no 32-bit programs (the kernel refuses them: Exec format error), and "
            "Wine needs them to run 32-bit Windows programs"
          : "the Windows program loader could not run the 32-bit game starter (Wine's 32-bit part "
            "is missing or cannot run; on Debian it is the package wine32:i386)";
  exe_ = read_file(test::windows_stand_in_game_32_path());
  make_client(root_, exe_);
  auto exe = verified();
  const std::string bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const std::string runs = dir_ / "loader-runs";
  const std::string desktop_wine =
      platform::find_program_on_path("wine", std::string("/usr/local/bin:/usr/bin:/bin"))
          .value_or("");
  for (const std::string& loader : {desktop_wine, test::wine_loader_path()}) {
    if (loader.empty()) continue;
    SCOPED_TRACE(loader);
    std::filesystem::remove(runs);
    write_file(bin + "/wine", "#!/bin/sh\necho run >> '" + runs + "'\nexec '" + loader +
                                  "' \"$@\"\n");
    ::chmod((bin + "/wine").c_str(), 0755);
    TicketHandoff h = handoff();
    h.loader_search.binfmt_dir = dir_ / "no-binfmt";
    h.loader_search.path = bin;
    auto game = start_game(exe, std::move(h), {});
    ASSERT_FALSE(game);
    EXPECT_EQ(game.error().text(),
              "Windows ticket handoff failed: this desktop cannot run the game, a 32-bit Windows "
              "program: " + lack);
    EXPECT_EQ(read_file(runs), "run\n");
    EXPECT_FALSE(std::filesystem::exists(record_));
    EXPECT_TRUE(locks::find_running_client());
  }
}

// The watch reports the code Windows gives, all 32 bits of it, also the exception code of a
// program that crashed.
TEST_F(WindowsGame, TheExitCodeArrivesInFull) {
  struct Case {
    const char* exit;
    bool crash;
    std::uint32_t expected;
  };
  const Case cases[] = {{"0", false, 0u},     {"7", false, 7u},
                        {"255", false, 255u}, {"256", false, 256u},
                        {"3221225477", false, 3221225477u}, {nullptr, true, 0xC0000005u}};
  auto exe = verified();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash ? std::string("a real access violation") : std::string(c.exit));
    if (c.exit) ::setenv("QELVO_STAND_IN_GAME_EXIT", c.exit, 1);
    if (c.crash) ::setenv("QELVO_STAND_IN_GAME_CRASH", "1", 1);
    auto game = start_game(exe, handoff(), {});
    ASSERT_TRUE(game) << game.error().text();
    auto code = wait_game_process(*game);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(code->exit_code, c.expected);
  }
}

// A file put in place of the verified one after the last check of the path, before the loader has
// opened the image, never runs; nor does one that meets the loader at a later moment of its start.
TEST_F(WindowsGame, AFileSwappedInBeforeTheLoaderOpensTheImageNeverRuns) {
  expect_swaps_before_the_open_refused();
}

TEST_F(WindowsGame, ASwapWhileTheLoaderStartsNeverLetsTheSwappedFileRun) {
  expect_swaps_while_starting_never_run();
}

// While the starter and the loader start the game (the hook holds the start right after the
// starter was run), the running-client check already sees a game; so does it for a game the
// player starts by hand through the loader, from the moment the loader runs until it has ended.
TEST_F(WindowsGame, TheRunningClientCheckSeesAGameFromItsFirstMoment) {
  auto exe = verified();
  bool seen_while_starting = false;
  test_hooks::set_after_game_start([&](pid_t) {
    seen_while_starting = !locks::find_running_client();
  });
  auto game = start_game(exe, handoff(), {});
  test_hooks::set_after_game_start({});
  ASSERT_TRUE(game) << game.error().text();
  ASSERT_TRUE(wait_game_process(*game));
  EXPECT_TRUE(seen_while_starting);

  // By hand: `wine <client>` as a player types it, the game running until the test lets it end.
  std::filesystem::remove(record_);
  const std::string end_file = dir_ / "game-end";
  ::setenv("QELVO_STAND_IN_GAME_UNTIL", end_file.c_str(), 1);
  auto loader = find_windows_loader();
  ASSERT_TRUE(loader) << loader.error().text();
  platform::SpawnOptions options;
  options.program = *loader;
  options.args = {executable()};
  auto by_hand = platform::spawn_process(options);
  ASSERT_TRUE(by_hand) << by_hand.error().text();
  // From the loader's exec on (the process no longer runs this test's image) until the game has
  // written its record, every check finds it.
  const std::string own_image = std::filesystem::read_symlink("/proc/self/exe");
  const std::string image = "/proc/" + std::to_string(by_hand->pid) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int checks = 0;
  while (!read_file(record_).ends_with("end\n") && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    const auto now_image = std::filesystem::read_symlink(image, ec);
    if (!ec && now_image != own_image) {
      EXPECT_FALSE(locks::find_running_client()) << "check " << checks;
      ++checks;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(checks, 0);
  write_file(end_file, "end\n");
  (void)platform::reap_child(*by_hand);
}

// A client folder and a data folder (where the starter lies) whose names are not ASCII, on a
// desktop whose locale gives no UTF-8 character set, its name saying so or not (a locale named
// UTF-8 that is not installed gives ASCII): the loader still finds the starter, the client and its
// folder.
TEST_F(WindowsGame, AClientPathOutsideAsciiStartsUnderAnyLocale) {
  root_ = dir_ / "Spiele – Velmorån";
  data_ = dir_ / "Daten – Größe";
  make_client(root_, exe_);
  auto exe = verified();
  const std::pair<const char*, const char*> locales[] = {
      {"LANG", "C"}, {"LANG", "xx_YY.UTF-8"}, {"LC_CTYPE", "xx_YY.UTF-8"}, {"LC_ALL", "xx_YY.UTF-8"}};
  for (const auto& [name, value] : locales) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    wait_until_no_game_runs();
    std::filesystem::remove(record_);
    for (const char* unset : {"LC_ALL", "LC_CTYPE", "LANG"}) ::unsetenv(unset);
    ::setenv(name, value, 1);
    auto game = start_game(exe, handoff(), {});
    ASSERT_TRUE(game) << game.error().text();
    ASSERT_TRUE(wait_game_process(*game));
    const auto r = record();
    EXPECT_EQ(r.all("check"), std::vector<std::string>{"ok"});
    ASSERT_EQ(r.all("cwd").size(), 1u);
    EXPECT_TRUE(r.all("cwd")[0].ends_with("Spiele – Velmorån\\bin32")) << r.all("cwd")[0];
  }
}

// A prefix without a Z: drive (players remove it to keep Windows programs out of their files):
// the game starts in its own folder, named through another drive that reaches it; where no drive
// of the prefix reaches it, Play refuses with a text that says so, and nothing starts.
TEST_F(WindowsGame, WithoutAZDriveTheGameStartsInItsFolderThroughAnotherDriveOrIsRefused) {
  std::filesystem::remove(prefix_ + "/dosdevices/z:");
  auto exe = verified();
  for (const bool d_drive : {true, false}) {
    SCOPED_TRACE(d_drive ? "a D: drive reaches the client" : "no drive reaches the client");
    wait_until_no_game_runs();
    std::filesystem::remove(record_);
    if (d_drive) {
      std::filesystem::create_directory_symlink(dir_.path(), prefix_ + "/dosdevices/d:");
    } else {
      std::filesystem::remove(prefix_ + "/dosdevices/d:");
    }
    auto game = start_game(exe, handoff(), {});
    if (d_drive) {
      ASSERT_TRUE(game) << game.error().text();
      ASSERT_TRUE(wait_game_process(*game));
      const auto r = record();
      EXPECT_EQ(r.all("check"), std::vector<std::string>{"ok"});
      EXPECT_EQ(r.all("cwd"), std::vector<std::string>{"D:\\client\\bin32"});
      EXPECT_EQ(r.all("program"), std::vector<std::string>{"D:\\client\\bin32\\velmoran.exe"});
    } else {
      ASSERT_FALSE(game);
      EXPECT_EQ(game.error().text(),
                "Windows ticket handoff failed: no drive of the Wine prefix reaches the game's "
                "folder " + root_ + "/bin32; give the prefix a drive for that folder or one above "
                "it (winecfg, Drives), or choose a client folder that one of its drives reaches");
      EXPECT_FALSE(std::filesystem::exists(record_));
    }
  }
}

// A client path longer than Windows programs allow (a bin32 folder of 262 bytes is past the
// longest program path; one of 449 is past the longest working folder too): Play names the path's
// length as Windows counts it and the limits, at once (one loader run), and nothing starts.
TEST_F(WindowsGame, AClientPathLongerThanWindowsAllowsGetsItsLengthAndTheLimit) {
  const std::string runs = dir_ / "loader-runs";
  for (const std::size_t bin32_length : {262u, 449u}) {
    SCOPED_TRACE(std::to_string(bin32_length) + " bytes of bin32 folder");
    std::filesystem::remove(runs);
    root_ = qelvo::testing::path_of_length(dir_ / "long", bin32_length - 6);
    make_client(root_, exe_);
    ASSERT_EQ((root_ + "/bin32").size(), bin32_length);
    auto exe = verified();
    auto game = start_game(exe, counted_loader_handoff(runs), {});
    ASSERT_FALSE(game);
    // "Z:" and the path, with a backslash for each slash.
    const std::string windows_length = std::to_string(2 + executable().size());
    EXPECT_EQ(game.error().text(),
              "Windows ticket handoff failed: the game's path is " + windows_length +
                  " characters long as Windows sees it; Windows programs allow at most 259 (258 "
                  "for their folder); choose a client folder with a shorter path");
    EXPECT_EQ(read_file(runs), "run\n");
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

// A loader that ends without a word (as Wine does when its server ends just as it connects) is
// run again: the game starts on the second run. One that never gets further fails with the text.
TEST_F(WindowsGame, ALoaderThatEndsWithoutAWordIsRunAgain) {
  const std::string runs = dir_ / "loader-runs";
  auto exe = verified();
  for (const int silent_runs : {1, 3}) {
    SCOPED_TRACE(std::to_string(silent_runs) + " silent runs");
    wait_until_no_game_runs();
    std::filesystem::remove(runs);
    std::filesystem::remove(record_);
    auto game = start_game(exe, counted_loader_handoff(runs, silent_runs), {});
    if (silent_runs == 1) {
      ASSERT_TRUE(game) << game.error().text();
      ASSERT_TRUE(wait_game_process(*game));
      EXPECT_EQ(record().all("check"), std::vector<std::string>{"ok"});
      EXPECT_EQ(read_file(runs), "run\nrun\n");
    } else {
      ASSERT_FALSE(game);
      EXPECT_EQ(game.error().text(),
                "Windows ticket handoff failed: the Windows program loader ended before the game "
                "started");
      EXPECT_FALSE(std::filesystem::exists(record_));
      EXPECT_EQ(read_file(runs), "run\nrun\nrun\n");
    }
  }
}

// A starter that ends while the game runs (killed, say) leaves the game's exit code unknown: the
// wait goes on while the game runs on, and once its Linux process has ended the end has no exit
// code and says why. When the wait returns, no game runs any more.
TEST_F(WindowsGame, AStarterThatEndsBeforeTheGameLeavesItsExitCodeUnknown) {
  const std::string end_file = dir_ / "game-end";
  ::setenv("QELVO_STAND_IN_GAME_UNTIL", end_file.c_str(), 1);
  auto exe = verified();
  auto game = start_game(exe, handoff(), {});
  ASSERT_TRUE(game) << game.error().text();
  ASSERT_EQ(::kill(game->process.pid, SIGKILL), 0);
  auto waiting = std::async(std::launch::async, [&] {
    auto end = wait_game_process(*game);
    return std::make_pair(std::move(end), static_cast<bool>(locks::find_running_client()));
  });
  EXPECT_FALSE(locks::find_running_client());
  write_file(end_file, "end\n");
  auto [end, none_running] = waiting.get();
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_FALSE(end->exit_code);
  ASSERT_TRUE(end->error);
  EXPECT_EQ(end->error->text(), kEndUnknown);
  EXPECT_TRUE(none_running);
}

// A game that a signal ends from Linux (SIGKILL, as the out-of-memory killer sends) gets the exit
// code 0 from Windows: its end has no exit code and names the signal. A game that exits on its own
// afterwards still ends with its own code, 0 too.
TEST_F(WindowsGame, AGameThatASignalEndsIsReportedAsEndedByThatSignal) {
  const std::string end_file = dir_ / "game-end";
  auto exe = verified();
  struct Case {
    int signal;
    const char* error;
  };
  const Case cases[] = {{SIGKILL, "the game was ended by signal 9 (SIGKILL)"},
                        {SIGTERM, "the game was ended by signal 15 (SIGTERM)"},
                        {0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal == 0 ? std::string("exits on its own") : std::string(c.error));
    std::filesystem::remove(end_file);
    ::setenv("QELVO_STAND_IN_GAME_UNTIL", end_file.c_str(), 1);
    auto game = start_game(exe, handoff(), {});
    ASSERT_TRUE(game) << game.error().text();
    if (c.signal != 0) {
      ASSERT_EQ(::kill(game->game_pid, c.signal), 0);
    } else {
      write_file(end_file, "end\n");
    }
    auto end = wait_game_process(*game);
    ASSERT_TRUE(end) << end.error().text();
    if (c.signal != 0) {
      EXPECT_FALSE(end->exit_code);
      ASSERT_TRUE(end->error);
      EXPECT_EQ(end->error->text(), c.error);
    } else {
      EXPECT_EQ(end->exit_code, 0u);
      EXPECT_FALSE(end->error);
    }
    EXPECT_TRUE(locks::find_running_client());
  }
}

// Where how the game's Linux process ended cannot be read, a 0 from Windows, which a signal's end
// gives too, is no clean end: the end has no exit code and says why. Any other code is the game's.
TEST_F(WindowsGame, AZeroWhoseEndCannotBeReadIsNoCleanEnd) {
  auto exe = verified();
  test_hooks::set_game_status_error(EIO);
  struct Case {
    const char* exit;
    std::optional<std::uint32_t> code;
  };
  for (const Case& c : {Case{"0", std::nullopt}, Case{"7", 7u}}) {
    SCOPED_TRACE(c.exit);
    ::setenv("QELVO_STAND_IN_GAME_EXIT", c.exit, 1);
    auto game = start_game(exe, handoff(), {});
    ASSERT_TRUE(game) << game.error().text();
    auto end = wait_game_process(*game);
    ASSERT_TRUE(end) << end.error().text();
    EXPECT_EQ(end->exit_code, c.code);
    if (c.code) {
      EXPECT_FALSE(end->error);
    } else {
      ASSERT_TRUE(end->error);
      EXPECT_EQ(end->error->text(),
                "Windows ticket handoff failed: the game ended with code 0, but whether it ended "
                "normally could not be read (Input/output error (os error 5))");
    }
  }
}

// `wineserver -k`, how players end a hung game, ends the game and its starter at once: the end has
// no exit code and says that the loader gave none; no game and no Wine process of the start is
// left, and the next game starts (its loader starts a server again) and ends with its code.
TEST_F(WindowsGame, AGameEndedWithItsWineServerHasNoExitCodeAndTheNextOneStarts) {
  const std::string end_file = dir_ / "game-end";
  ::setenv("QELVO_STAND_IN_GAME_UNTIL", end_file.c_str(), 1);
  auto exe = verified();
  auto game = start_game(exe, handoff(), {});
  ASSERT_TRUE(game) << game.error().text();
  const pid_t starter = game->process.pid;
  platform::SpawnOptions kill_all;
  kill_all.program = "/bin/sh";
  kill_all.args = {"-c", "exec wineserver -k"};
  auto killer = platform::spawn_process(kill_all);
  ASSERT_TRUE(killer) << killer.error().text();
  auto end = wait_game_process(*game);
  (void)platform::reap_child(*killer);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_FALSE(end->exit_code);
  ASSERT_TRUE(end->error);
  EXPECT_EQ(end->error->text(), kEndUnknown);
  EXPECT_TRUE(locks::find_running_client());
  EXPECT_FALSE(platform::process_exists(starter));

  write_file(end_file, "end\n");
  ::setenv("QELVO_STAND_IN_GAME_EXIT", "7", 1);
  auto next = start_game(exe, handoff(), {});
  ASSERT_TRUE(next) << next.error().text();
  auto next_end = wait_game_process(*next);
  ASSERT_TRUE(next_end) << next_end.error().text();
  EXPECT_EQ(next_end->exit_code, 7u);
}

// Without a loader, Play says what is missing: no rule and no "wine" on PATH, or a rule that names
// a loader that is not there.
TEST_F(WindowsGame, ADesktopWithoutALoaderGetsATextThatSaysSo) {
  auto exe = verified();
  TicketHandoff h = handoff();
  h.loader_search.binfmt_dir = dir_ / "no-binfmt";
  h.loader_search.path = dir_ / "no-programs";
  auto game = start_game(exe, std::move(h), {});
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error().text(),
            "Windows ticket handoff failed: this desktop cannot run Windows programs: no Windows "
            "program loader was found (install Wine: the program \"wine\" on PATH, or a "
            "binfmt_misc rule for Windows programs)");
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// A client folder on a drive mounted noexec, as a drive mounted with `user` is: there the loader
// cannot map the client's image for execution and reads it into the game's memory instead. The
// drive is a tmpfs in a mount namespace of the test's own, made before the prefix's server starts,
// so that the launcher, the loader, its server and the game all see it.
class WindowsGameOnANoexecDrive : public WindowsGame {
 protected:
  void SetUp() override {
    drive_ = dir_ / "drive";
    std::filesystem::create_directories(drive_);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "a mount namespace needs root (or root of a user namespace): "
                   << std::strerror(errno);
    }
    ASSERT_EQ(::mount("tmpfs", drive_.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV,
                      "mode=0700"),
              0)
        << std::strerror(errno);
    mounted_ = true;
    WindowsGame::SetUp();
    root_ = drive_ + "/client";
    make_client(root_, exe_);
    // The drive refuses what the loader tries first: mapping the image for execution.
    const int fd = ::open(executable().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    const int mapping_error = mapped == MAP_FAILED ? errno : 0;
    if (mapped != MAP_FAILED) ::munmap(mapped, 4096);
    ::close(fd);
    ASSERT_EQ(mapping_error, EPERM);
  }
  void TearDown() override {
    if (!mounted_) return;
    WindowsGame::TearDown();
    ::umount2(drive_.c_str(), MNT_DETACH);
  }

  std::string drive_;
  bool mounted_ = false;
};

// The client on the noexec drive starts, reads the ticket through its handles, and ends with its
// code; it ran from its own file on the drive.
TEST_F(WindowsGameOnANoexecDrive, TheClientStartsAndReadsTheTicket) {
  std::uint32_t process_id = 0;
  ASSERT_NO_FATAL_FAILURE(expect_a_clean_run_with_the_ticket(process_id));
  const auto r = record();
  ASSERT_EQ(r.all("program").size(), 1u);
  EXPECT_TRUE(r.all("program")[0].ends_with("drive\\client\\bin32\\velmoran.exe"))
      << r.all("program")[0];
}

// On the noexec drive, too, a file swapped in before the loader opened the image never runs, at
// any of the moments the mapped image's check is tried at.
TEST_F(WindowsGameOnANoexecDrive, AFileSwappedInBeforeTheLoaderOpensTheImageNeverRuns) {
  expect_swaps_before_the_open_refused();
}

TEST_F(WindowsGameOnANoexecDrive, ASwapWhileTheLoaderStartsNeverLetsTheSwappedFileRun) {
  expect_swaps_while_starting_never_run();
}

}  // namespace
}  // namespace qelvo::launch
