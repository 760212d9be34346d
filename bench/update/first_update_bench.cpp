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
// Usage: first_update_bench [MiB] [rounds]   (default 2048, 3; folder under /var/tmp)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../support/bench_stats.hpp"
#include "../support/install_steps.hpp"
#include "launcher-core/assessment/target_hash.hpp"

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
        const double done = bench::rebuild_game_pak(dir, fx, phases);
        mine[4] = phases.first("game-pak-stage-verifying");
        mine[5] = phases.first("game-pak-stage-binding") - mine[4];
        mine[6] = done - mine[4] - mine[5];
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
  std::filesystem::remove_all(dir);
  return 0;
}
