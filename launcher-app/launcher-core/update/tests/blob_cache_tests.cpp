// The re-check of a file in the blob cache against the blob it must be, with the file changed
// between the re-check's own steps: it answers true only for exactly the blob's bytes, and a file
// that grows is given up as soon as more bytes than the blob's size were read.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launcher-core/update/blob_cache.hpp"
#include "support.hpp"

#ifdef QELVO_TEST_HOOKS
#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/update/blob_test_hooks.hpp"
#endif

namespace qelvo::update {
namespace {

using namespace testing;

TEST(RecheckCachedBlob, AnswersForTheBytesThereAndAbsence) {
  const fs::path dir = scratch_dir("recheck");
  const std::string blob = pseudo_random_bytes(3, 300000);
  const files::FileIdentity id = identity_of(blob);
  std::string other = blob;
  other[299999] ^= 1;
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the blob", blob, true},
      {"one byte differs", other, false},
      {"one byte more", blob + "x", false},
      {"one byte less", blob.substr(0, blob.size() - 1), false},
      {"absent", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "blob";
    fs::remove(file);
    if (c.bytes) write_file(file, *c.bytes);
    auto r = recheck_cached_blob_job(file.string(), id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.expected);
  }
  fs::remove_all(dir);
}

#ifdef QELVO_TEST_HOOKS
void append(const fs::path& file, std::size_t n) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  const std::string bytes(n, 'g');
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Removes both seams when the test ends, however it ends.
struct Seams {
  ~Seams() {
    files::test_hooks::set_before_open({});
    blob_test_hooks::set_after_recheck_block({});
  }
};

// The file changes while it is re-checked: after its length was looked at and before it is opened,
// or between two blocks of the reading. Every change gives false; a file that grows is read no
// further than the first block that takes the count past the blob's size.
TEST(RecheckCachedBlob, AFileChangedWhileItIsRecheckedIsNotTheBlob) {
  const fs::path dir = scratch_dir("recheck-change");
  const fs::path file = dir / "blob";
  const std::string blob = pseudo_random_bytes(4, 300000);  // three blocks of the reading
  const files::FileIdentity id = identity_of(blob);
  enum class When { BeforeOpen, AfterFirstBlock };
  struct Case {
    std::string name;
    When when;
    std::function<void()> change;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"unchanged", When::AfterFirstBlock, [] {}, true},
      {"grows before it is opened", When::BeforeOpen, [&] { append(file, 1 << 20); }, false},
      {"grows while it is read", When::AfterFirstBlock, [&] { append(file, 1 << 20); }, false},
      {"grows by one byte while it is read", When::AfterFirstBlock, [&] { append(file, 1); },
       false},
      {"shrinks while it is read", When::AfterFirstBlock,
       [&] { ASSERT_EQ(::truncate(file.c_str(), 200000), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seams seams;
    fs::remove(file);
    write_file(file, blob);
    bool changed = false;
    std::vector<std::uint64_t> counts;  // what the reading had counted after each block
    const auto change_once = [&] {
      if (changed) return;
      changed = true;
      c.change();
    };
    files::test_hooks::set_before_open([&](const std::string& path) {
      if (c.when == When::BeforeOpen && path == file.string()) change_once();
    });
    blob_test_hooks::set_after_recheck_block([&](const std::string& path, std::uint64_t count) {
      if (path != file.string()) return;
      counts.push_back(count);
      if (c.when == When::AfterFirstBlock) change_once();
    });
    auto r = recheck_cached_blob_job(file.string(), id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.expected);
    EXPECT_TRUE(changed);
    ASSERT_LE(counts.size(), 3u);
    if (!counts.empty()) {
      EXPECT_LE(*std::max_element(counts.begin(), counts.end()), id.size);
    }
  }
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace qelvo::update
