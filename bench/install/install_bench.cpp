// Times the reconstruction of game_pak (read, verify and publish), the repair-source compression
// and the restoration from it, each next to its peer tools on the same files, alternating ours and
// the peer over several rounds, and prints the median and spread of each figure and ratio, the
// phases that make up ours and the peak resident memory. Peers that write flush their output as
// ours does; the fixtures are flushed to disk before the first round.
//
// Environment: QELVO_BENCH_MIB (default 2048), QELVO_BENCH_ROUNDS (default 3, at least 3).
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

namespace {

using namespace qelvo;
using bench::Clock;
using bench::die;
using bench::PhaseClock;
using bench::run_timed;
using bench::seconds_since;
using bench::spread_of;

long peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

struct Figures {
  std::map<std::string, std::vector<double>> values;
  void add(const std::string& name, double v) { values[name].push_back(v); }
  // Ours, the peer and ours / peer (or peer / ours for a throughput) under three names.
  void compare(const std::string& ours_name, double ours, const std::string& peer_name, double peer,
               const std::string& ratio_name) {
    add(ours_name, ours);
    add(peer_name, peer);
    add(ratio_name, ours / peer);
  }
  std::string operator()(const std::string& name, int digits = 2) const {
    return bench::describe(spread_of(values.at(name)), digits);
  }
};

}  // namespace

int main() {
  const char* mib_env = std::getenv("QELVO_BENCH_MIB");
  const char* rounds_env = std::getenv("QELVO_BENCH_ROUNDS");
  const std::uint64_t size = (mib_env ? std::strtoull(mib_env, nullptr, 10) : 2048) << 20;
  const int rounds = std::max(3, rounds_env ? std::atoi(rounds_env) : 3);
  char pattern[] = "/var/tmp/qelvo-install-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("mkdtemp failed");
  const std::string dir = pattern;
  const auto at = [&](const char* name) { return dir + "/" + name; };
  std::printf("size %llu MiB, %d rounds, folder %s\n", static_cast<unsigned long long>(size >> 20),
              rounds, dir.c_str());
  std::fflush(stdout);
  const bench::GamePakFixture fx = bench::write_game_pak_fixture(dir, size);
  for (const char* name : {"base", "payload", "blob"}) bench::flush_file(at(name));
  std::printf("fixtures ready, peak RSS %ld MiB, load average %.1f\n", peak_rss_mib(),
              bench::load_average());
  const files::FileIdentity& base = fx.base;
  const double mib = static_cast<double>(size) / (1 << 20);
  Figures f;
  std::vector<double> loads;

  for (int round = 0; round < rounds; ++round) {
    loads.push_back(bench::load_average());
    // 1. Reconstruction + verification against cp + sync then openssl dgst; the rebuild phase alone
    // (read base and blob, write and flush the stage) against cp + sync.
    const double cp_sync = run_timed("cp " + at("base") + " " + at("peer-copy") + " && sync " +
                                     at("peer-copy"));
    const double dgst_copy = run_timed("openssl dgst -sha256 " + at("peer-copy") + " >/dev/null");
    std::filesystem::remove(at("peer-copy"));
    PhaseClock phases;
    const double ours1 = bench::rebuild_game_pak(dir, fx, phases);
    const double rebuild =
        phases.between("game-pak-reconstructing", "game-pak-stage-verifying", ours1);
    f.compare("rebuild+verify", ours1, "peer1", cp_sync + dgst_copy, "ratio1");
    f.compare("rebuild", rebuild, "cp+sync", cp_sync, "rebuild ratio");
    f.add("stage check", phases.between("game-pak-stage-verifying", "game-pak-stage-binding", ours1));
    f.add("binding", phases.between("game-pak-stage-binding", "", ours1));

    // 2. Repair-source compression against zstd -1 -T0 --zstd=wlog=19 + sync of its output, and with
    // the verifying decode that follows it against the same plus zstd -d -c | openssl dgst.
    const double zstd_sync = run_timed("zstd -q -f -1 -T0 --zstd=wlog=19 " + at("base") + " -o " +
                                       at("peer.zst") + " && sync " + at("peer.zst"));
    const double zstd_check =
        run_timed("zstd -q -d -c " + at("peer.zst") + " | openssl dgst -sha256 >/dev/null");
    std::filesystem::remove(at("peer.zst"));
    PhaseClock compress;
    bench::write_repair_source(dir, base, compress);
    const double ours2_total = seconds_since(compress.start);
    const double ours2 =
        compress.between("repair-source-compressing", "repair-source-verifying", ours2_total);
    f.add("compress MiB/s", mib / ours2);
    f.add("zstd MiB/s", mib / zstd_sync);
    f.add("ratio2", zstd_sync / ours2);
    f.add("compress+decode", ours2_total);
    f.add("peer2 with decode", zstd_sync + zstd_check);
    f.add("ratio2 with decode", (zstd_sync + zstd_check) / ours2_total);

    // 3. Restoration + verification against zstd -d + sync + openssl dgst of the restored file; the
    // decode phase alone (decode, write, hash, flush) against zstd -d + sync.
    const double unzstd_sync = run_timed("zstd -q -f -d " + at("ours.zst") + " -o " +
                                         at("peer-restored") + " && sync " + at("peer-restored"));
    const double dgst_restored =
        run_timed("openssl dgst -sha256 " + at("peer-restored") + " >/dev/null");
    std::filesystem::remove(at("peer-restored"));
    const files::FileIdentity source{
        static_cast<std::uint64_t>(std::filesystem::file_size(at("ours.zst"))),
        bench::hex_of_file(at("ours.zst"))};
    platform::UniqueFd repair(::open(at("ours.zst").c_str(), O_RDONLY | O_CLOEXEC));
    platform::UniqueFd restored(
        ::open(at("restored").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    PhaseClock restore;
    if (auto r = install::decompress_repair_source(repair.get(), base, source, restored.get(),
                                                   restore.sink());
        !r) {
      die(r.error().text());
    }
    const double ours3 = seconds_since(restore.start);
    std::filesystem::remove(at("restored"));
    std::filesystem::remove(at("ours.zst"));
    const double decode =
        restore.between("repair-source-restoring", "repair-base-verifying", ours3);
    f.compare("restore+verify", ours3, "peer3", unzstd_sync + dgst_restored, "ratio3");
    f.compare("decode", decode, "zstd -d+sync", unzstd_sync, "decode ratio");
    std::printf("round %d done (load %.1f)\n", round + 1, loads.back());
    std::fflush(stdout);
  }

  std::printf("\nmedian (lowest-highest) of %d rounds; load average %s\n", rounds,
              bench::describe(spread_of(loads), 1).c_str());
  std::printf("reconstruction+verify: %s s; cp+sync then openssl dgst: %s s; ratio %sx\n",
              f("rebuild+verify").c_str(), f("peer1").c_str(), f("ratio1").c_str());
  std::printf("  write phase (read base + blob, write and flush the stage): %s s; cp+sync: %s s; "
              "ratio %sx (goal <= 1.1x)\n",
              f("rebuild").c_str(), f("cp+sync").c_str(), f("rebuild ratio").c_str());
  std::printf("  stage check %s s, binding %s s\n", f("stage check").c_str(), f("binding").c_str());
  std::printf("repair-source compression: %s MiB/s; zstd -1 -T0 --zstd=wlog=19 + sync: %s MiB/s; "
              "throughput ratio %sx\n",
              f("compress MiB/s", 0).c_str(), f("zstd MiB/s", 0).c_str(), f("ratio2").c_str());
  std::printf("  with its verifying decode: %s s; peer + zstd -d -c | openssl dgst: %s s; "
              "throughput ratio %sx\n",
              f("compress+decode").c_str(), f("peer2 with decode").c_str(),
              f("ratio2 with decode").c_str());
  std::printf("restore+verify: %s s; zstd -d + sync + openssl dgst: %s s; ratio %sx\n",
              f("restore+verify").c_str(), f("peer3").c_str(), f("ratio3").c_str());
  std::printf("  decode phase (decode, write, hash, flush): %s s; zstd -d + sync: %s s; ratio %sx "
              "(goal <= 1.0x)\n",
              f("decode").c_str(), f("zstd -d+sync").c_str(), f("decode ratio").c_str());
  std::printf("peak RSS %ld MiB\n", peak_rss_mib());
  std::filesystem::remove_all(dir);
  return 0;
}
