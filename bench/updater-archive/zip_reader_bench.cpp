// The update archive's ZIP reader on archives of many entries, side by side with `unzip -tqq` in
// the same run, alternating ours and the peer over several rounds (median and spread):
//  - the reader alone: the central directory, then every entry's local header and content;
//  - the updater's extraction of the archive into an empty stage folder.
// Each archive is the root folder's record repeated, each with its own local header, followed by
// the two managed programs: the shape a signed archive of that many entries takes that the updater
// accepts. The archives are written directly in the ZIP format; no tool writes repeated records.
//
// Usage: zip_reader_bench [folder] [rounds]   (default: $TMPDIR or /tmp, 3)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/bench_stats.hpp"
#include "launcher-updater/program/archive.hpp"
#include "launcher-updater/program/zip_reader.hpp"
#include "launcher-updater/tests/zip_craft.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace updater = qelvo::updater;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `entries` records: the root folder's record repeated, then the launcher and the updater.
void write_archive(const std::string& path, std::size_t entries) {
  const std::string root = std::string(updater::kUpdateLayout.platform) + "/";
  std::vector<updater::testing::ZipSpec> specs;
  specs.reserve(entries);
  for (std::size_t i = 0; i + 2 < entries; ++i) specs.push_back({root, "", {}, false});
  specs.push_back({root + "qelvo-launcher.exe", std::string(200000, 'L')});
  specs.push_back({root + "qelvo-launcher-updater.exe", std::string(50000, 'U')});
  const std::string bytes = updater::testing::craft_zip_bytes(specs);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) fail("cannot write " + path);
}

// Seconds for the reader to open the archive and read every entry's content to its end.
double read_every_entry(const std::string& path) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path);
  auto zip = updater::ZipArchive::open(fd);
  if (!zip) fail(zip.error());
  std::vector<char> buffer(8192);
  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto entry = zip->entry(i);
    if (!entry) fail(entry.error());
    auto content = zip->open_content(*entry);
    if (!content) fail(content.error());
    for (;;) {
      auto got = content->read(buffer.data(), buffer.size());
      if (!got) fail(got.error().text);
      if (*got == 0) break;
    }
  }
  const double seconds = seconds_since(start);
  ::close(fd);
  return seconds;
}

// Seconds for the updater's extraction of the archive into the empty folder `stage`.
double extract_into(const std::string& path, const std::string& stage) {
  fs::remove_all(stage);
  fs::create_directory(stage);
  const auto start = Clock::now();
  auto fd = updater::open_update_archive(path);
  if (!fd) fail(fd.error().text());
  auto done = updater::extract_update_archive(fd->get(), stage, updater::kUpdateLayout);
  if (!done) fail(done.error().text());
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (rounds < 1) fail("rounds must be at least 1");
  std::string folder = parent + "/zip-reader-bench-XXXXXX";
  if (!::mkdtemp(folder.data())) fail("cannot make a folder under " + parent);

  std::printf("%-8s %-24s %-24s %-24s %s\n", "entries", "reader s", "extraction s", "unzip -tqq s",
              "load");
  for (const std::size_t entries : {std::size_t{1000}, std::size_t{65000}}) {
    const std::string archive = folder + "/update-" + std::to_string(entries) + ".zip";
    write_archive(archive, entries);
    std::vector<double> reader, extraction, peer;
    for (int round = 0; round < rounds; ++round) {
      reader.push_back(read_every_entry(archive));
      extraction.push_back(extract_into(archive, folder + "/stage"));
      peer.push_back(qelvo::bench::run_timed("unzip -tqq '" + archive + "' >/dev/null"));
    }
    std::printf("%-8zu %-24s %-24s %-24s %.2f\n", entries,
                qelvo::bench::describe(qelvo::bench::spread_of(reader), 3).c_str(),
                qelvo::bench::describe(qelvo::bench::spread_of(extraction), 3).c_str(),
                qelvo::bench::describe(qelvo::bench::spread_of(peer), 3).c_str(),
                qelvo::bench::load_average());
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return 0;
}
