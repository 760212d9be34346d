// The resident memory of the launcher's back end (the headless driver, a process of its own in a
// private session bus with its own keyring) over many command rounds, against the local service
// serving a signed release of the dev pristine client, with a signed-in retained session:
//   - without a keyring call: each round `get_state` and `get_settings`;
//   - with keyring reads and writes: each round `refresh_status` (which reads the retained session
//     from the keyring and stores the rotated one), `get_state` and `get_settings`.
// Each phase first runs its warm-up rounds, then its rounds; the driver's resident set (VmRSS) is
// printed after the warm-up and after every step of rounds, with its growth since the warm-up,
// both phases side by side. A back end that kept something behind at each keyring call grows
// with the rounds of the second phase only.
//
// Build it in the `run` preset (without sanitizers, whose allocator keeps freed memory in
// quarantine) and run it in the test environment:
//   scripts/with-test-env build/run/bench/keyring-memory/keyring_memory_bench [rounds] [step]
// rounds: default 2000; step: default 250. The warm-up is 100 rounds.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/resident_memory.hpp"
#include "child_process.hpp"
#include "driver_harness.hpp"
#include "process_scan.hpp"
#include "scratch_folder.hpp"
#include "test-service/test_service.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace qelvo::testing;
namespace test_service = qelvo::test_service;
using nlohmann::json;
using qelvo::bench::resident_kib;

namespace {

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "Pw-keyring-memory-bench";
constexpr long kWarmUpRounds = 100;

struct Sample {
  long rounds = 0;
  long rss_kib = -1;
};

struct Phase {
  std::vector<Sample> samples;  // the first one after the warm-up (rounds 0)
  long failures = 0;            // rounds with a command that answered an error
  double ms_per_round = 0;
};

// Runs the warm-up, then `rounds` rounds of `commands`, sampling the driver's resident set.
Phase run_phase(DriverRun& run, pid_t driver, const std::vector<std::string>& commands, long rounds,
                long step) {
  Phase phase;
  auto round = [&] {
    bool failed = false;
    for (const std::string& command : commands) failed |= !run.call(command).contains("ok");
    phase.failures += failed;
    run.take_events();
  };
  for (long i = 0; i < kWarmUpRounds; ++i) round();
  phase.failures = 0;
  phase.samples.push_back({0, resident_kib(driver)});
  const auto start = Clock::now();
  for (long i = 1; i <= rounds; ++i) {
    round();
    if (i % step == 0 || i == rounds) phase.samples.push_back({i, resident_kib(driver)});
  }
  phase.ms_per_round =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  return phase;
}

void print_phases(const Phase& without, const Phase& with) {
  std::printf("%8s | %28s | %28s\n", "", "without keyring calls", "with keyring reads and writes");
  std::printf("%8s | %12s %15s | %12s %15s\n", "rounds", "RSS KiB", "growth KiB", "RSS KiB",
              "growth KiB");
  for (std::size_t i = 0; i < without.samples.size() && i < with.samples.size(); ++i) {
    std::printf("%8ld | %12ld %15ld | %12ld %15ld\n", without.samples[i].rounds,
                without.samples[i].rss_kib,
                without.samples[i].rss_kib - without.samples.front().rss_kib,
                with.samples[i].rss_kib, with.samples[i].rss_kib - with.samples.front().rss_kib);
  }
  std::printf("%8s | %12.2f %15s | %12.2f %15s\n", "ms/round", without.ms_per_round, "",
              with.ms_per_round, "");
  std::printf("rounds with a failed command: %ld without, %ld with keyring calls\n",
              without.failures, with.failures);
}

int run_bench(long rounds, long step) {
  const fs::path root = make_scratch_folder("kmb");
  const fs::path release_dir = root / "release";
  ChildResult made = run_child(
      {QELVO_PYTHON3, QELVO_RELEASE_BUILDER, "release", "--pristine", QELVO_DEV_PRISTINE_DIR,
       "--key", std::string(QELVO_DEV_TRUST_DIR) + "/content.key", "--out", release_dir.string()},
      {{"PATH", env_or("PATH", "/usr/bin:/bin")}, {"HOME", env_or("HOME", "/tmp")}}, "", 120s);
  if (made.exit_code != 0) {
    std::fprintf(stderr, "the release builder failed: %s\n", made.err.c_str());
    return 1;
  }
  test_service::ServiceOptions options;
  options.ca_cert_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.pem";
  options.ca_key_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.key";
  test_service::TestService service(options);
  service.serve_release(test_service::ReleaseSite{release_dir, {}});
  service.add_account(test_service::Account{kUser, kPassword, false});

  DriverHome home{root / "player"};
  home.create(service.base_url());
  int code = 0;
  {
    DriverRun run(home, QELVO_DRIVER);
    run.call("initialize");
    const json login =
        run.call("login " + json{{"username", kUser}, {"password", kPassword}}.dump());
    const std::vector<int> drivers = processes_in(home.root / "install");
    if (!login.contains("ok") || drivers.size() != 1) {
      std::fprintf(stderr, "sign-in failed (%s) or the driver was not found (%zu processes)\n",
                   login.dump().c_str(), drivers.size());
      code = 1;
    } else {
      const Phase without = run_phase(run, drivers[0], {"get_state", "get_settings"}, rounds, step);
      service.clear_requests();
      const Phase with =
          run_phase(run, drivers[0], {"refresh_status", "get_state", "get_settings"}, rounds, step);
      print_phases(without, with);
      code = without.failures == 0 && with.failures == 0 ? 0 : 1;
    }
    run.end();
  }
  service.stop();
  remove_scratch_folder(root);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 2000;
  const long step = argc > 2 ? std::atol(argv[2]) : 250;
  if (rounds < 1 || step < 1) {
    std::fprintf(stderr, "usage: keyring_memory_bench [rounds >= 1] [step >= 1]\n");
    return 2;
  }
  return run_bench(rounds, step);
}
