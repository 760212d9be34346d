// A hashing pipeline whose thread cannot be started: no thread is left running, nothing waits, and
// the steps that hash through a pipeline fail with their own error naming the cause; so do the
// install steps when the crypto library fails a digest, at its start or half-way.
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
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/pipeline_test_hooks.hpp"
#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/sparse_reconstruct.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "platform/base/sha256_test_hooks.hpp"
#include "platform/os/fd.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

#ifdef QELVO_TEST_HOOKS

// Injects one failure at a time through the test hooks and checks that it comes back as an error
// value, with no hang, stray thread or wrong digest. The first test drives HashPipeline directly;
// the second runs whole install steps, each once with the fault armed and once without. Faults are
// held by scope objects that set process-wide hooks and clear them on destruction, so the fixtures
// must be built before one is alive. This constant is the text both tests expect for a refused
// thread; its second half is the system's message for EAGAIN.
constexpr const char* kCause = "a hashing thread could not be started: Resource temporarily unavailable";

// While alive, the start of every pipeline thread numbered `thread` fails as the system refuses a
// thread (std::thread's EAGAIN).
class RefusedThreadStart {
 public:
  // The hook keeps its own copy of the number, since it is called long after this constructor has
  // returned. Numbers other than the given one pass through, so refusing thread 1 lets thread 0
  // start first.
  explicit RefusedThreadStart(std::size_t thread) {
    pipeline_test_hooks::set_before_thread_start([thread](std::size_t starting) {
      if (starting == thread) throw std::system_error(EAGAIN, std::generic_category());
    });
  }
  // Clears the hook instead of restoring an earlier one, so two of these objects must not overlap.
  ~RefusedThreadStart() { pipeline_test_hooks::set_before_thread_start(nullptr); }
  // A copy would clear the shared hook when it is destroyed, ending the fault while the original
  // is still alive.
  RefusedThreadStart(const RefusedThreadStart&) = delete;
  RefusedThreadStart& operator=(const RefusedThreadStart&) = delete;
};

// Linux lists one entry per thread in this folder; the names starting with a dot are the folder's
// own links and are skipped. Returns 0 if the folder cannot be opened.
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

// The callers here pass no O_CREAT, so the file has to exist already, which is why each open for
// writing follows a write_file. The check is EXPECT because ASSERT cannot be used in a function
// that returns a value.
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
  // The third case is the delicate one: the hashing thread is already running when the writing
  // thread is refused, so the constructor has to stop and join it before it returns.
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
    // Counted before the pipeline exists, so that any thread left over by the failed constructor
    // shows as a difference.
    const std::size_t before = threads_of_this_process();
    {
      RefusedThreadStart refused(c.refused);
      // A descriptor of -1 makes a pipeline that hashes without writing.
      HashPipeline pipe(bytes.size(), c.writes ? out.get() : -1);
      EXPECT_EQ(threads_of_this_process(), before);
      auto started = pipe.started();
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), kCause);
      // The numeric code is kept beside the text, so a caller can still tell the system's reason.
      EXPECT_EQ(started.error().code, EAGAIN);
      // More slots than the ring holds are passed on without a thread to take them.
      for (std::size_t i = 0; i < HashPipeline::kBuffers * 3; ++i) {
        // The buffer is asked for again on each round, because hash() hands over the current slot.
        // If either call waited for a free slot, this loop would hang instead of failing an
        // expectation.
        std::copy(bytes.begin(), bytes.end(), pipe.buffer());
        pipe.hash(bytes.size());
      }
      EXPECT_TRUE(pipe.failed());
      // finish() must give the cause and not a digest, although every block was handed over
      // without complaint.
      auto digest = pipe.finish();
      ASSERT_FALSE(digest);
      EXPECT_EQ(digest.error().text(), kCause);
      if (c.writes) {
        auto written = pipe.written();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text(), kCause);
      }
    }
    // The blocks passed to the failed pipeline must not have reached the file, even in the case
    // where its hashing thread had started.
    EXPECT_EQ(read_file(dir / "out"), "");
    // Once the failure is gone, a pipeline starts and hashes as before.
    HashPipeline pipe(bytes.size(), c.writes ? out.get() : -1);
    // This pipeline uses the same descriptor as the failed one, which must therefore still be open
    // and usable.
    EXPECT_TRUE(pipe.started());
    std::copy(bytes.begin(), bytes.end(), pipe.buffer());
    pipe.hash(bytes.size());
    EXPECT_EQ(sha256::to_hex(pipe.finish().value()), identity_of(bytes).sha256);
    EXPECT_TRUE(pipe.written());
  }
}

// What a step meets: a pipeline thread that cannot start (0: hashing, 1: writing), a crypto
// library that fails every digest at its start, or one that fails a digest half-way (its second
// update, or the finish of the first digest given bytes).
enum class Fault { HashingThread, WritingThread, Digests, DigestUpdate, DigestFinish };

// While alive, `fault` holds for every step run.
class Armed {
 public:
  // Each fault uses one hook. The number in a DigestRefusal counts from 0, so {Update, 1} refuses
  // the second update and {Finish, 0} the first finish.
  explicit Armed(Fault fault) : fault_(fault) {
    using sha256::test_hooks::DigestCall;
    switch (fault) {
      case Fault::HashingThread:
      case Fault::WritingThread:
        refused_.emplace(fault == Fault::HashingThread ? 0 : 1);
        break;
      case Fault::Digests:
        sha256::test_hooks::set_refuse_digests(true);
        break;
      case Fault::DigestUpdate:
        sha256::test_hooks::set_digest_refusal(
            sha256::test_hooks::DigestRefusal{DigestCall::Update, 1});
        break;
      case Fault::DigestFinish:
        sha256::test_hooks::set_digest_refusal(
            sha256::test_hooks::DigestRefusal{DigestCall::Finish, 0});
        break;
    }
  }
  // Clearing the digest refusal is harmless when none was set, so it needs no condition. The
  // thread hook is cleared afterwards, when the member refused_ is destroyed.
  ~Armed() {
    if (fault_ == Fault::Digests) sha256::test_hooks::set_refuse_digests(false);
    sha256::test_hooks::set_digest_refusal(std::nullopt);
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  Fault fault_;
  // Stays empty for the digest faults, so that no thread hook is touched for them.
  std::optional<RefusedThreadStart> refused_;
};

// Each step that hashes, with each of its faults in turn: the step ends with its own error
// carrying the cause (a digest failed half-way is never read as bytes that differ), and succeeds
// once the fault is gone.
TEST(HashPipelineStart, StepsFailWithTheirOwnErrorWhenAThreadOrADigestFails) {
  TempDir dir;
  const SparseFixture sparse =
      make_sparse(random_bytes(300000, 21), {{100, random_bytes(5000, 22)}}, random_bytes(700, 23));
  write_file(dir / "blob", sparse.blob);
  write_file(dir / "base", sparse.base);
  const files::FileIdentity base_id = identity_of(sparse.base);
  {
    // The inner scope closes both descriptors before the finished file is read back for its
    // identity.
    write_file(dir / "source", "");
    platform::UniqueFd base = open_file(dir / "base", O_RDONLY);
    platform::UniqueFd source = open_file(dir / "source", O_RDWR);
    auto made = compress_repair_source(base.get(), source.get(), base_id, {}, 0);
    ASSERT_TRUE(made) << made.error().text();
  }
  const files::FileIdentity source_id = identity_of(read_file(dir / "source"));
  make_client_folders(dir / "client");
  const content_v2::VerifiedRelease release = make_release(sample_release_files(24));
  auto built = build_install_marker(release, dir / "client");
  ASSERT_TRUE(built) << built.error().text();
  auto serialized = serialize_install_marker(built.value());
  ASSERT_TRUE(serialized) << serialized.error().text();
  // The marker bytes are made while digests still work, so the reading step meets the fault in its
  // own hashing and not in its preparation.
  const std::string marker = serialized.value();

  const files::FileIdentity blob_id = identity_of(sparse.blob);
  const auto read_blob = [&] {
    return read_sparse_representation(sparse.header.base, sparse.header.target, blob_id,
                                      VerifiedBlob{dir / "blob", blob_id});
  };
  // Read before the fault holds, so that the reconstruction itself meets it.
  std::optional<SparseRepresentation> unread_payload;
  // Runs anew before every reconstruction, faulted or not, because each one reads the payload from
  // the descriptor and needs it back at payloadOffset. It returns nothing, as ASSERT_TRUE
  // requires.
  const auto prepare_reconstruction = [&] {
    auto rep = read_blob();
    ASSERT_TRUE(rep) << rep.error().text();
    ::lseek(rep->blob.get(), static_cast<off_t>(rep->payloadOffset), SEEK_SET);
    unread_payload = std::move(rep).value();
  };
  // Every step is reduced to one string, "ok" or its error text, so that the table can compare
  // them all in the same way.
  const auto read = [&]() -> std::string {
    auto rep = read_blob();
    return rep ? "ok" : rep.error().text();
  };
  // The stage is emptied first, so bytes left by a failed run cannot help the next one.
  const auto reconstruct = [&]() -> std::string {
    write_file(dir / "stage", "");
    platform::UniqueFd base = open_file(dir / "base", O_RDONLY);
    platform::UniqueFd stage = open_file(dir / "stage", O_RDWR);
    auto built = reconstruct_sparse_stage(*unread_payload, base.get(), stage.get(), {});
    return built ? "ok" : built.error().text();
  };
  const auto restore = [&]() -> std::string {
    write_file(dir / "restored", "");
    platform::UniqueFd source = open_file(dir / "source", O_RDONLY);
    platform::UniqueFd stage = open_file(dir / "restored", O_RDWR);
    // base_id describes the bytes that must come out, source_id the compressed file going in.
    auto r = decompress_repair_source(source.get(), base_id, source_id, stage.get(), {});
    return r ? "ok" : r.error().text();
  };
  const auto compress = [&]() -> std::string {
    // Writes to a file of its own: "source" must stay as it is, because the restore step reads it
    // and source_id describes it.
    write_file(dir / "again", "");
    platform::UniqueFd base = open_file(dir / "base", O_RDONLY);
    platform::UniqueFd stage = open_file(dir / "again", O_RDWR);
    auto r = compress_repair_source(base.get(), stage.get(), base_id, {}, 0);
    return r ? "ok" : r.error().text();
  };
  const auto build_marker = [&]() -> std::string {
    auto built = build_install_marker(release, dir / "client");
    return built ? "ok" : built.error().text();
  };
  const auto parse_marker = [&]() -> std::string {
    auto parsed = parse_install_marker(marker, dir / "client");
    return parsed ? "ok" : parsed.error().text();
  };
  const std::string digest = "SHA-256 digest failed in the crypto library";
  // Each expected text is a layer's prefix followed by the cause, for example "launcher sparse-v1
  // I/O failed: SHA-256 digest failed in the crypto library". A mismatch error instead would mean
  // that a failed digest was taken for different content.
  const std::string sparse_io = "launcher sparse-v1 I/O failed: ";
  const std::string repair_io = "launcher repair source I/O failed: ";
  const std::string client_io = "client update I/O failed: ";
  struct Case {
    const char* name;
    std::function<std::string()> step;
    Fault fault;
    std::string text;
    // Left empty by the cases that need no preparation, and tested before it is called.
    std::function<void()> before = {};  // run before the fault holds
  };
  // The writing-thread fault is paired with reconstruction and restore, and the marker steps meet
  // just the refusal of every digest.
  const Case cases[] = {
      {"sparse blob reading", read, Fault::HashingThread, sparse_io + kCause},
      {"sparse blob reading", read, Fault::Digests, sparse_io + digest},
      {"sparse blob reading", read, Fault::DigestUpdate, sparse_io + digest},
      {"sparse blob reading", read, Fault::DigestFinish, sparse_io + digest},
      {"reconstruction", reconstruct, Fault::HashingThread, sparse_io + kCause,
       prepare_reconstruction},
      {"reconstruction", reconstruct, Fault::WritingThread, sparse_io + kCause,
       prepare_reconstruction},
      {"reconstruction", reconstruct, Fault::Digests, sparse_io + digest, prepare_reconstruction},
      {"reconstruction", reconstruct, Fault::DigestUpdate, sparse_io + digest,
       prepare_reconstruction},
      {"reconstruction", reconstruct, Fault::DigestFinish, sparse_io + digest,
       prepare_reconstruction},
      {"pristine base restore", restore, Fault::HashingThread, repair_io + kCause},
      {"pristine base restore", restore, Fault::WritingThread, repair_io + kCause},
      {"pristine base restore", restore, Fault::Digests, repair_io + digest},
      {"pristine base restore", restore, Fault::DigestUpdate, repair_io + digest},
      {"pristine base restore", restore, Fault::DigestFinish, repair_io + digest},
      {"repair source creation", compress, Fault::HashingThread, repair_io + kCause},
      {"repair source creation", compress, Fault::Digests, repair_io + digest},
      {"repair source creation", compress, Fault::DigestUpdate, repair_io + digest},
      {"repair source creation", compress, Fault::DigestFinish, repair_io + digest},
      {"install marker building", build_marker, Fault::Digests, client_io + digest},
      {"install marker reading", parse_marker, Fault::Digests, client_io + digest},
  };
  for (const Case& c : cases) {
    // The number is the position in Fault, counted from 0: "fault 3" is DigestUpdate.
    SCOPED_TRACE(std::string(c.name) + ", fault " + std::to_string(static_cast<int>(c.fault)));
    // The faulted run comes first, so the clean run also shows that the failure left nothing
    // behind that blocks the same step.
    for (const bool faulted : {true, false}) {
      if (c.before) c.before();
      // Declared after the preparation and destroyed at the end of each round, so the fault covers
      // the step and nothing else.
      std::optional<Armed> armed;
      if (faulted) armed.emplace(c.fault);
      EXPECT_EQ(c.step(), faulted ? c.text : "ok");
    }
  }
  // The last run of each of these steps was a clean one, so the files must hold complete results;
  // "ok" alone would not prove the bytes.
  EXPECT_EQ(read_file(dir / "stage"), sparse.target);
  EXPECT_EQ(read_file(dir / "restored"), sparse.base);
}

#else

// Without the hooks the suite still reports one skipped test, so the gap is visible in the
// results.
TEST(HashPipelineStart, NeedsTheTestBuild) {
  GTEST_SKIP() << "the thread start seam is compiled only into test builds";
}

#endif

}  // namespace
}  // namespace qelvo::install
