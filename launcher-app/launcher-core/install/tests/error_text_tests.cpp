// Every variant of the four install error types, in variant order, with its exact text.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "launcher-core/install/target_preparation_error.hpp"

namespace qelvo::install {
namespace {

TEST(InstallErrorTexts, ClientUpdateErrorInVariantOrder) {
  using E = ClientUpdateError;
  const platform::OsError enoent = platform::OsError::of(ENOENT);
  locks::RunningClientError running;
  std::vector<std::pair<E, std::string>> cases = {
      {E::release_incomplete(), "verified release does not contain all four required client files"},
      {E::target_missing(TargetId::CryRenderD3d10),
       "verified release is missing required target CryRenderD3d10"},
      {E::target_duplicated(TargetId::ClientCompact),
       "verified release contains required target ClientCompact more than once"},
      {E::wrong_delivery_method(TargetId::GamePak), "required target GamePak uses the wrong delivery method"},
      {E::blob_path_conflict(TargetId::CrySystem, "/c/x"),
       "verified blob path for CrySystem conflicts with the managed client: /c/x"},
      {E::full_file_unavailable(TargetId::CrySystem), "required full file CrySystem is not available"},
      {E::full_file_mismatch(TargetId::CrySystem),
       "required full file CrySystem does not match the signed release"},
      {E::prepared_game_pak_invalid("x"), "prepared game_pak is missing or invalid: x"},
      {E::prepared_target_missing(TargetId::GamePak), "prepared target GamePak is missing"},
      {E::prepared_target_mismatch(TargetId::CrySystem),
       "prepared target CrySystem does not match the signed release"},
      {E::prepared_target_changed(TargetId::GamePak), "prepared target GamePak changed while it was checked"},
      {E::compact_database_invalid("bad"), "client compact database is invalid: bad"},
      {E::unfinished_update_exists("/m"), "an unfinished client update already exists: /m"},
      {E::no_unfinished_update("/m"), "there is no unfinished client update to recover: /m"},
      {E::pinned_to_different_release(),
       "unfinished client update is pinned to a different verified release"},
      {E::cannot_recover_target(TargetId::CrySystem),
       "unfinished client update cannot recover target CrySystem from its target or stage"},
      {E::stopped_after_install_began("/m", "inner"),
       "client update stopped after installation began; marker /m: inner"},
      {E::insufficient_space(10, 3), "not enough free disk space: need 10 bytes, have 3 bytes"},
      {E::cancelled("Download", TargetId::GamePak), "client update was cancelled during Download for GamePak"},
      {E::size_overflow(), "client update size arithmetic overflowed"},
      {E::marker_invalid("d"), "client update marker is invalid: d"},
      {E::storage(files::ContentFileError::unsafe_path("/p")),
       "client update storage failed: launcher content path is redirected or unsafe: /p"},
      {E::receipt_not_recorded("r"), "client verification receipt could not be recorded: r"},
      {E::json("j"), "client update JSON failed: j"},
      {E::running_client(running), "Velmoran is already running; close it before updating or launching again"},
      {E::io(enoent), "client update I/O failed: No such file or directory (os error 2)"},
  };
  ASSERT_EQ(cases.size(), 26u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
  }
}

TEST(InstallErrorTexts, TargetPreparationErrorInVariantOrder) {
  using E = TargetPreparationError;
  std::vector<std::pair<E, std::string>> cases = {
      {E::interrupted_update_pending(),
       "an interrupted client update must recover before preparing another release"},
      {E::bundle_incomplete(), "verified release does not contain the required four-target sparse bundle"},
      {E::blob_missing(TargetId::GamePak), "required verified blob is missing for GamePak"},
      {E::blob_path_conflict(TargetId::ClientCompact, "/b"),
       "verified blob path for ClientCompact conflicts with the managed client namespace: /b"},
      {E::repair_path_conflict("/r"),
       "repair-source path conflicts with a managed client or verified blob path: /r"},
      {E::repair_source_unavailable(),
       "the pristine repair source is required and cannot be recreated from this client"},
      {E::cancelled(), "target preparation was cancelled before the install journal"},
      {E::identity_mismatch("x"), "target preparation identity mismatch: x"},
      {E::path_changed("/p"), "target path changed while it was verified: /p"},
      {E::size_overflow(), "target preparation size arithmetic overflowed"},
      {E::insufficient_space(5, 4), "not enough free disk space for target preparation: need 5, have 4"},
      {E::bundle(ClientUpdateError::size_overflow()),
       "bundle preparation failed: client update size arithmetic overflowed"},
      {E::sparse(SparseError::trailing_data()),
       "sparse target preparation failed: launcher sparse-v1 representation has trailing data"},
      {E::repair_source(RepairSourceError::trailing_data()),
       "repair-source preparation failed: launcher repair source has trailing or concatenated frame data"},
      {E::storage_text("s"), "target preparation storage failed: s"},
      {E::io(platform::OsError::of(ENOSPC)),
       "target preparation I/O failed: No space left on device (os error 28)"},
  };
  ASSERT_EQ(cases.size(), 16u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
  }
}

TEST(InstallErrorTexts, SparseErrorInVariantOrder) {
  using E = SparseError;
  std::vector<std::pair<E, std::string>> cases = {
      {E::artifact_invalid("a"), "launcher sparse-v1 artifact is invalid: a"},
      {E::invalid_magic(), "launcher sparse-v1 representation has invalid magic"},
      {E::header_invalid("h"), "launcher sparse-v1 header is invalid: h"},
      {E::header_not_canonical(), "launcher sparse-v1 header is not canonical sorted ASCII JSON"},
      {E::ended_early("payload"), "launcher sparse-v1 payload ended early"},
      {E::trailing_data(), "launcher sparse-v1 representation has trailing data"},
      {E::base_trailing_data(), "launcher sparse-v1 base has trailing data"},
      {E::base_not_regular_file(), "launcher sparse-v1 base handle is not a regular file"},
      {E::cancelled(), "launcher sparse-v1 reconstruction was cancelled"},
      {E::identity_mismatch("base"), "launcher sparse-v1 base identity does not match"},
      {E::size_mismatch("target", 3, 4), "launcher sparse-v1 target size mismatch: expected 3, got 4"},
      {E::overflow("payload size"), "launcher sparse-v1 payload size overflowed u64"},
      {E::output_path_unsafe("/o"), "launcher sparse-v1 output path is unsafe: /o"},
      {E::output_exists("/o"), "launcher sparse-v1 refuses to replace existing output: /o"},
      {E::cleanup_failed("/s", "e", "c"),
       "launcher sparse-v1 failed and could not remove its stage /s: e; cleanup failed: c"},
      {E::publication_failed("/s", "/o", "e"),
       "launcher sparse-v1 publication failed; inspect stage /s and output /o: e"},
      {E::json("j at line 1 column 2"), "launcher sparse-v1 JSON is invalid: j at line 1 column 2"},
      {E::storage_path("s"), "launcher sparse-v1 storage path is invalid: s"},
      {E::io(platform::OsError::of(EIO)), "launcher sparse-v1 I/O failed: Input/output error (os error 5)"},
  };
  ASSERT_EQ(cases.size(), 19u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
  }
}

TEST(InstallErrorTexts, RepairSourceErrorInVariantOrder) {
  using E = RepairSourceError;
  std::vector<std::pair<E, std::string>> cases = {
      {E::artifact_invalid("a"), "launcher repair source artifact is invalid: a"},
      {E::frame_rejected("r"), "launcher repair source frame is invalid: r"},
      {E::frame_invalid("t"), "launcher repair source frame is invalid: t"},
      {E::trailing_data(), "launcher repair source has trailing or concatenated frame data"},
      {E::ended_early("pristine base"), "launcher repair source pristine base ended early"},
      {E::identity_mismatch("repair source"), "launcher repair source repair source identity does not match"},
      {E::size_mismatch("pristine base", 1, 2),
       "launcher repair source pristine base size mismatch: expected 1, got 2"},
      {E::compressed_size_out_of_range(0, 64), "launcher repair source compressed size 0 is outside 1..=64"},
      {E::expanded_beyond(5, 6), "launcher repair source expanded beyond signed size 5: got at least 6"},
      {E::window_too_large(16777216, 8388608),
       "launcher repair source window 16777216 exceeds bounded maximum 8388608"},
      {E::overflow("zstd compressed bound"), "launcher repair source zstd compressed bound overflowed u64"},
      {E::insufficient_headroom(9, 8),
       "launcher repair source has insufficient advisory disk headroom: need 9, have 8"},
      {E::cancelled("RestoringPristineBase"), "launcher repair source was cancelled during RestoringPristineBase"},
      {E::pristine_base_not_regular(), "launcher repair source pristine-base handle is not a regular file"},
      {E::input_not_regular(), "launcher repair source input handle is not a regular file"},
      {E::unsafe_output_path("/o"), "launcher repair source output path is unsafe: /o"},
      {E::refuses_to_replace("/o"), "launcher repair source refuses to replace existing output: /o"},
      {E::stale_stage("/s", "r"), "launcher repair source could not clean stale stage /s: r"},
      {E::stage_cleanup_failed("/s", "e", "c"),
       "launcher repair source failed and could not remove its stage /s: e; cleanup failed: c"},
      {E::publication_failed("/s", "/o", "r"),
       "launcher repair source publication failed; inspect stage /s and output /o: r"},
      {E::committed_but_unverified("/o", "r"),
       "launcher repair source committed output /o but retained-handle verification failed: r"},
      {E::storage_path("s"), "launcher repair source storage path is invalid: s"},
      {E::io(platform::OsError::of(EIO)), "launcher repair source I/O failed: Input/output error (os error 5)"},
  };
  ASSERT_EQ(cases.size(), 23u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
  }
}

}  // namespace
}  // namespace qelvo::install
