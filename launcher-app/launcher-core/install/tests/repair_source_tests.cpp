// The repair source: frames made by the real zstd tool are read and ours are read by it; every
// frame rule, size and digest refusal; the create, restore and check steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/pipeline_test_hooks.hpp"
#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/repair_paths.hpp"
#include "launcher-core/install/repair_steps.hpp"
#include "launcher-core/install/zstd_frame.hpp"
#include "platform/os/flock.hpp"
#include "platform/os/flock_test_hooks.hpp"
#include "platform/tests/file_mode_bound.hpp"
#include "platform/tests/lock_probe.hpp"
#include "repair_fixture.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;
using qelvo::testing::lock_attempt_elsewhere;
using qelvo::testing::lock_held_elsewhere;
using qelvo::testing::LockProbe;
using qelvo::testing::run_bound_by_file_modes;

TEST_F(RepairSourceTest, OursIsOneFrameTheZstdToolReadsAndItsFramesAreRead) {
  const std::string path = ours();
  EXPECT_EQ(decode(path, base_id), "ok");
  EXPECT_EQ(run_shell("zstd -q -t " + shell_quote(path)), 0);
  EXPECT_EQ(run_shell("zstd -q -d -f " + shell_quote(path) + " -o " + shell_quote(dir / "back")), 0);
  EXPECT_EQ(read_file(dir / "back"), base);
  const std::string header = read_file(path).substr(0, 6);
  EXPECT_EQ(static_cast<unsigned char>(header[4]) & 0x07, 0x04);  // checksum on, no dictionary id
  // The tool's own frames with the same parameters and with its defaults are accepted.
  EXPECT_EQ(decode(zstd("-1 --zstd=wlog=19 " + shell_quote(dir / "base"), "tool.zst"), base_id), "ok");
  EXPECT_EQ(decode(zstd("-3 -T2 " + shell_quote(dir / "base"), "tool3.zst"), base_id), "ok");
}

// The source's own digest comes from a hashing thread beside the decoding; when that thread fails,
// the binding fails instead of recording a digest the thread never made.
TEST_F(RepairSourceTest, AFailedHashingOfTheSourceFailsTheBinding) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the hashing seam is compiled only into test builds";
#else
  const std::string path = ours();
  static constexpr unsigned char kMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
  pipeline_test_hooks::set_before_hashing([](const unsigned char* data, std::size_t size) {
    // Only the pipeline that hashes the compressed source sees the frame's first bytes.
    if (size >= 4 && std::memcmp(data, kMagic, 4) == 0) {
      throw std::runtime_error("hashing probe failure");
    }
  });
  auto bound =
      decode_repair_source(open_read(path), base_id, RepairSourcePhase::BindingRepairSource, {});
  pipeline_test_hooks::set_before_hashing(nullptr);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(),
            "launcher repair source I/O failed: hashing beside the reading failed: hashing probe "
            "failure");
  // Without the failure the same binding gives the file's own identity.
  auto again =
      decode_repair_source(open_read(path), base_id, RepairSourcePhase::BindingRepairSource, {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again.value(), identity_of(read_file(path)));
#endif
}

TEST_F(RepairSourceTest, FrameRulesRefuseOtherEncodings) {
  const std::string b = shell_quote(dir / "base");
  const std::string good = read_file(ours());
  const auto with_byte = [&](std::size_t at, unsigned char value, const char* name) {
    std::string f = good;
    f[at] = static_cast<char>(value);
    write_file(dir / name, f);
    return dir / name;
  };
  const unsigned char fhd = static_cast<unsigned char>(good[4]);
  write_file(dir / "skippable", std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00" "abcd", 12) + good);
  write_file(dir / "abc", "abc");
  write_file(dir / "twice", good + read_file(zstd("-1 " + shell_quote(dir / "abc"), "abc.zst")));
  write_file(dir / "short", good.substr(0, good.size() - 1));
  write_file(dir / "longer", good + "x");
  write_file(dir / "tiny", good.substr(0, 4));
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x55;
  write_file(dir / "flipped", flipped);
  EXPECT_EQ(run_shell("head -c 20000000 /dev/zero > " + shell_quote(dir / "big")), 0);
  EXPECT_EQ(run_shell("head -c 9000000 /dev/urandom > " + shell_quote(dir / "nine")), 0);
  const files::FileIdentity big_id{20000000, identity_of(read_file(dir / "big")).sha256};
  const files::FileIdentity nine_id{9000000, identity_of(read_file(dir / "nine")).sha256};
  struct Case {
    std::string path;
    files::FileIdentity expected;
    std::string text;
  } cases[] = {
      {zstd("-1 --no-check " + b, "nocheck.zst"), base_id,
       "launcher repair source frame is invalid: zstd content checksum is required"},
      {"", base_id, ""},  // placeholder replaced below (stdin frame without content size)
      {dir / "skippable", base_id, "launcher repair source frame is invalid: not one ordinary zstd frame"},
      {dir / "tiny", base_id, "launcher repair source frame is invalid: not one ordinary zstd frame"},
      {with_byte(4, fhd | 0x08, "reserved"), base_id,
       "launcher repair source frame is invalid: reserved zstd frame descriptor bits are set"},
      {with_byte(4, fhd | 0x01, "dict"), base_id,
       "launcher repair source frame is invalid: zstd dictionaries are not allowed"},
      {dir / "twice", base_id, "launcher repair source has trailing or concatenated frame data"},
      {dir / "longer", base_id, "launcher repair source has trailing or concatenated frame data"},
      {dir / "short", base_id, "launcher repair source frame is invalid: incomplete frame"},
      {ours(), {base_id.size + 1, base_id.sha256},
       "launcher repair source zstd frame content size mismatch: expected 1000001, got 1000000"},
      {zstd("-1 --long=24 " + shell_quote(dir / "big"), "wide.zst"), big_id,
       "launcher repair source window 16777216 exceeds bounded maximum 8388608"},
      {zstd("-1 --zstd=wlog=24 " + shell_quote(dir / "nine"), "single.zst"), nine_id,
       "launcher repair source window 9000000 exceeds bounded maximum 8388608"},
      {ours(), {base_id.size, std::string(64, 'e')},
       "launcher repair source pristine base identity does not match"},
  };
  EXPECT_EQ(run_shell("(cat " + b + " | zstd -q -1 -c > " + shell_quote(dir / "stdin.zst") + ")"), 0);
  cases[1] = {dir / "stdin.zst", base_id, "launcher repair source frame is invalid: zstd frame content size is required"};
  for (const auto& c : cases) EXPECT_EQ(decode(c.path, c.expected), c.text) << c.path;
  const std::string corrupt = decode(dir / "flipped", base_id);
  EXPECT_EQ(corrupt.rfind("launcher repair source frame is invalid: ", 0), 0u) << corrupt;
  // Sizes outside 1..=bound are refused before decoding.
  write_file(dir / "empty", "");
  EXPECT_EQ(decode(dir / "empty", base_id),
            "launcher repair source compressed size 0 is outside 1..=" +
                std::to_string(zstd_compress_bound(base_id.size).value()));
  write_file(dir / "huge", std::string(5000, 'h'));
  EXPECT_EQ(decode(dir / "huge", {10, base_id.sha256}), "launcher repair source compressed size 5000 is outside 1..=73");
}

// The declared content size is read from the header bytes in each of its field widths; the two
// largest 64-bit values are sizes like any other and get the size mismatch text.
TEST_F(RepairSourceTest, DeclaredContentSizesAreReadFromTheHeader) {
  // Magic, descriptor, then the header's remaining bytes; a block and checksum follow so that the
  // file is no shorter than a frame.
  const auto frame = [&](unsigned char descriptor, const std::string& rest, const char* name) {
    std::string f("\x28\xb5\x2f\xfd", 4);
    f += static_cast<char>(descriptor);
    f += rest;
    f += std::string(8, '\0');
    write_file(dir / name, f);
    return dir / name;
  };
  const std::string w19("\x48", 1);  // window descriptor: 2^19
  const std::string mismatch = "launcher repair source zstd frame content size mismatch: expected " +
                               std::to_string(base_id.size) + ", got ";
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {frame(0xC4, w19 + std::string(8, '\xff'), "max"), mismatch + "18446744073709551615"},
      {frame(0xC4, w19 + "\xfe" + std::string(7, '\xff'), "max-1"),
       mismatch + "18446744073709551614"},
      {frame(0xC4, w19 + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), "eight"),
       mismatch + std::to_string(0x0807060504030201ull)},
      {frame(0x84, w19 + std::string("\x40\x42\x0f\x01", 4), "four"), mismatch + "17777216"},
      {frame(0x44, w19 + std::string("\x00\x00", 2), "two"), mismatch + "256"},
      {frame(0x24, std::string("\xff", 1), "single-one"), mismatch + "255"},
      {frame(0x04, w19, "none"),
       "launcher repair source frame is invalid: zstd frame content size is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.path, base_id), c.text) << c.path;

  // A header shorter than its declared fields, and the largest size when it is the expected one:
  // the header passes and the frame's window is checked next.
  write_file(dir / "cut", std::string("\x28\xb5\x2f\xfd\xc4\x48\xff\xff", 8));
  EXPECT_EQ(decode(dir / "cut", base_id),
            "launcher repair source frame is invalid: invalid or incomplete zstd frame header");
  const std::string max = frame(0xC4, std::string("\xf8", 1) + std::string(8, '\xff'), "max-wide");
  platform::UniqueFd fd(::open(max.c_str(), O_RDONLY | O_CLOEXEC));
  auto header = check_zstd_frame_header(fd.get(), UINT64_MAX);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().text(),
            "launcher repair source window 2199023255552 exceeds bounded maximum 8388608");
}

TEST(ZstdBound, ValuesAndOverflow) {
  EXPECT_EQ(zstd_compress_bound(0).value(), 64u);
  EXPECT_EQ(zstd_compress_bound(131072).value(), 131072u + 512u);
  EXPECT_EQ(zstd_compress_bound(10).value(), 10u + 63u);
  EXPECT_EQ(zstd_compress_bound(UINT64_MAX).error().text(),
            "launcher repair source zstd compressed bound overflowed u64");
  EXPECT_EQ(repair_create_headroom(100, UINT64_MAX).error().text(),
            "launcher repair source repair-source create headroom overflowed u64");
}

TEST_F(RepairSourceTest, CreateRestoreAndCheck) {
  const std::string repair = dir / "data/.qelvo-v2-repair/game-pak-pristine.zst";
  std::vector<std::string> phases;
  ProgressSink progress = [&](std::string_view op, std::string_view target, std::uint64_t, std::uint64_t total) {
    EXPECT_EQ(target, "repair-source");
    EXPECT_EQ(total, base_id.size);
    if (phases.empty() || phases.back() != op) phases.emplace_back(op);
  };
  write_file(dir / "stale", "");
  auto created = create_repair_source_file(artifact, open_read(dir / "base"), repair, 0, progress, 2);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(phases, (std::vector<std::string>{"repair-source-compressing", "repair-source-verifying",
                                              "repair-source-binding"}));
  EXPECT_EQ(created->source, identity_of(read_file(repair)));
  EXPECT_TRUE(exists_no_follow(dir / "data/.qelvo-v2-repair/.game-pak-pristine.zst.qelvo-repair.lock"));
  EXPECT_FALSE(exists_no_follow(dir / "data/.qelvo-v2-repair/.game-pak-pristine.zst.qelvo-repair-stage"));
  auto again = create_repair_source_file(artifact, open_read(dir / "base"), repair, 0, {}, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "launcher repair source refuses to replace existing output: " + repair);

  created->file.reset();  // the published file's lock would hold the check back
  auto checked = check_repair_source(repair, artifact, {});
  ASSERT_TRUE(checked) << checked.error().text();
  phases.clear();
  auto restored = restore_pristine_base_file(artifact, checked.value(), dir / "client/game_pak", 0, progress);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(read_file(dir / "client/game_pak"), base);
  EXPECT_EQ(phases, (std::vector<std::string>{"repair-source-restoring", "repair-base-verifying",
                                              "repair-base-binding"}));
  auto exists = restore_pristine_base_file(artifact, checked.value(), dir / "client/game_pak", 0, {});
  EXPECT_EQ(exists.error().text(),
            "launcher repair source refuses to replace existing output: " + (dir / "client/game_pak"));
  ::unlink((dir / "client/game_pak").c_str());
  VerifiedRepairSource wrong{std::move(checked->file), {checked->source.size, std::string(64, '1')}, base_id};
  auto mismatch = restore_pristine_base_file(artifact, wrong, dir / "client/game_pak", 0, {});
  EXPECT_EQ(mismatch.error().text(), "launcher repair source repair source identity does not match");
  EXPECT_FALSE(exists_no_follow(dir / "client/game_pak"));
  EXPECT_FALSE(exists_no_follow(dir / "client/.game_pak.qelvo-repair-stage"));
  wrong.source.size += 1;
  auto size = restore_pristine_base_file(artifact, wrong, dir / "client/game_pak", 0, {});
  EXPECT_EQ(size.error().text(), "launcher repair source repair source size mismatch: expected " +
                                     std::to_string(wrong.source.size) + ", got " +
                                     std::to_string(wrong.source.size - 1));
}

TEST_F(RepairSourceTest, StepRefusals) {
  const std::string repair = dir / "r/game-pak-pristine.zst";
  auto not_pak = artifact;
  not_pak.targetId = TargetId::CrySystem;
  auto full = artifact;
  full.representation.kind = content_v2::RepresentationKind::Full;
  auto zero = artifact;
  zero.representation.base.size = 0;
  const int b = open_read(dir / "base");
  EXPECT_EQ(create_repair_source_file(not_pak, b, repair, 0, {}, 1).error().text(),
            "launcher repair source artifact is invalid: repair sources are only valid for game-pak");
  EXPECT_EQ(create_repair_source_file(full, b, repair, 0, {}, 1).error().text(),
            "launcher repair source artifact is invalid: game-pak artifact does not use sparse-v1");
  EXPECT_EQ(create_repair_source_file(zero, b, repair, 0, {}, 1).error().text(),
            "launcher repair source artifact is invalid: signed pristine base size is zero");
  auto headroom = create_repair_source_file(artifact, b, repair, UINT64_MAX / 2, {}, 1);
  EXPECT_EQ(headroom.error().kind(), RepairSourceError::Kind::InsufficientHeadroom);
  EXPECT_EQ(headroom.error().text().rfind("launcher repair source has insufficient advisory disk headroom: need ", 0), 0u);
  EXPECT_EQ(create_repair_source_file(artifact, open_read(dir.path()), repair, 0, {}, 1).error().text(),
            "launcher repair source pristine-base handle is not a regular file");
  write_file(dir / "short", base.substr(1));
  EXPECT_EQ(create_repair_source_file(artifact, open_read(dir / "short"), repair, 0, {}, 1).error().text(),
            "launcher repair source pristine base size mismatch: expected 1000000, got 999999");
  std::string changed = base;
  changed[10] ^= 1;
  write_file(dir / "changed", changed);
  EXPECT_EQ(create_repair_source_file(artifact, open_read(dir / "changed"), repair, 0, {}, 1).error().text(),
            "launcher repair source pristine base identity does not match");
  EXPECT_FALSE(exists_no_follow(dir / "r/.game-pak-pristine.zst.qelvo-repair-stage"));
  EXPECT_FALSE(exists_no_follow(repair));
  ::mkdir((dir / "r/.game-pak-pristine.zst.qelvo-repair-stage").c_str(), 0755);
  auto stale = create_repair_source_file(artifact, b, repair, 0, {}, 1);
  EXPECT_EQ(stale.error().text(), "launcher repair source could not clean stale stage " +
                                      (dir / "r/.game-pak-pristine.zst.qelvo-repair-stage") +
                                      ": launcher content path is redirected or unsafe: " +
                                      (dir / "r/.game-pak-pristine.zst.qelvo-repair-stage"));
  EXPECT_EQ(repair_side_paths("/").error().text(), "launcher repair source output path is unsafe: /");
  EXPECT_EQ(repair_side_paths("a/../b").error().text(),
            "launcher repair source storage path is invalid: launcher content path is redirected or unsafe: a/../b");
  EXPECT_EQ(verify_repair_source(platform::UniqueFd(::open(dir.path().c_str(), O_RDONLY)), dir.path(),
                                 artifact, {})
                .error()
                .text(),
            "launcher repair source input handle is not a regular file");
  const std::string made = ours();
  EXPECT_EQ(verify_repair_source(platform::UniqueFd(::open(made.c_str(), O_RDONLY)), "a/../b", artifact, {})
                .error()
                .text(),
            "launcher repair source storage path is invalid: launcher content path is redirected or unsafe: a/../b");
  EXPECT_EQ(check_repair_source(dir / "absent.zst", artifact, {}).error().kind(),
            TargetPreparationError::Kind::Storage);
  EXPECT_EQ(check_repair_source(dir.path(), artifact, {}).error().text(),
            "target preparation storage failed: launcher content path is redirected or unsafe: " + dir.path());
  ::link(made.c_str(), (dir / "second").c_str());
  EXPECT_EQ(check_repair_source(made, artifact, {}).error().text(),
            "repair-source path conflicts with a managed client or verified blob path: " + made);
  ::unlink((dir / "second").c_str());
  EXPECT_EQ(check_repair_source(made, not_pak, {}).error().text(),
            "repair-source preparation failed: launcher repair source artifact is invalid: repair sources are only "
            "valid for game-pak");
}

// The checked repair source comes back with its absolute path, rewound and locked over the whole
// file: another open description of the file cannot take the lock until it is closed.
TEST_F(RepairSourceTest, CheckedSourceHoldsTheWholeFileLock) {
  const std::string made = ours();
  auto checked = check_repair_source(made, artifact, {});
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->path, made);
  EXPECT_EQ(checked->source, identity_of(read_file(made)));
  EXPECT_EQ(::lseek(checked->file.get(), 0, SEEK_CUR), 0);
  EXPECT_TRUE(lock_held_elsewhere(made));
  checked->file.reset();
  auto free = lock_attempt_elsewhere(made);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_EQ(free.value(), platform::LockAttempt::Acquired);
}

// While the repair source is written, the pristine base is locked through the held handle:
// another open of the base, by a process that may write it, cannot take the exclusive lock in any
// phase of the step, and it can as soon as the step has ended, whether it succeeded or failed,
// while the held handle stays open. The same holds for a base that the player may not write.
TEST_F(RepairSourceTest, ThePristineBaseIsLockedWhileTheRepairSourceIsMade) {
  std::string changed = base;
  changed[900000] ^= 1;  // found only when the whole base was read
  write_file(dir / "changed", changed);
  write_file(dir / "read-only", base);
  ASSERT_EQ(::chmod((dir / "read-only").c_str(), 0444), 0);
  const std::vector<std::string> all_phases = {"repair-source-compressing",
                                               "repair-source-verifying", "repair-source-binding"};
  const struct {
    const char* name;
    std::string base_path;
    std::vector<std::string> phases;  // the phases the step reports
    bool made;
    bool bound_by_modes;  // the step runs on a thread that the base's mode binds
  } cases[] = {
      {"made", dir / "base", all_phases, true, false},
      {"failed", dir / "changed", {"repair-source-compressing"}, false, false},
      {"made from a base the player may not write", dir / "read-only", all_phases, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repair = dir / (std::string("r-") + c.name + "/game-pak-pristine.zst");
    const int held = open_read(c.base_path);
    const LockProbe other(c.base_path);
    std::vector<std::string> busy;  // the phases in which the other open found the lock taken
    std::vector<std::string> seen;
    ProgressSink probe = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
      if (!seen.empty() && seen.back() == op) return;
      seen.emplace_back(op);
      auto attempt = other.attempt();
      ASSERT_TRUE(attempt) << attempt.error().text();
      if (attempt.value() == platform::LockAttempt::Busy) busy.emplace_back(op);
    };
    Result<VerifiedRepairSource, RepairSourceError> created = err(RepairSourceError::io({}));
    const auto step = [&] {
      created = create_repair_source_file(artifact, held, repair, 0, probe, 2);
    };
    if (c.bound_by_modes) {
      if (!run_bound_by_file_modes(step)) GTEST_SKIP() << "capabilities cannot be dropped here";
    } else {
      step();
    }
    ASSERT_EQ(created.ok(), c.made) << (created ? "" : created.error().text());
    EXPECT_EQ(seen, c.phases);
    EXPECT_EQ(busy, c.phases);
    auto after = other.attempt();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after.value(), platform::LockAttempt::Acquired);
  }
}

#ifdef QELVO_TEST_HOOKS
// A lock of the pristine base that the system refuses ends the step with its I/O text before a
// stage is made; the repair lock and the stage's lock are not touched by the refusal.
TEST_F(RepairSourceTest, ARefusedLockOfThePristineBaseIsTheStepsIoFailure) {
  const std::string repair = dir / "r/game-pak-pristine.zst";
  const int held = open_read(dir / "base");
  struct stat base_st {};
  ASSERT_EQ(::fstat(held, &base_st), 0);
  int refused = 0;
  platform::flock_test_hooks::set_before_lock([&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != base_st.st_dev || st.st_ino != base_st.st_ino) {
      return 0;
    }
    ++refused;
    return ENOLCK;
  });
  std::vector<std::string> ops;
  ProgressSink log = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
    ops.emplace_back(op);
  };
  auto created = create_repair_source_file(artifact, held, repair, 0, log, 2);
  platform::flock_test_hooks::set_before_lock(nullptr);
  EXPECT_EQ(refused, 1);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), RepairSourceError::Kind::Io);
  EXPECT_EQ(created.error().text(),
            "launcher repair source I/O failed: No locks available (os error 37)");
  EXPECT_TRUE(ops.empty());
  EXPECT_FALSE(exists_no_follow(dir / "r/.game-pak-pristine.zst.qelvo-repair-stage"));
  EXPECT_FALSE(exists_no_follow(repair));
  // With the lock granted the same step makes the repair source.
  auto again = create_repair_source_file(artifact, held, repair, 0, {}, 2);
  ASSERT_TRUE(again) << again.error().text();
}

// A lock of the new stage that the system refuses ends the step with its I/O text, and the stage
// it had just made is removed.
TEST_F(RepairSourceTest, ARefusedLockOfTheNewStageRemovesTheStage) {
  const std::string repair = dir / "r/game-pak-pristine.zst";
  const std::string stage = dir / "r/.game-pak-pristine.zst.qelvo-repair-stage";
  const int held = open_read(dir / "base");
  int refused = 0;
  platform::flock_test_hooks::set_before_lock([&](int fd) {
    std::error_code ec;
    const auto named = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || named.string() != stage) return 0;
    ++refused;
    return ENOLCK;
  });
  auto created = create_repair_source_file(artifact, held, repair, 0, {}, 2);
  platform::flock_test_hooks::set_before_lock(nullptr);
  EXPECT_EQ(refused, 1);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(),
            "launcher repair source I/O failed: No locks available (os error 37)");
  EXPECT_FALSE(exists_no_follow(stage));
  EXPECT_FALSE(exists_no_follow(repair));
}
#endif

// The failures around the stage, the publication and the binding, each through the step itself:
// the disk is changed from the progress reports, which come between the steps.
TEST_F(RepairSourceTest, StageAndPublicationFailuresThroughTheSteps) {
  const std::string repair = dir / "r/game-pak-pristine.zst";
  const std::string stage = dir / "r/.game-pak-pristine.zst.qelvo-repair-stage";
  const std::string prefix = "launcher repair source ";
  std::string changed = base;
  changed[700000] ^= 1;
  write_file(dir / "changed", changed);
  // The stage path names another file when the failed compression removes its stage.
  bool swapped = false;
  ProgressSink swap = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
    if (op == "repair-source-compressing" && !swapped) {
      swapped = true;
      write_file(dir / "intruder", "intruder");
      ASSERT_EQ(::rename((dir / "intruder").c_str(), stage.c_str()), 0);
    }
  };
  auto cleanup = create_repair_source_file(artifact, open_read(dir / "changed"), repair, 0, swap, 2);
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().text(), prefix + "failed and could not remove its stage " + stage + ": " + prefix +
                                        "pristine base identity does not match; cleanup failed: launcher "
                                        "content file changed while it was read: " + stage);
  EXPECT_EQ(read_file(stage), "intruder");
  ASSERT_EQ(::unlink(stage.c_str()), 0);

  // A file appears at the output name while the stage is verified: it is not replaced.
  ProgressSink appear = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
    if (op == "repair-source-verifying" && !exists_no_follow(repair)) write_file(repair, "appeared");
  };
  auto taken = create_repair_source_file(artifact, open_read(dir / "base"), repair, 0, appear, 2);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), prefix + "publication failed; inspect stage " + stage + " and output " +
                                      repair + ": launcher content refuses to replace existing output: " + repair);
  EXPECT_EQ(read_file(repair), "appeared");
  ASSERT_EQ(::unlink(repair.c_str()), 0);

  // The published file gains a byte before it is decoded again: it stays, reported unverified.
  ProgressSink grow = [&](std::string_view op, std::string_view, std::uint64_t done, std::uint64_t) {
    if (op == "repair-source-binding" && done == 0) {
      platform::UniqueFd out(::open(repair.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_EQ(::write(out.get(), "x", 1), 1);
    }
  };
  auto unverified = create_repair_source_file(artifact, open_read(dir / "base"), repair, 0, grow, 2);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().text(), prefix + "committed output " + repair +
                                           " but retained-handle verification failed: " + prefix +
                                           "has trailing or concatenated frame data");
  EXPECT_TRUE(exists_no_follow(repair));
  EXPECT_FALSE(exists_no_follow(stage));
}

// The file is rewritten with a longer frame after its header was checked: the decode stops at the
// first chunk past the signed size.
TEST_F(RepairSourceTest, ExpandedBeyondTheSignedSize) {
  const std::string made = ours();
  write_file(dir / "longer", base + random_bytes(300000, 43));
  const std::string longer = read_file(zstd("-1 " + shell_quote(dir / "longer"), "longer.zst"));
  bool rewritten = false;
  ProgressSink rewrite = [&](std::string_view op, std::string_view, std::uint64_t done, std::uint64_t) {
    if (op == "repair-source-verifying" && done == 0 && !rewritten) {
      rewritten = true;
      write_file(made, longer);
    }
  };
  auto checked = check_repair_source(made, artifact, rewrite);
  ASSERT_FALSE(checked);
  const std::string text = checked.error().text();
  const std::string start =
      "repair-source preparation failed: launcher repair source expanded beyond signed size 1000000: got at least ";
  ASSERT_EQ(text.rfind(start, 0), 0u) << text;
  const std::uint64_t count = std::stoull(text.substr(start.size()));
  EXPECT_GT(count, 1000000u);
  EXPECT_LE(count, 1000000u + kRepairChunk);
}

}  // namespace
}  // namespace qelvo::install
