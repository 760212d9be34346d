#include "launcher-core/install/repair_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/rehash_test_hooks.hpp"
#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/repair_paths.hpp"
#include "launcher-core/install/side_files.hpp"
#include "launcher-core/install/zstd_frame.hpp"
#include "platform/os/disk_space.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/flock.hpp"

namespace qelvo::install {
namespace {

using files::ContentFileError;

// What every publishing step does before it writes: side paths, lock, stale stage, no output,
// free space.
struct Prepared {
  RepairSidePaths paths;
  locks::LockFileGuard lock;
};

Result<Prepared, RepairSourceError> prepare_step(const std::string& target, std::uint64_t need) {
  auto paths = prepare_repair_work_paths(target);
  if (!paths) return err(paths.error());
  auto lock = client_locks::lock_file_exclusive(paths->lock);
  if (!lock) return err(wrap_repair_source_error(lock.error()));
  if (auto r = clean_stale_repair_stage(paths->stage); !r) return err(r.error());
  if (auto r = ensure_repair_output_absent(paths->target); !r) return err(r.error());
  auto split = files::split_parent(paths->target);
  auto have = platform::available_bytes(split ? split->parent : paths->target);
  if (!have) return err(RepairSourceError::io(have.error()));
  if (have.value() < need) return err(RepairSourceError::insufficient_headroom(need, have.value()));
  return Prepared{std::move(paths.value()), std::move(lock.value())};
}

Result<platform::UniqueFd, RepairSourceError> new_stage(const std::string& stage_path) {
  auto created = client_locks::create_stage_file(stage_path);
  if (!created) {
    return err(wrap_repair_source_error(ContentFileError::io_error(created.error())));
  }
  if (auto locked = platform::lock_exclusive(created->get()); !locked) {
    // No stage outlives a failed step: the new file is removed while it is still the one made.
    (void)client_locks::remove_stage_by_handle(created->get(), stage_path);
    return err(RepairSourceError::io(locked.error()));
  }
  return std::move(created.value());
}

// A publication that gave the stage no name is a failure before publication: the stage goes (still
// open and locked until it has been compared and removed), and the error is the publication's own;
// once the stage has the final name, both are left and named.
Result<platform::UniqueFd, RepairSourceError> publish(platform::UniqueFd stage,
                                                      const RepairSidePaths& paths) {
  auto published = client_locks::publish_held_stage(stage, paths.stage, paths.target);
  if (!published) {
    const ContentFileError& e = published.error();
    if (auto removed = remove_unpublished_stage(std::move(stage), paths.stage, paths.target)) {
      const RepairSourceError error = e.kind == ContentFileError::Kind::Io
                                          ? RepairSourceError::io(e.io)
                                          : wrap_repair_source_error(e);
      if (!*removed) {
        return err(RepairSourceError::stage_cleanup_failed(paths.stage, error.text(),
                                                           removed->error().text()));
      }
      return err(error);
    }
    return err(RepairSourceError::publication_failed(paths.stage, paths.target, e.text()));
  }
  rehash_test_hooks::before_rehash("published repair output");
  return std::move(published.value());
}

// The whole-file lock of an open file that may stay open after the step (the caller's base, or the
// published file the step hands back), released when the guard ends, so the lock lasts exactly as
// long as the step. The lock is unlocked before its descriptor closes: a shared lock is held on the
// open file description `fd` shares with the caller. The guard must end before `fd` is closed.
class StepHandleLock {
 public:
  // Locks the file `fd` reads (platform::lock_for_reading), waiting until granted.
  static Result<StepHandleLock, RepairSourceError> take(int fd) {
    platform::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return err(RepairSourceError::io(platform::OsError::last()));
    auto locked = platform::lock_for_reading(std::move(copy));
    if (!locked) return err(RepairSourceError::io(locked.error()));
    return StepHandleLock(std::move(locked.value()));
  }
  // Takes over the lock that `fd` already holds (publish_stage locks what it publishes).
  static StepHandleLock adopt(int fd) { return StepHandleLock(fd); }
  StepHandleLock(StepHandleLock&& other) noexcept
      : owned_(std::move(other.owned_)), fd_(std::exchange(other.fd_, -1)) {}
  StepHandleLock& operator=(StepHandleLock&&) = delete;
  ~StepHandleLock() {
    if (fd_ >= 0) platform::unlock_file(fd_);
  }

 private:
  explicit StepHandleLock(int fd) : fd_(fd) {}
  explicit StepHandleLock(platform::UniqueFd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
  platform::UniqueFd owned_;  // the descriptor that holds the lock, when the guard took it
  int fd_;
};

Status<RepairSourceError> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return err(RepairSourceError::io(platform::OsError::last()));
  return ok_unit;
}

}  // namespace

Result<VerifiedRepairSource, RepairSourceError> create_repair_source_file(
    const content_v2::Artifact& artifact, int base_file, const std::string& repair_path,
    std::uint64_t extra_bytes, const ProgressSink& progress, int workers) {
  auto base = check_repair_source_preconditions(artifact);
  if (!base) return err(base.error());
  auto need = repair_create_headroom(base->size, extra_bytes);
  if (!need) return err(need.error());
  auto step = prepare_step(repair_path, need.value());
  if (!step) return err(step.error());
  auto st = platform::status_of(base_file);
  if (!st) return err(RepairSourceError::io(st.error()));
  if (!st->is_regular()) return err(RepairSourceError::pristine_base_not_regular());
  auto base_lock = StepHandleLock::take(base_file);
  if (!base_lock) return err(base_lock.error());
  if (st->size != base->size) {
    return err(RepairSourceError::size_mismatch("pristine base", base->size, st->size));
  }
  auto stage = new_stage(step->paths.stage);
  if (!stage) return err(stage.error());
  auto written = compress_repair_source(base_file, stage->get(), base.value(), progress, workers);
  if (!written) {
    return err(discard_repair_stage(std::move(stage.value()), step->paths.stage,
                                    std::move(written.error())));
  }
  auto published = publish(std::move(stage.value()), step->paths);
  if (!published) return err(published.error());
  // The published file must still be the bytes the compression wrote.
  auto bound =
      decode_repair_source(published->get(), base.value(), RepairSourcePhase::BindingRepairSource,
                           progress, written.value());
  if (!bound) {
    return err(RepairSourceError::committed_but_unverified(step->paths.target,
                                                           bound.error().text()));
  }
  if (auto r = rewind(published->get()); !r) return err(r.error());
  return VerifiedRepairSource{std::move(published.value()), std::move(bound.value()), base.value(),
                              step->paths.target};
}

Result<platform::UniqueFd, RepairSourceError> restore_pristine_base_file(
    const content_v2::Artifact& artifact, VerifiedRepairSource& source,
    const std::string& target_path, std::uint64_t extra_bytes, const ProgressSink& progress) {
  auto base = check_repair_source_preconditions(artifact);
  if (!base) return err(base.error());
  std::uint64_t need = 0;
  if (__builtin_add_overflow(base->size, extra_bytes, &need)) {
    return err(RepairSourceError::overflow("pristine restore headroom"));
  }
  auto step = prepare_step(target_path, need);
  if (!step) return err(step.error());
  auto stage = new_stage(step->paths.stage);
  if (!stage) return err(stage.error());
  if (auto restored = decompress_repair_source(source.file.get(), base.value(), source.source,
                                               stage->get(), progress);
      !restored) {
    return err(discard_repair_stage(std::move(stage.value()), step->paths.stage,
                                    std::move(restored.error())));
  }
  auto published = publish(std::move(stage.value()), step->paths);
  if (!published) return err(published.error());
  // The lock publish_stage took ends with the step: the file goes back to the caller unlocked.
  const StepHandleLock published_lock = StepHandleLock::adopt(published->get());
  if (auto bound = verify_pristine_output(published->get(), base.value(),
                                          RepairSourcePhase::BindingPristineBase, progress);
      !bound) {
    return err(RepairSourceError::committed_but_unverified(step->paths.target,
                                                           bound.error().text()));
  }
  if (auto r = rewind(published->get()); !r) return err(r.error());
  if (auto r = rewind(source.file.get()); !r) return err(r.error());
  return std::move(published.value());
}

Result<VerifiedRepairSource, TargetPreparationError> check_repair_source(
    const std::string& path, const content_v2::Artifact& artifact, const ProgressSink& progress) {
  auto opened = files::open_regular_file(path);
  if (!opened) return err(TargetPreparationError::storage(opened.error()));
  auto st = platform::status_of(opened->fd.get());
  if (!st) return err(TargetPreparationError::storage(ContentFileError::io_error(st.error())));
  if (st->link_count != 1) return err(TargetPreparationError::repair_path_conflict(path));
  auto verified = verify_repair_source(std::move(opened->fd), path, artifact, progress);
  if (!verified) return err(TargetPreparationError::repair_source(std::move(verified.error())));
  return std::move(verified.value());
}

Result<VerifiedRepairSource, RepairSourceError> verify_repair_source(
    platform::UniqueFd file, const std::string& path, const content_v2::Artifact& artifact,
    const ProgressSink& progress) {
  auto st = platform::status_of(file.get());
  if (!st) return err(RepairSourceError::io(st.error()));
  if (!st->is_regular()) return err(RepairSourceError::input_not_regular());
  auto absolute = files::absolute_lexical_path(path);
  if (!absolute) return err(RepairSourceError::storage_path(absolute.error().text()));
  auto base = check_repair_source_preconditions(artifact);
  if (!base) return err(base.error());
  auto locked = platform::lock_for_reading(std::move(file));
  if (!locked) return err(RepairSourceError::io(locked.error()));
  file = std::move(locked.value());
  auto bound = zstd_compress_bound(base->size);
  if (!bound) return err(bound.error());
  if (st->size < 1 || st->size > bound.value()) {
    return err(RepairSourceError::compressed_size_out_of_range(st->size, bound.value()));
  }
  auto decoded = decode_repair_source(file.get(), base.value(),
                                      RepairSourcePhase::VerifyingRepairSource, progress);
  if (!decoded) return err(decoded.error());
  if (auto r = rewind(file.get()); !r) return err(r.error());
  return VerifiedRepairSource{std::move(file), std::move(decoded.value()), base.value(),
                              std::move(absolute.value())};
}

}  // namespace qelvo::install
