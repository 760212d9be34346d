// The whole first update of a large game archive through the install code, pass by pass, against
// the same passes at their peers' speed measured in the same run on the same files, over several
// rounds that alternate which side runs first (median and spread of each figure and ratio):
//   identify the archive                  openssl dgst
//   write the repair source               zstd -1 -T0 --zstd=wlog=19 + sync
//   its verifying decode                  zstd -d -c | openssl dgst
//   the binding decode of the published   zstd -d -c | openssl dgst
//   rebuild the archive (sparse-v1)       cp + sync
//   check the stage                       openssl dgst
//   bind the published archive            openssl dgst
// The reference is the sum of the peer column; "peers alone" is openssl dgst + zstd + sync + cp +
// sync, the work the update would be without its required verifications. The fixtures are flushed
// to disk before the first round.
//
// Then what follows the rebuild in an update and at the next start, timed the same way: the install
// pass's check of the archive (its stage moved into place, the wait for the drive's timestamp tick
// that lets the receipt vouch, the hash) with the receipt recorded after it, the update's final
// scan of the archive, and the next start's check of it. The last two take the receipt and hash
// nothing (each round says whether they hashed); a pass over the archive (openssl dgst) is shown
// beside them for what a check that hashes costs.
//
// Usage: first_update_bench [MiB] [rounds]   (default 2048, 3; folder under /var/tmp)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../support/bench_stats.hpp"
#include "../support/install_steps.hpp"
#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/assessment/release_target_check.hpp"
#include "launcher-core/assessment/target_hash.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/install/client_root.hpp"

namespace {

using namespace qelvo;
using bench::Clock;
using bench::die;
using bench::PhaseClock;
using bench::run_timed;
using bench::seconds_since;
using bench::spread_of;

struct Pass {
  const char* name;
  const char* peer;
};

constexpr Pass kPasses[] = {
    {"identify", "openssl dgst"},
    {"repair source", "zstd -1 -T0 --zstd=wlog=19 + sync"},
    {"verifying decode", "zstd -d -c | openssl dgst"},
    {"binding decode", "zstd -d -c | openssl dgst"},
    {"rebuild", "cp + sync"},
    {"stage check", "openssl dgst"},
    {"binding", "openssl dgst"},
};
constexpr std::size_t kPassCount = sizeof kPasses / sizeof kPasses[0];

// What follows the rebuild, each timed by this machine's clock.
struct AfterRebuild {
  double install_check = 0;  // the move, the wait, the hash and the receipt
  double before_hash = 0;    // of which: until the check's first hashed block was reported
  double final_scan = 0;
  double next_check = 0;
  bool scan_hashed = false;
  bool next_hashed = false;
};

// game_pak's check by the update's final scan or a later start, with the receipt: whether it
// hashed the archive, and the seconds it took.
std::pair<bool, double> check_game_pak(const content_v2::VerifiedRelease& release,
                                       const std::string& dir, const std::string& receipt,
                                       const files::FileIdentity& final_identity) {
  PhaseClock clock;
  const std::array<files::FileIdentity, 1> candidates{final_identity};
  auto match =
      assessment::check_target_against_release(release, dir, receipt, files::TargetId::GamePak,
                                               dir + "/game_pak", candidates, clock.sink());
  const double took = seconds_since(clock.start);
  if (!match || !match->matched()) die("the final check of game_pak failed");
  return {!clock.marks.empty(), took};
}

// The install pass's check of the rebuilt archive (its stage moved over game_pak), the receipt it
// leaves, then the final scan and the next start's check; game_pak is removed afterwards.
AfterRebuild install_and_check(const std::string& dir, install::VerifiedTargetFile stage,
                               const files::FileIdentity& final_identity) {
  content_v2::VerifiedRelease release;
  release.manifestSha256 = final_identity.sha256;  // any digest names the bench's release
  release.sequence = 1;
  const std::string receipt = dir + "/game-pak-verification-v1.json";
  auto root_sha256 = install::client_root_sha256(dir);
  if (!root_sha256) die(root_sha256.error().text());
  AfterRebuild out;
  {
    PhaseClock clock;
    auto placed = assessment::verification_checks().verify_target_at_path(
        dir, install::PreparedTarget{install::PreparedTarget::Kind::Stage, std::move(stage)},
        clock.sink());
    if (!placed) die(placed.error().text());
    if (!assessment::record_verification_receipt(receipt, release, *root_sha256,
                                                 placed->identity, placed->stamp,
                                                 placed->hashed_after)) {
      die("the receipt could not be recorded");
    }
    out.install_check = seconds_since(clock.start);
    out.before_hash = clock.first("install-game-pak");
  }
  std::tie(out.scan_hashed, out.final_scan) = check_game_pak(release, dir, receipt, final_identity);
  std::tie(out.next_hashed, out.next_check) = check_game_pak(release, dir, receipt, final_identity);
  std::filesystem::remove(dir + "/game_pak");
  std::filesystem::remove(receipt);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048) << 20;
  const int rounds = std::max(3, argc > 2 ? std::atoi(argv[2]) : 3);
  char pattern[] = "/var/tmp/qelvo-first-update-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("mkdtemp failed");
  const std::string dir = pattern;
  const auto at = [&](const char* name) { return dir + "/" + name; };
  std::printf("archive %llu MiB, %d rounds, folder %s\n",
              static_cast<unsigned long long>(size >> 20), rounds, dir.c_str());
  std::fflush(stdout);
  const bench::GamePakFixture fx = bench::write_game_pak_fixture(dir, size);
  for (const char* name : {"base", "payload", "blob"}) bench::flush_file(at(name));
  const files::FileIdentity& base = fx.base;

  std::vector<double> ours[kPassCount], peers[kPassCount];
  std::vector<double> total, reference, alone, vs_reference, vs_alone, loads;
  std::vector<double> install_check, before_hash, final_scan, next_check, archive_hash, whole;
  int scans_hashed = 0, next_hashed = 0;
  for (int round = 0; round < rounds; ++round) {
    loads.push_back(bench::load_average());
    // The peers, pass by pass.
    double peer[kPassCount];
    const auto run_peers = [&] {
      peer[0] = run_timed("openssl dgst -sha256 " + at("base") + " >/dev/null");
      peer[1] = run_timed("zstd -q -f -1 -T0 --zstd=wlog=19 " + at("base") + " -o " +
                          at("peer.zst") + " && sync " + at("peer.zst"));
      peer[2] = run_timed("zstd -q -d -c " + at("peer.zst") + " | openssl dgst -sha256 >/dev/null");
      peer[3] = run_timed("zstd -q -d -c " + at("peer.zst") + " | openssl dgst -sha256 >/dev/null");
      peer[4] =
          run_timed("cp " + at("base") + " " + at("peer-copy") + " && sync " + at("peer-copy"));
      peer[5] = run_timed("openssl dgst -sha256 " + at("peer-copy") + " >/dev/null");
      peer[6] = run_timed("openssl dgst -sha256 " + at("peer-copy") + " >/dev/null");
      archive_hash.push_back(run_timed("openssl dgst -sha256 " + at("peer-copy") + " >/dev/null"));
      std::filesystem::remove(at("peer.zst"));
      std::filesystem::remove(at("peer-copy"));
    };
    // Ours, the same passes through the install code.
    double mine[kPassCount];
    const auto run_ours = [&] {
      const auto start = Clock::now();
      {
        platform::UniqueFd fd(::open(at("base").c_str(), O_RDONLY | O_CLOEXEC));
        auto id = assessment::hash_target_with_progress(
            fd.get(), files::TargetId::GamePak, base.size, assessment::VerificationMode::Plain, {});
        if (!id || !(id.value() == base)) die("identify failed");
      }
      mine[0] = seconds_since(start);
      {
        PhaseClock phases;
        platform::UniqueFd stage = bench::write_repair_source(dir, base, phases);
        const double done = seconds_since(phases.start);
        mine[1] = phases.first("repair-source-verifying");
        mine[2] = done - mine[1];
        const auto bind_start = Clock::now();
        auto bound = install::decode_repair_source(
            stage.get(), base, install::RepairSourcePhase::BindingRepairSource, {});
        if (!bound) die(bound.error().text());
        mine[3] = seconds_since(bind_start);
      }
      {
        PhaseClock phases;
        install::VerifiedTargetFile stage =
            bench::apply_game_pak_fixture(dir, fx, at("game_pak-stage"), phases);
        const double done = seconds_since(phases.start);
        mine[4] = phases.first("game-pak-stage-verifying");
        mine[5] = phases.first("game-pak-stage-binding") - mine[4];
        mine[6] = done - mine[4] - mine[5];
        const AfterRebuild after = install_and_check(dir, std::move(stage), fx.header.target);
        install_check.push_back(after.install_check);
        before_hash.push_back(after.before_hash);
        final_scan.push_back(after.final_scan);
        next_check.push_back(after.next_check);
        scans_hashed += after.scan_hashed ? 1 : 0;
        next_hashed += after.next_hashed ? 1 : 0;
      }
      std::filesystem::remove(at("ours.zst"));
    };
    // Which side runs first alternates from round to round, so that neither always finds the
    // page cache and the disk as the other left them.
    const bool peers_first = round % 2 == 0;
    if (peers_first) {
      run_peers();
      run_ours();
    } else {
      run_ours();
      run_peers();
    }

    double t = 0, ref = 0;
    for (std::size_t i = 0; i < kPassCount; ++i) {
      ours[i].push_back(mine[i]);
      peers[i].push_back(peer[i]);
      t += mine[i];
      ref += peer[i];
    }
    const double bare = peer[0] + peer[1] + peer[4];
    total.push_back(t);
    whole.push_back(t + install_check.back() + final_scan.back());
    reference.push_back(ref);
    alone.push_back(bare);
    vs_reference.push_back(t / ref);
    vs_alone.push_back(t / bare);
    std::printf(
        "round %d (%s first): ours %.2f s, reference %.2f s (%.2fx), peers alone %.2f s "
        "(%.2fx), load %.1f\n",
        round + 1, peers_first ? "peers" : "ours", t, ref, t / ref, bare, t / bare, loads.back());
    std::fflush(stdout);
  }

  std::printf("\nmedian (lowest-highest) of %d rounds, seconds; load average %s\n", rounds,
              bench::describe(spread_of(loads), 1).c_str());
  std::printf("%-18s %-20s %-20s %-18s %s\n", "pass", "ours", "peer", "ratio", "peer is");
  for (std::size_t i = 0; i < kPassCount; ++i) {
    std::vector<double> ratio;
    for (int r = 0; r < rounds; ++r) ratio.push_back(ours[i][r] / peers[i][r]);
    std::printf("%-18s %-20s %-20s %-18s %s\n", kPasses[i].name,
                bench::describe(spread_of(ours[i])).c_str(),
                bench::describe(spread_of(peers[i])).c_str(),
                bench::describe(spread_of(ratio)).c_str(), kPasses[i].peer);
  }
  std::printf(
      "whole first update: %s s; reference (sum of the peers) %s s: ratio %sx "
      "(goal <= 1.15x)\n",
      bench::describe(spread_of(total)).c_str(), bench::describe(spread_of(reference)).c_str(),
      bench::describe(spread_of(vs_reference)).c_str());
  std::printf(
      "against the three peers alone (openssl dgst + zstd + sync + cp + sync) %s s: "
      "ratio %sx\n",
      bench::describe(spread_of(alone)).c_str(), bench::describe(spread_of(vs_alone)).c_str());
  std::printf("\nafter the rebuild, seconds (median (lowest-highest) of %d rounds)\n", rounds);
  std::printf("%-40s %s\n", "install check, receipt recorded",
              bench::describe(spread_of(install_check)).c_str());
  std::printf("%-40s %s\n", "  of which before its first hashed block",
              bench::describe(spread_of(before_hash)).c_str());
  std::printf("%-40s %s (hashed game_pak in %d of %d rounds)\n", "final scan of game_pak",
              bench::describe(spread_of(final_scan), 4).c_str(), scans_hashed, rounds);
  std::printf("%-40s %s (hashed game_pak in %d of %d rounds)\n", "next start's check of game_pak",
              bench::describe(spread_of(next_check), 4).c_str(), next_hashed, rounds);
  std::printf("%-40s %s\n", "a pass over the archive (openssl dgst)",
              bench::describe(spread_of(archive_hash)).c_str());
  std::printf("whole update (the passes above, the install check and the final scan): %s s\n",
              bench::describe(spread_of(whole)).c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
