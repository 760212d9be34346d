// Downloads one large blob from the in-process test service (HTTPS on 127.0.0.1) with each peer,
// alternating over several rounds: the launcher's blob download (every byte written to the partial
// file, hashed while it arrives, flushed to disk, published by hard link) and `curl --cacert <ca>
// -o <file>` against the same URL followed by `sync <file>`, so that both end with the file on
// disk. Prints each round, then the median and spread of each throughput and of their ratio
// (goal: at least 0.9), with the load average.
//
// Usage: update_bench [folder] [MiB] [rounds]   (default: $TMPDIR or /tmp, 1024, 3)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/bench_files.hpp"
#include "../support/bench_stats.hpp"
#include "launcher-core/update/blob_download.hpp"
#include "launcher-core/url/url.hpp"
#include "platform/base/sha256.hpp"
#include "test-service/test_service.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qelvo::bench::kMiB;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string file_sha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto d = qelvo::sha256::hash_descriptor(fd);
  ::close(fd);
  return d ? qelvo::sha256::to_hex(d->digest) : std::string();
}

// `curl` to `out`, then `sync out`; seconds from the start to the flushed file.
double run_curl(const std::string& ca, const std::string& url, const std::string& out) {
  fs::remove(out);
  return qelvo::bench::run_timed(
      "curl --silent --show-error --fail --http1.1 --cacert '" + ca +
      "' -H 'Authorization: Bearer bench' -o '" + out + "' '" + url + "' && sync '" + out + "'");
}

double run_launcher(const qelvo::api::ApiClient& api, const qelvo::files::FileIdentity& id,
                    const std::string& cache) {
  fs::remove_all(cache);
  qelvo::SecretString token(std::string_view("bench"));
  qelvo::update::BlobDownloadRequest rq;
  rq.identity = id;
  rq.cache_dir = cache;
  rq.api = &api;
  rq.access_token = &token;
  const auto start = Clock::now();
  auto r = qelvo::update::download_content_blob(rq);
  const double s = seconds_since(start);
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const fs::path dir = fs::path(base) / ("update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string blob = (dir / "blob").string();
  if (!qelvo::bench::write_pseudo_random_file(blob, mib)) {
    std::fprintf(stderr, "cannot write %s\n", blob.c_str());
    return 1;
  }
  qelvo::bench::flush_file(blob);
  const qelvo::files::FileIdentity id{mib * kMiB, file_sha256(blob)};

  qelvo::test_service::ServiceOptions options;
  options.trust_dir = dir / "trust";
  qelvo::test_service::TestService service(options);
  qelvo::test_service::Answer answer;
  answer.headers.emplace_back("Content-Type", "application/octet-stream");
  answer.headers.emplace_back("ETag", "\"sha256-" + id.sha256 + "\"");
  answer.body_file = blob;
  answer.ranges = true;
  answer.piece_size = 1 << 20;
  const std::string path = "/content/assets/" + id.sha256;
  service.script("GET", path, answer);

  qelvo::api::ApiClientOptions api_options;
  api_options.trusted_roots = service.ca_pem();
  auto api = qelvo::api::new_api_client(qelvo::url::parse(service.base_url()).value(), api_options);
  if (!api) {
    std::fprintf(stderr, "api client: %s\n", api.error().text().c_str());
    return 1;
  }
  const std::string url = service.url(path);
  const std::string ca = service.ca_file().string();
  const std::string curl_out = (dir / "curl-out").string();
  const std::string cache = (dir / "content-v2").string();

  const int rounds = argc > 3 ? std::max(3, std::atoi(argv[3])) : 3;
  std::vector<double> launcher_mbs, curl_mbs, ratio, loads;
  const double mb = static_cast<double>(id.size) / 1e6;
  for (int round = 0; round < rounds; ++round) {
    loads.push_back(qelvo::bench::load_average());
    const double c = run_curl(ca, url, curl_out);
    const double l = run_launcher(*api, id, cache);
    std::printf("round %d: curl + sync %.2f s (%.0f MB/s), launcher %.2f s (%.0f MB/s), load %.1f\n",
                round + 1, c, mb / c, l, mb / l, loads.back());
    curl_mbs.push_back(mb / c);
    launcher_mbs.push_back(mb / l);
    ratio.push_back(c / l);
  }
  using qelvo::bench::describe;
  using qelvo::bench::spread_of;
  std::printf("blob %llu MiB, median (lowest-highest) of %d rounds, load average %s: launcher %s "
              "MB/s, curl + sync %s MB/s, ratio %s (goal >= 0.90)\n",
              static_cast<unsigned long long>(mib), rounds, describe(spread_of(loads), 1).c_str(),
              describe(spread_of(launcher_mbs), 0).c_str(), describe(spread_of(curl_mbs), 0).c_str(),
              describe(spread_of(ratio)).c_str());
  service.stop();
  fs::remove_all(dir);
  return 0;
}
