#include "launcher-core/content_v2/envelope_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/leftover_temporaries.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/base/encoding.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::content_v2 {
namespace {

using Kind = ContentV2ErrorKind;

std::atomic<std::uint64_t> g_stage_counter{0};
constexpr int kStageAttempts = 128;
// A stage is this prefix + PID + "-" + N.
constexpr std::string_view kStagePrefix = ".new-";

std::string display(const std::string& path) { return files::display_path(path); }

// Whether the final name already holds exactly `bytes` (false: nothing there); other bytes there
// are a conflict.
ContentResult<bool> existing_envelope_file(const std::string& final_path, std::string_view bytes,
                                           std::uint64_t limit) {
  auto existing = files::read_bounded_file(final_path, limit);
  if (!existing) return err(storage_error(existing.error()));
  if (!existing->has_value()) return false;
  if (**existing == bytes) return true;
  return err(ContentV2Error::conflicting_cached_file(display(final_path)));
}

}  // namespace

ContentResult<files::ParentAndName> content_state_location(const std::string& path) {
  auto absolute = files::absolute_lexical_path(path);
  if (!absolute) return err(storage_error(absolute.error()));
  auto split = files::split_parent(absolute.value());
  if (!split) return err(content_error(Kind::PinInvalid));
  return std::move(*split);
}

ContentResult<EnvelopePaths> signed_envelope_paths(const std::string& pin_path,
                                                   std::string_view key_sha256,
                                                   std::string_view manifest_sha256) {
  if (!encoding::is_lower_sha256_hex(key_sha256) ||
      !encoding::is_lower_sha256_hex(manifest_sha256)) {
    return err(content_error(Kind::Sha256Invalid));
  }
  auto at = content_state_location(pin_path);
  if (!at) return err(std::move(at.error()));
  std::string dir = at->parent;
  for (std::string_view name : {std::string_view(".qelvo-v2e"), std::string_view("v1"),
                                kContentProduct, kContentChannel, key_sha256}) {
    dir = files::join_path(dir, std::string(name));
  }
  const std::string base = files::join_path(dir, std::string(manifest_sha256));
  return EnvelopePaths{base + ".json", base + ".minisig"};
}

std::uint64_t envelope_stage_counter_peek() { return g_stage_counter.load(); }

ContentResult<EnvelopeStage> create_envelope_stage(const std::string& dir) {
  const std::string prefix = std::string(kStagePrefix) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < kStageAttempts; ++attempt) {
    const std::uint64_t n = g_stage_counter.fetch_add(1);
    const std::string path = files::join_path(dir, prefix + std::to_string(n));
    auto fd = client_locks::create_stage_file(path);
    if (fd) return EnvelopeStage{std::move(fd.value()), path};
    if (fd.error().code == EEXIST) continue;
    return err(storage_error(files::ContentFileError::io_error(fd.error())));
  }
  return err(ContentV2Error::storage("could not allocate a unique signed-envelope stage"));
}

ContentStatus write_envelope_file(const std::string& final_path, std::string_view bytes,
                                  std::uint64_t limit) {
  if (bytes.empty() || bytes.size() > limit) {
    return err(storage_error(
        files::ContentFileError::size_outside_limit(final_path, bytes.size(), limit)));
  }
  auto split = content_state_location(final_path);
  if (!split) return err(std::move(split.error()));
  if (auto made = files::ensure_directory_chain(split->parent); !made) {
    return err(storage_error(made.error()));
  }
  auto existing = existing_envelope_file(final_path, bytes, limit);
  if (!existing) return err(std::move(existing.error()));
  if (existing.value()) return ok_unit;

  // Stages of writers killed before they published stay behind; clear those of ended writers.
  if (auto dir = files::open_directory_checked(split->parent)) {
    files::clear_ended_temporaries(dir->get(), kStagePrefix);
  }
  auto stage = create_envelope_stage(split->parent);
  if (!stage) return err(std::move(stage.error()));
  const auto discard = [&](ContentV2Error error) -> ContentStatus {
    (void)client_locks::remove_stage_by_handle(stage->fd.get(), stage->path);
    stage->fd.reset();
    return err(std::move(error));
  };
  if (auto w = platform::write_all(stage->fd.get(), bytes.data(), bytes.size()); !w) {
    return discard(storage_error(files::ContentFileError::io_error(w.error())));
  }
  if (auto s = platform::sync_file(stage->fd.get()); !s) {
    return discard(storage_error(files::ContentFileError::io_error(s.error())));
  }
  auto stage_id = files::handle_volume_file_id(stage->fd.get());
  if (!stage_id) return discard(storage_error(stage_id.error()));

  auto published = client_locks::publish_held_stage(stage->fd, stage->path, final_path);
  if (published) return ok_unit;
  // A stage the publication left open stays open until it has been compared with its path and
  // removed: a driver that numbers its files anew once nothing holds them open (exFAT through
  // FUSE) could otherwise give it another number in between.
  (void)client_locks::remove_stage_if_same(stage->path, stage_id.value());
  stage->fd.reset();
  if (published.error().kind != files::ContentFileError::Kind::RefusesToReplace) {
    return err(storage_error(published.error()));
  }
  // Someone else published this name first: equal bytes are success.
  auto raced = existing_envelope_file(final_path, bytes, limit);
  if (!raced) return err(std::move(raced.error()));
  if (!raced.value()) return err(content_error(Kind::CachedEnvelopeMissing));
  return ok_unit;
}

ContentResult<VerifiedRelease> load_cached_envelope(
    const std::string& pin_path, std::string_view manifest_sha256, std::uint64_t sequence,
    const ContentTrustKey& key, ClientPlatform platform, std::string_view catalog_text) {
  auto paths = signed_envelope_paths(pin_path, key.keySha256, manifest_sha256);
  if (!paths) return err(std::move(paths.error()));
  auto manifest = files::read_bounded_file(paths->manifest, kManifestSizeLimit);
  if (!manifest) return err(storage_error(manifest.error()));
  if (!manifest->has_value()) return err(content_error(Kind::CachedEnvelopeMissing));
  auto signature = files::read_bounded_file(paths->signature, kSignatureSizeLimit);
  if (!signature) return err(storage_error(signature.error()));
  if (!signature->has_value()) return err(content_error(Kind::CachedEnvelopeMissing));
  auto release =
      verify_content_manifest(key, **manifest, **signature, std::nullopt, platform, catalog_text);
  if (!release) return err(std::move(release.error()));
  if (release->manifestSha256 != manifest_sha256) {
    return err(content_error(Kind::CachedDigestMismatch));
  }
  if (release->sequence != sequence) {
    return err(ContentV2Error::cached_sequence_mismatch(release->sequence, sequence));
  }
  return std::move(release.value());
}

}  // namespace qelvo::content_v2
