// A hashing pipeline whose thread cannot be started: no thread is left running, nothing waits, and
// the steps that hash through a pipeline fail with their own error naming the cause.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "launcher-core/install/hash_pipeline.hpp"
#include "launcher-core/install/pipeline_test_hooks.hpp"
#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/sparse_reconstruct.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "platform/os/fd.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

#ifdef QELVO_TEST_HOOKS

constexpr const char* kCause = "a hashing thread could not be started: Resource temporarily unavailable";

// While alive, the start of every pipeline thread numbered `thread` fails as the system refuses a
// thread (std::thread's EAGAIN).
class RefusedThreadStart {
 public:
  explicit RefusedThreadStart(std::size_t thread) {
    pipeline_test_hooks::set_before_thread_start([thread](std::size_t starting) {
      if (starting == thread) throw std::system_error(EAGAIN, std::generic_category());
    });
  }
  ~RefusedThreadStart() { pipeline_test_hooks::set_before_thread_start(nullptr); }
  RefusedThreadStart(const RefusedThreadStart&) = delete;
  RefusedThreadStart& operator=(const RefusedThreadStart&) = delete;
};

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

platform::UniqueFd open_file(const std::string& path, int flags) {
  platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

TEST(HashPipelineStart, AThreadThatCannotStartLeavesNoneRunningAndNothingWaits) {
  struct Case {
    const char* name;
    bool writes;
    std::size_t refused;  // the thread that cannot start
  };
  const Case cases[] = {
      {"hashing only, its hashing thread", false, 0},
      {"writing, its hashing thread", true, 0},
      {"writing, its writing thread after the hashing thread started", true, 1},
  };
  TempDir dir;
  const std::string bytes = random_bytes(4096, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "out", "");
    platform::UniqueFd out = open_file(dir / "out", O_WRONLY);
    const std::size_t before = threads_of_this_process();
    {
      RefusedThreadStart refused(c.refused);
      HashPipeline pipe(bytes.size(), c.writes ? out.get() : -1);
      EXPECT_EQ(threads_of_this_process(), before);
      auto started = pipe.started();
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), kCause);
      EXPECT_EQ(started.error().code, EAGAIN);
      // More slots than the ring holds are passed on without a thread to take them.
      for (std::size_t i = 0; i < HashPipeline::kBuffers * 3; ++i) {
        std::copy(bytes.begin(), bytes.end(), pipe.buffer());
        pipe.hash(bytes.size());
      }
      EXPECT_TRUE(pipe.failed());
      EXPECT_EQ(pipe.finish(), sha256::Digest{});
      if (c.writes) {
        auto written = pipe.written();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), kCause);
      }
    }
    EXPECT_EQ(read_file(dir / "out"), "");
    // Once the failure is gone, a pipeline starts and hashes as before.
    HashPipeline pipe(bytes.size(), c.writes ? out.get() : -1);
    EXPECT_TRUE(pipe.started());
    std::copy(bytes.begin(), bytes.end(), pipe.buffer());
    pipe.hash(bytes.size());
    EXPECT_EQ(sha256::to_hex(pipe.finish()), identity_of(bytes).sha256);
    EXPECT_TRUE(pipe.written());
  }
}

// Each step that hashes through a pipeline, with each of its pipelines' threads refused in turn:
// the step ends with its own error carrying the cause, and succeeds once threads start again.
TEST(HashPipelineStart, StepsFailWithTheirOwnErrorWhenAThreadCannotStart) {
  TempDir dir;
  const SparseFixture sparse =
      make_sparse(random_bytes(300000, 21), {{100, random_bytes(5000, 22)}}, random_bytes(700, 23));
  write_file(dir / "blob", sparse.blob);
  write_file(dir / "base", sparse.base);
  const files::FileIdentity base_id = identity_of(sparse.base);
  {
    write_file(dir / "source", "");
    platform::UniqueFd base = open_file(dir / "base", O_RDONLY);
    platform::UniqueFd source = open_file(dir / "source", O_RDWR);
    auto made = compress_repair_source(base.get(), source.get(), base_id, {}, 0);
    ASSERT_TRUE(made) << made.error().text();
  }
  const files::FileIdentity source_id = identity_of(read_file(dir / "source"));

  // Each step runs with the start of thread `refused` failing, when one is given.
  using Refused = std::optional<std::size_t>;
  const auto read_blob = [&](Refused refused) {
    std::optional<RefusedThreadStart> refusal;
    if (refused) refusal.emplace(*refused);
    return read_sparse_representation(sparse.header.base, sparse.header.target,
                                      identity_of(sparse.blob),
                                      VerifiedBlob{dir / "blob", identity_of(sparse.blob)});
  };
  const auto read = [&](Refused refused) -> std::string {
    auto rep = read_blob(refused);
    return rep ? "ok" : rep.error().text();
  };
  const auto reconstruct = [&](Refused refused) -> std::string {
    auto rep = read_blob(std::nullopt);
    if (!rep) return rep.error().text();
    ::lseek(rep->blob.get(), static_cast<off_t>(rep->payloadOffset), SEEK_SET);
    std::optional<RefusedThreadStart> refusal;
    if (refused) refusal.emplace(*refused);
    write_file(dir / "stage", "");
    platform::UniqueFd base = open_file(dir / "base", O_RDONLY);
    platform::UniqueFd stage = open_file(dir / "stage", O_RDWR);
    auto built = reconstruct_sparse_stage(rep.value(), base.get(), stage.get(), {});
    return built ? "ok" : built.error().text();
  };
  const auto restore = [&](Refused refused) -> std::string {
    std::optional<RefusedThreadStart> refusal;
    if (refused) refusal.emplace(*refused);
    write_file(dir / "restored", "");
    platform::UniqueFd source = open_file(dir / "source", O_RDONLY);
    platform::UniqueFd stage = open_file(dir / "restored", O_RDWR);
    auto r = decompress_repair_source(source.get(), base_id, source_id, stage.get(), {});
    return r ? "ok" : r.error().text();
  };
  const auto compress = [&](Refused refused) -> std::string {
    std::optional<RefusedThreadStart> refusal;
    if (refused) refusal.emplace(*refused);
    write_file(dir / "again", "");
    platform::UniqueFd base = open_file(dir / "base", O_RDONLY);
    platform::UniqueFd stage = open_file(dir / "again", O_RDWR);
    auto r = compress_repair_source(base.get(), stage.get(), base_id, {}, 0);
    return r ? "ok" : r.error().text();
  };
  const std::string sparse_failure = std::string("launcher sparse-v1 I/O failed: ") + kCause;
  const std::string repair_failure = std::string("launcher repair source I/O failed: ") + kCause;
  struct Case {
    const char* name;
    std::function<std::string(Refused)> step;
    std::size_t refused;
    std::string text;
  };
  const Case cases[] = {
      {"sparse blob reading, hashing thread", read, 0, sparse_failure},
      {"reconstruction, hashing thread", reconstruct, 0, sparse_failure},
      {"reconstruction, stage writing thread", reconstruct, 1, sparse_failure},
      {"pristine base restore, hashing thread", restore, 0, repair_failure},
      {"pristine base restore, writing thread", restore, 1, repair_failure},
      {"repair source creation, hashing thread", compress, 0, repair_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.step(c.refused), c.text);
    EXPECT_EQ(c.step(std::nullopt), "ok");
  }
  EXPECT_EQ(read_file(dir / "stage"), sparse.target);
  EXPECT_EQ(read_file(dir / "restored"), sparse.base);
}

#else

TEST(HashPipelineStart, NeedsTheTestBuild) {
  GTEST_SKIP() << "the thread start seam is compiled only into test builds";
}

#endif

}  // namespace
}  // namespace qelvo::install
