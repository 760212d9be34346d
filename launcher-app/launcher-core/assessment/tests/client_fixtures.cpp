#include "client_fixtures.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "launcher-core/content_v2/pin.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/spawn.hpp"

namespace qelvo::assessment::testing {
namespace fs = std::filesystem;

namespace {

bool run(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  auto child = platform::spawn_process(options);
  if (!child) return false;
  auto status = platform::reap_child(*child);
  return status && status->exit_code == 0;
}

// Runs the release builder; the JSON description it prints is dropped (the tests read the files).
void builder(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = QELVO_PYTHON3;
  options.args = {"-c",
                  "import subprocess, sys; sys.exit(subprocess.call(sys.argv[1:], "
                  "stdout=subprocess.DEVNULL))",
                  QELVO_PYTHON3, "-B", QELVO_RELEASE_BUILDER};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = platform::spawn_process(options);
  if (!child) throw std::runtime_error("cannot start the release builder");
  auto status = platform::reap_child(*child);
  if (!status || status->exit_code != 0) throw std::runtime_error("the release builder failed");
}

content_v2::VerifiedRelease verify(const ReleaseWorld& w, const std::string& dir) {
  const std::string manifest = qelvo::testing::read_file(dir + "/manifest");
  const std::string signature = qelvo::testing::read_file(dir + "/manifest.minisig");
  auto r = content_v2::verify_content_manifest(w.key, manifest, signature, std::nullopt,
                                               files::ClientPlatform::Windows, w.catalog_text);
  if (!r) throw std::runtime_error("built release does not verify: " + r.error().text());
  return std::move(*r);
}

std::string builder_fingerprint() {
  std::string all;
  const fs::path script = QELVO_RELEASE_BUILDER;
  std::vector<fs::path> files{script};
  for (const auto& e : fs::directory_iterator(script.parent_path() / "qelvo_release")) {
    if (e.path().extension() == ".py") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) all += f.filename().string() + "\n" + qelvo::testing::read_file(f);
  all += qelvo::testing::read_file(std::string(QELVO_DEV_TRUST_DIR) + "/content.pub");
  return sha256::hex_of(all).value();
}

void build_world(const std::string& root, const std::string& secret) {
  const std::string pristine = root + "/pristine";
  builder({"pristine", "--out", pristine, "--seed", "assessment-tests", "--pak-size", "256KiB",
           "--render-size", "8KiB", "--system-size", "8KiB", "--db-size", "16KiB"});
  const auto release = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args{"release", "--pristine", pristine, "--key", secret, "--out",
                                  root + "/" + name, "--pak-append", "4KiB"};
    args.insert(args.end(), extra.begin(), extra.end());
    builder(args);
  };
  release("A1", {});
  release("A2", {"--previous", root + "/A1", "--direct-update"});
  release("E1", {"--engine", "pristine"});
  release("E2", {"--previous", root + "/E1", "--engine", "pristine", "--pak-changes", "0",
                 "--pak-append", "0", "--db-size", "24KiB"});
}

// The world is shared by the test processes of one build folder: made once under a lock, in a
// temporary folder renamed into place, and made again when the builder or the dev key changes.
std::string shared_world_root() {
  const std::string base = std::string(QELVO_BINARY_DIR) + "/test-fixtures";
  fs::create_directories(base);
  const std::string root = base + "/assessment-world";
  const std::string marker = root + "/complete";
  const std::string fingerprint = builder_fingerprint();
  const int lock = ::open((base + "/assessment-world.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("fixture lock");
  std::error_code ec;
  if (!fs::exists(marker) || qelvo::testing::read_file(marker) != fingerprint) {
    const std::string next = root + ".next";
    fs::remove_all(next, ec);
    fs::create_directories(next);
    build_world(next, std::string(QELVO_DEV_TRUST_DIR) + "/content.key");
    qelvo::testing::write_file(next + "/complete", fingerprint);
    fs::remove_all(root, ec);
    fs::rename(next, root);
  }
  ::close(lock);
  return root;
}

ReleaseWorld load_world() {
  ReleaseWorld w;
  w.root = shared_world_root();
  w.pristine_client = w.root + "/pristine/client";
  w.catalog_text = qelvo::testing::read_file(w.root + "/pristine/catalog.json");
  auto key = content_v2::load_content_trust_key(
      qelvo::testing::read_file(std::string(QELVO_DEV_TRUST_DIR) + "/content.pub"));
  if (!key) throw std::runtime_error("dev content key does not load");
  w.key = *key;
  const auto built = [&](const std::string& name) {
    const std::string dir = w.root + "/" + name;
    return BuiltRelease{dir, verify(w, dir)};
  };
  w.a1 = built("A1");
  w.a2 = built("A2");
  w.e1 = built("E1");
  w.e2 = built("E2");
  return w;
}

}  // namespace

const ReleaseWorld& world() {
  static const ReleaseWorld w = load_world();
  return w;
}

std::string target_file(TargetId t) { return std::string(files::target_relative_path(t)); }

const content_v2::Artifact& game_pak_artifact(const content_v2::VerifiedRelease& release) {
  return *std::find_if(
      release.artifacts.begin(), release.artifacts.end(),
      [](const content_v2::Artifact& a) { return a.targetId == TargetId::GamePak; });
}

void copy_client(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

ClientCase::ClientCase() : client_(dir_ / "client"), data_(dir_ / "data") {
  copy_client(world().pristine_client, client_);
  fs::create_directory(data_);
}

AssessmentEnvironment ClientCase::environment() const {
  return assessment_environment(world().key, world().catalog_text, data_);
}

void ClientCase::use_client(const std::string& source) { copy_client(source, client_); }

void ClientCase::take_target(TargetId t, const std::string& source_client) {
  fs::remove(path(t));
  if (!source_client.empty()) fs::copy_file(source_client + "/" + target_file(t), path(t));
}

void ClientCase::modify_target(TargetId t) {
  std::string bytes = qelvo::testing::read_file(path(t));
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  fs::remove(path(t));
  qelvo::testing::write_file(path(t), bytes);
}

void ClientCase::rewrite_in_place(TargetId t, const files::FileSystemTime& modified) {
  const int fd = ::open(path(t).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path(t));
  const off_t middle = static_cast<off_t>(fs::file_size(path(t)) / 2);
  char byte = 0;
  const bool changed = ::pread(fd, &byte, 1, middle) == 1 &&
                       (byte = static_cast<char>(byte ^ 0x5a), ::pwrite(fd, &byte, 1, middle) == 1);
  ::close(fd);
  if (!changed) throw std::runtime_error("rewrite " + path(t));
  set_modified(t, modified);
}

void ClientCase::set_modified(TargetId t, const files::FileSystemTime& modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, {modified.seconds, modified.nanoseconds}};
  if (::utimensat(AT_FDCWD, path(t).c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat " + path(t));
  }
}

void ClientCase::remove_target(TargetId t) { fs::remove(path(t)); }

void ClientCase::write_repair_source(std::string_view extra) {
  const std::string folder = data_ + "/.qelvo-v2-repair";
  fs::create_directories(folder);
  const std::string file = folder + "/game-pak-pristine.zst";
  if (!run("/usr/bin/zstd", {"-q", "-f", "-1", "--check", world().pristine_client + "/game_pak",
                             "-o", file})) {
    throw std::runtime_error("zstd failed");
  }
  if (!extra.empty()) {
    qelvo::testing::write_file(file, qelvo::testing::read_file(file) + std::string(extra));
  }
}

void ClientCase::accept(const std::vector<const content_v2::VerifiedRelease*>& releases) {
  const std::string pin = data_ + "/content-v2-pin.json";
  auto held = content_v2::lock_manifest_pin(pin);
  if (!held) throw std::runtime_error("pin lock");
  for (const auto* r : releases) {
    auto accepted = content_v2::accept_content_manifest(pin, *r, world().key, world().catalog_text);
    if (!accepted) throw std::runtime_error("accept: " + accepted.error().text());
  }
}

std::size_t EventLog::count(std::string_view target_id) const {
  std::size_t n = 0;
  for (const auto& e : events) n += e.target_id == target_id ? 1 : 0;
  return n;
}

Result<AssessmentVerdict, std::string> assess(const ClientCase& c,
                                              const content_v2::VerifiedRelease& required,
                                              EventLog* log) {
  auto lock = locks::take_launch_lock(c.data());
  if (!lock) return err("launch.lock: " + lock.error().text());
  EventLog ignored;
  EventLog& events = log ? *log : ignored;
  return assessment_job(c.environment(), required, c.client(), events.sink(), std::move(*lock));
}

}  // namespace qelvo::assessment::testing
