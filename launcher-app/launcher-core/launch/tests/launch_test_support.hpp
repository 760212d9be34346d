// Small client folders and catalogs for the launch tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include "launcher-core/files/file_records.hpp"
#include "platform/base/sha256.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::launch::testing {

using qelvo::testing::TempDir;

// A catalog whose executable target is `exe` (the other targets carry fixed identities).
inline std::string catalog_for(const std::string& exe) {
  auto target = [](const char* id, std::uint64_t size, const std::string& sha) {
    return std::string("{\"targetId\":\"") + id +
           "\",\"platform\":\"both\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" + sha +
           "\"}";
  };
  const std::string other = sha256::hex_of("other").value();
  return std::string("{\"schemaVersion\":1,\"catalogId\":\"velmoran-1.2.4.13-r208022\",") +
         "\"clientRevision\":\"r208022\",\"sourceArchive\":{\"fileName\":\"client.7z\"," +
         "\"size\":5,\"sha256\":\"" + other + "\"},\"targets\":[" +
         target("velmoran-executable", exe.size(), sha256::hex_of(exe).value()) + "," +
         target("cry-render-d3d10", 5, other) + "," + target("cry-system", 5, other) + "," +
         target("game-pak", 5, other) + "]}";
}

// <root>/bin32/velmoran.exe with `exe` (mode 0755), and the folders game/db.
inline void make_client(const std::string& root, const std::string& exe) {
  std::filesystem::create_directories(root + "/bin32");
  std::filesystem::create_directories(root + "/game/db");
  qelvo::testing::write_file(root + "/bin32/velmoran.exe", exe);
  ::chmod((root + "/bin32/velmoran.exe").c_str(), 0755);
}

// Changes the mode of a probe file in `folder` until the file system gives it a status-change
// time later than `stamp`'s (at most a minute; true when it did). A change made to a file after
// that gets a status-change time of its own, however coarse the file system's clock is.
inline bool clock_passes_stamp(const std::string& folder, const files::FileChangeStamp& stamp) {
  const auto& unix_stamp = std::get<files::UnixChangeStamp>(stamp);
  const std::string probe = folder + "/clock-probe";
  qelvo::testing::write_file(probe, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool passed = false;
  for (int i = 0; i < 100000 && !passed && std::chrono::steady_clock::now() < deadline; ++i) {
    struct stat st {};
    if (::chmod(probe.c_str(), i % 2 == 0 ? 0600 : 0644) != 0 || ::stat(probe.c_str(), &st) != 0) {
      break;
    }
    passed = st.st_ctim.tv_sec > unix_stamp.changed_seconds ||
             (st.st_ctim.tv_sec == unix_stamp.changed_seconds &&
              st.st_ctim.tv_nsec > unix_stamp.changed_nanoseconds);
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::filesystem::remove(probe);
  return passed;
}

}  // namespace qelvo::launch::testing
