/*
 * Prepares signed client releases on disk for tests and gives callers the paths to them. Each
 * world accessor goes through build_locked, which holds a file lock while a build function either
 * accepts the directory it finds or empties and refills it. A world counts as finished once its
 * "complete" file holds the dev catalog's text; that file is written last, so an interrupted build
 * is made again. The other functions run child programs, start a test service that uses the driver
 * world's CA, and collect events from a running driver.
 */
#include "driver_world.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "stand-in-game-windows/wine_test_prefix.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;

void builder(std::vector<std::string> args) {
  std::vector<std::string> argv{QELVO_PYTHON3, "-B", QELVO_RELEASE_BUILDER};
  argv.insert(argv.end(), args.begin(), args.end());
  // Throwing here leaves the caller before it writes the "complete" file, so a half-built world is
  // not reused.
  if (!run_program(argv)) throw std::runtime_error("the release builder failed");
}

DriverWorld build(const std::string& root) {
  DriverWorld w;
  w.root = root;
  w.trust_dir = std::string(QELVO_DEV_TRUST_DIR);
  w.pristine_client = std::string(QELVO_DEV_PRISTINE_DIR) + "/client";
  w.r1 = root + "/R1";
  w.r2 = root + "/R2";
  w.r2_over_r1 = root + "/R2-over-R1";
  const std::string marker = root + "/complete";
  const std::string key = w.trust_dir + "/content.key";
  const std::string catalog = read_text(std::string(QELVO_DEV_PRISTINE_DIR) + "/catalog.json");
  // Made again when the dev pristine client or its catalog changed.
  if (fs::exists(marker) && read_text(marker) == catalog) return w;
  fs::remove_all(root);
  fs::create_directories(root);
  builder({"release", "--pristine", QELVO_DEV_PRISTINE_DIR, "--key", key, "--out", w.r1});
  // R1 has to be finished first, because this step takes it as the previous release.
  builder({"release", "--pristine", QELVO_DEV_PRISTINE_DIR, "--key", key, "--out", w.r2,
           "--previous", w.r1, "--direct-update"});
  // This third tree pairs R2's manifest and signature with the blobs of both releases.
  fs::create_directories(w.r2_over_r1 + "/blobs");
  for (const char* name : {"manifest", "manifest.minisig"}) {
    fs::copy_file(w.r2 + "/" + name, w.r2_over_r1 + "/" + name);
  }
  for (const std::string& from : {w.r1, w.r2}) {
    for (const auto& e : fs::directory_iterator(from + "/blobs")) {
      // A blob name found in both releases is copied from R1 and skipped for R2; without
      // skip_existing the second copy would throw.
      fs::copy_file(e.path(), w.r2_over_r1 + "/blobs/" + e.path().filename().string(),
                    fs::copy_options::skip_existing);
    }
  }
  write_text(marker, catalog);
  return w;
}

// A pristine client of `seed` whose bin32/velmoran.exe is a copy of `game` (root/pristine), and R1
// over it signed with the dev content key (root/R1).
void build_pristine_and_r1(const std::string& root, const std::string& seed,
                           const std::string& game) {
  builder({"pristine", "--seed", seed, "--game", game, "--out", root + "/pristine"});
  builder({"release", "--pristine", root + "/pristine", "--key",
           std::string(QELVO_DEV_TRUST_DIR) + "/content.key", "--out", root + "/R1"});
}

// Whether the world at `root` is complete and was made from `game` (a copy kept at `copy`) by the
// release builder of the current dev pristine client; otherwise `root` is emptied for a new one.
bool world_is_current(const std::string& root, const std::string& copy, const std::string& game) {
  const std::string marker = root + "/complete";
  const std::string dev_catalog = read_text(std::string(QELVO_DEV_PRISTINE_DIR) + "/catalog.json");
  // All three must hold. A missing copy reads as empty text, so it does not match a game that has
  // content.
  if (fs::exists(marker) && read_text(marker) == dev_catalog && read_text(copy) == game) {
    return true;
  }
  fs::remove_all(root);
  fs::create_directories(root);
  return false;
}

// Call this after the last build step, since world_is_current takes the file as proof that the
// earlier steps succeeded.
void mark_world_complete(const std::string& root) {
  write_text(root + "/complete", read_text(std::string(QELVO_DEV_PRISTINE_DIR) + "/catalog.json"));
}

LoaderWorld build_loader_world(const std::string& root) {
  LoaderWorld w;
  w.loader = root + "/stand-in-loader";
  w.catalog = root + "/pristine/catalog.json";
  w.r1 = root + "/R1";
  const std::string game =
      read_text(std::string(QELVO_DEV_PRISTINE_DIR) + "/client/bin32/velmoran.exe");
  // Made again when the dev pristine client or its game changed.
  if (world_is_current(root, w.loader, game)) return w;
  // Written only now because world_is_current empties the root when it returns false. The file is
  // also the copy compared on the next run.
  write_text(w.loader, game);
  // The mode is 0750. The execute bit is needed because the script below names this file as its
  // interpreter.
  fs::permissions(w.loader, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string script = root + "/velmoran.exe";
  // The client's game becomes a single "#!" line with the loader's path under this root, so
  // executing it starts the loader with the script's path as an argument.
  write_text(script, "#!" + w.loader + "\n");
  build_pristine_and_r1(root, "velmoran-loader", script);
  mark_world_complete(root);
  return w;
}

WindowsWorld build_windows_world(const std::string& root) {
  WindowsWorld w;
  w.catalog = root + "/pristine/catalog.json";
  w.r1 = root + "/R1";
  const std::string game_copy = root + "/velmoran.exe";
  const std::string game = read_text(test::windows_stand_in_game_path());
  // A missing file reads as empty and is refused here too, before anything under the root is
  // removed.
  if (!game.starts_with("MZ")) throw std::runtime_error("the Windows stand-in game is not built");
  // Made again when the dev pristine client or the Windows stand-in changed (another kind of host,
  // or the test command's pass as another kind, gives the stand-in of the other kind).
  if (world_is_current(root, game_copy, game)) return w;
  write_text(game_copy, game);
  build_pristine_and_r1(root, "velmoran-windows", game_copy);
  mark_world_complete(root);
  return w;
}

// The world made below test-fixtures of the build folder, by one test process at a time.
template <typename World>
World build_locked(const std::string& name, World (*build)(const std::string&)) {
  const std::string base = std::string(QELVO_BINARY_DIR) + "/test-fixtures";
  fs::create_directories(base);
  // The lock file lies beside the world's directory, not in it, because building removes that
  // directory. O_CLOEXEC keeps the builder's child processes from inheriting the descriptor and
  // holding the lock with it.
  const int lock = ::open((base + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A second process waits here, then normally finds the finished world and returns it without
  // building.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("fixture lock");
  World built = build(base + "/" + name);
  ::close(lock);
  return built;
}

}  // namespace

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// True only for exit code 0, with 300 seconds allowed. Of the caller's environment just PATH and
// HOME are handed on, with defaults when unset.
bool run_program(const std::vector<std::string>& argv) {
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  return run_child(argv, {{"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", home ? home : "/tmp"}},
                   "", std::chrono::seconds(300))
             .exit_code == 0;
}

std::unique_ptr<test_service::TestService> start_world_service(
    const std::filesystem::path& trust_dir, const std::string& username,
    const std::string& password) {
  test_service::ServiceOptions options;
  options.trust_dir = trust_dir;
  // The CA files come from the driver world even when the caller names another trust directory, so
  // the first call may build that world.
  options.ca_cert_file = driver_world().trust_dir + "/ca.pem";
  options.ca_key_file = driver_world().trust_dir + "/ca.key";
  auto service = std::make_unique<test_service::TestService>(options);
  service->add_account(test_service::Account{username, password, false});
  return service;
}

// Returns everything collected, including events that came with or after the named one. A timeout
// or a failed call returns the list without it, so callers must look for the name themselves.
std::vector<nlohmann::json> events_until(DriverRun& run, const std::string& name,
                                         std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    for (auto& e : run.take_events()) seen.push_back(std::move(e));
    for (const auto& e : seen) {
      if (e.value("event", "") == name) return seen;
    }
    // Checked after the events are searched, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A reply without "ok" ends the wait before the limit.
    if (!run.call("get_state {}", std::chrono::seconds(30)).contains("ok")) break;
  }
  return seen;
}

const DriverWorld& driver_world() {
  // Built on the first call and kept for the process; if building throws, the next call tries
  // again. The name picks both the directory and its lock, so different worlds do not wait for
  // each other.
  static const DriverWorld w = build_locked("update-driver-world", &build);
  return w;
}

const LoaderWorld& loader_world() {
  static const LoaderWorld w = build_locked("loader-world", &build_loader_world);
  return w;
}

const WindowsWorld& windows_world() {
  static const WindowsWorld w = build_locked("windows-world", &build_windows_world);
  return w;
}

}  // namespace qelvo::testing
