// Assesses a client whose game archive is large (2 GiB unless told) against a release that names
// its files as final: the first run hashes the archive and records the receipt, the second run
// takes the receipt. `openssl dgst -sha256` hashes the same file in the same run. Each of three
// rounds removes the receipt, times openssl, then the first and the second assessment; the best
// of each is printed with the ratio of the first run's hash rate to openssl's.
//
// Goals: second run under 50 ms whatever the size; first run at least 0.95x openssl's rate.
//
// Usage: assessment_bench [folder] [game archive MiB]   (default: $TMPDIR or /tmp, 2048)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/bench_files.hpp"
#include "launcher-core/assessment/jobs.hpp"
#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qelvo;
using Clock = std::chrono::steady_clock;
using bench::kMiB;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

std::string read_all(const std::string& path) {
  auto bytes = files::read_bounded_file(path, 64 * kMiB);
  if (!bytes || !*bytes) fail("cannot read " + path);
  return **bytes;
}

files::FileIdentity identity_of_file(const std::string& path) {
  auto file = files::open_regular_file(path);
  if (!file) fail("cannot open " + path);
  auto id = files::identity_of_open_file(*file, path);
  if (!id) fail("cannot hash " + path);
  return *id;
}

// Seconds for `openssl dgst -sha256 <path>`; its digest goes to `hex`.
double openssl_seconds(const std::string& path, std::string& hex) {
  auto run = bench::time_openssl_sha256(path);
  if (!run) fail("openssl dgst failed");
  hex = run->hex;
  return run->seconds;
}

// A release that names the client's current files as final (the game archive over the catalog's
// pristine base).
content_v2::VerifiedRelease release_of(const std::string& client, const std::string& catalog,
                                       const files::FileIdentity& game_pak) {
  content_v2::VerifiedRelease r;
  r.manifestSha256 = sha256::hex_of("assessment bench release").value();
  r.sequence = 1;
  r.platform = files::ClientPlatform::Windows;
  auto base = content_v2::catalog_target(catalog, content_v2::CatalogTargetKind::GamePak);
  if (!base) fail("catalog: " + base.error().text());
  for (files::TargetId t : files::kTargetIds) {
    content_v2::Artifact a;
    a.artifactId = std::string(files::target_id_json(t));
    a.targetId = t;
    a.validator = t == files::TargetId::ClientCompact ? content_v2::ArtifactValidator::Sqlite
                                                      : content_v2::ArtifactValidator::Sha256;
    if (t == files::TargetId::GamePak) {
      a.final = game_pak;
      a.representation = {content_v2::RepresentationKind::SparseV1, *base,
                          files::FileIdentity{1, sha256::hex_of("sparse blob").value()}};
    } else {
      a.final = identity_of_file(client + "/" + std::string(files::target_relative_path(t)));
      a.representation = {content_v2::RepresentationKind::Full, {}, a.final};
    }
    r.artifacts.push_back(std::move(a));
  }
  return r;
}

double assess_seconds(const assessment::AssessmentEnvironment& env,
                      const content_v2::VerifiedRelease& release, const std::string& client,
                      std::size_t& game_pak_events) {
  game_pak_events = 0;
  const auto start = Clock::now();
  auto lock = locks::take_launch_lock(env.data_dir);
  if (!lock) fail("launch.lock: " + lock.error().text());
  auto verdict = assessment::assessment_job(
      env, release, client,
      [&](const assessment::VerificationProgressEvent& e) {
        if (e.target_id == "game-pak") ++game_pak_events;
      },
      std::move(*lock));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!verdict) fail("assessment failed: " + verdict.error());
  if (*verdict != assessment::AssessmentVerdict::Ready) fail("client is not ready");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  const std::string pristine = QELVO_DEV_PRISTINE_DIR;

  const std::string root_template = folder + "/qelvo-assessment-bench-XXXXXX";
  std::vector<char> root_buf(root_template.begin(), root_template.end());
  root_buf.push_back('\0');
  if (!::mkdtemp(root_buf.data())) fail("mkdtemp in " + folder);
  const std::string root = root_buf.data();
  const std::string client = root + "/client";
  const std::string data = root + "/data";
  fs::copy(pristine + "/client", client, fs::copy_options::recursive);
  fs::create_directory(data);
  fs::remove(client + "/game_pak");
  if (!bench::write_pseudo_random_file(client + "/game_pak", mib)) fail("cannot write the archive");

  const std::string catalog = read_all(pristine + "/catalog.json");
  std::string openssl_hex;
  openssl_seconds(client + "/game_pak", openssl_hex);  // warms the page cache
  const files::FileIdentity game_pak{mib * kMiB, openssl_hex};
  const auto release = release_of(client, catalog, game_pak);
  auto trust = content_v2::ContentTrustKey{};
  const auto env = assessment::assessment_environment(trust, catalog, data);

  constexpr int kRounds = 3;
  double best_openssl = 1e9, best_first = 1e9, best_second = 1e9;
  std::size_t first_events = 0, second_events = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!assessment::discard_file(env.receipt_path)) fail("cannot remove the receipt");
    std::string hex;
    best_openssl = std::min(best_openssl, openssl_seconds(client + "/game_pak", hex));
    if (hex != openssl_hex) fail("openssl digests differ between rounds");
    best_first = std::min(best_first, assess_seconds(env, release, client, first_events));
    best_second = std::min(best_second, assess_seconds(env, release, client, second_events));
    if (first_events == 0 || second_events != 0) fail("the receipt was not used as expected");
  }
  fs::remove_all(root);

  const double bytes = static_cast<double>(mib * kMiB);
  const double openssl_rate = bytes / best_openssl / 1e6;
  const double first_rate = bytes / best_first / 1e6;
  std::printf("game archive            %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("openssl dgst -sha256    %.0f MB/s (%.3f s)\n", openssl_rate, best_openssl);
  std::printf("first run (hash)        %.0f MB/s (%.3f s)\n", first_rate, best_first);
  std::printf("ratio first / openssl   %.3f (goal >= 0.95)\n", first_rate / openssl_rate);
  std::printf("second run (receipt)    %.2f ms (goal < 50 ms)\n", best_second * 1e3);
  return 0;
}
