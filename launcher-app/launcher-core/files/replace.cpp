/*
 * Writes, removes and publishes files so that a target name shows either its old state or the
 * complete new content. Both write functions share one path: open the parent folder, look at what
 * holds the name, clear old temporaries, write and sync a temporary sibling, then rename it onto
 * the target. The mode decides whether that rename may replace a file. Work on the target goes
 * through the opened folder's descriptor, so the steps stay in the same folder even if its path is
 * renamed meanwhile. The temporary counter is the only state that calls share.
 */
#include "launcher-core/files/replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "launcher-core/files/hook_points.hpp"
#include "launcher-core/files/leftover_temporaries.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/base/utf8.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::files {

using platform::OsError;
using platform::UniqueFd;

namespace {

// Shared by all threads of the process, which have the same process id and would otherwise choose
// equal temporary names.
std::atomic<std::uint64_t> g_temporary_counter{0};

// The folder part and the final name of a target as given (not made absolute: a relative target
// has the empty folder, which the chain refuses).
struct Target {
  std::string parent;
  std::string name;
};
std::optional<Target> split_target(const std::string& path) {
  // Trailing slashes go first, so "/a/b/" gives the folder "/a" and the name "b". "/b" gives "/"
  // and "b", while a bare "b" gives an empty folder, which ensure_chain_fd refuses.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return Target{"", p};
  return Target{slash == 0 ? std::string("/") : p.substr(0, slash), p.substr(slash + 1)};
}

Result<UniqueFd, ContentFileError> ensure_chain_fd(const std::string& dir) {
  if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string::npos) {
    return err(ContentFileError::unsafe_path(dir));
  }
  // Dot names are refused rather than resolved, since ".." could lead out of the folder that the
  // path appears to name.
  for (const auto& n : platform::path_names(dir)) {
    if (n == "." || n == "..") return err(ContentFileError::unsafe_path(dir));
  }
  auto fd = platform::open_directory_chain(dir, true);
  if (!fd) {
    // An unsafe component is reported with the path where the walk met it, not with the whole
    // folder; other walk failures keep their system error.
    if (fd.error().kind == platform::WalkError::Kind::Unsafe) {
      return err(ContentFileError::unsafe_path(fd.error().path));
    }
    return err(ContentFileError::io_error(fd.error().error));
  }
  return std::move(*fd);
}

// Writes the bytes to the open temporary file; a test may make it fail part-way.
Status<OsError> write_temporary(int fd, std::string_view bytes) {
  // With a fault at 4 and 10 bytes to write, 4 bytes reach the file and EIO follows, as if the
  // drive had failed midway. A fault at or beyond the length has no effect.
  if (auto fault = hook_points::write_fault_after(); fault && *fault < bytes.size()) {
    if (auto s = platform::write_all(fd, bytes.data(), static_cast<std::size_t>(*fault)); !s) {
      return s;
    }
    return err(OsError::of(EIO));
  }
  return platform::write_all(fd, bytes.data(), bytes.size());
}

enum class Mode { Replace, NoReplace };

Status<ContentFileError> write_via_temporary(const std::string& path, std::string_view bytes,
                                             Mode mode) {
  // A NUL byte would cut the name short at the system call and redirect the write elsewhere.
  if (path.find('\0') != std::string::npos) return err(ContentFileError::unsafe_path(path));
  auto target = split_target(path);
  if (!target) return err(ContentFileError::unsafe_path(path));
  auto dir = ensure_chain_fd(target->parent);
  if (!dir) return err(dir.error());
  if (target->name == "." || target->name == ".." || !utf8::is_valid(target->name)) {
    return err(ContentFileError::unsafe_path(path));
  }
  // This early look refuses a link, folder or other object under the name and spares NoReplace a
  // useless write. It does not settle the NoReplace case, as a file can still appear before the
  // rename; rename_no_replace decides that.
  auto existing = platform::own_status_at(dir->get(), target->name);
  if (existing) {
    if (!existing->is_regular()) return err(ContentFileError::unsafe_path(path));
    if (mode == Mode::NoReplace) return err(ContentFileError::refuses_to_replace(path));
  } else if (!existing.error().is_not_found()) {
    return err(ContentFileError::io_error(existing.error()));
  }

  // Temporaries of this name that ended writers left behind go first (they may free the space
  // this write needs); a failure to remove one is no failure of the write.
  clear_ended_temporaries(dir->get(), replacement_temporary_prefix(target->name));

  const std::string temp = next_temporary_name(target->name);
  auto result = [&]() -> Status<ContentFileError> {
    // O_EXCL makes the open fail if the name exists, so the bytes never land in a file or link
    // that someone else put there.
    auto fd = platform::open_at(dir->get(), temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return err(ContentFileError::io_error(fd.error()));
    if (auto s = write_temporary(fd->get(), bytes); !s) {
      return err(ContentFileError::io_error(s.error()));
    }
    // The content has to be on the drive before the rename; otherwise a crash could leave the
    // target name on an empty or partial file.
    if (auto s = platform::sync_file(fd->get()); !s) {
      return err(ContentFileError::io_error(s.error()));
    }
    // Closing by hand exposes write errors that some file systems report only now, which a
    // destructor would swallow. release() gives up ownership first, so the descriptor is not
    // closed twice. EINTR is no failure because Linux has freed the descriptor by then.
    if (::close(fd->release()) != 0 && errno != EINTR) {
      return err(ContentFileError::io_error(OsError::last()));
    }
    if (mode == Mode::Replace) {
      auto s = platform::rename_replacing(dir->get(), temp, dir->get(), target->name);
      if (!s) return err(ContentFileError::io_error(s.error()));
      return ok_unit;
    }
    auto r = platform::rename_no_replace(dir->get(), temp, dir->get(), target->name);
    if (!r) return err(ContentFileError::io_error(r.error()));
    // Someone took the name after the early look; their file stays, and the caller gets the same
    // error as from that look.
    if (*r == platform::PublishOutcome::NameTaken) {
      return err(ContentFileError::refuses_to_replace(path));
    }
    return ok_unit;
  }();
  // Covers every failed exit of the lambda, including a taken name. After a successful rename the
  // temporary name no longer exists, so there is nothing to discard.
  if (!result) discard_failed_temporary(dir->get(), temp);
  return result;
}

}  // namespace

// For "a.txt" in process 42 the first name is ".a.txt.qelvo-new-42-0" and the next one ends in
// "-1". temporary_writer_pid reads the process id back out of this form, so a change here must be
// matched there or leftovers are no longer recognised.
std::string next_temporary_name(std::string_view name) {
  const std::uint64_t n = g_temporary_counter.fetch_add(1);
  std::string out = replacement_temporary_prefix(name);
  out += std::to_string(::getpid());
  out += "-";
  out += std::to_string(n);
  return out;
}

Status<ContentFileError> ensure_directory_chain(const std::string& dir) {
  auto fd = ensure_chain_fd(dir);
  if (!fd) return err(fd.error());
  return ok_unit;
}

Status<ContentFileError> write_file_atomically(const std::string& path, std::string_view bytes) {
  return write_via_temporary(path, bytes, Mode::Replace);
}

Status<ContentFileError> write_new_file_atomically(const std::string& path,
                                                   std::string_view bytes) {
  return write_via_temporary(path, bytes, Mode::NoReplace);
}

Status<ContentFileError> remove_regular_file_if_present(const std::string& path) {
  auto len = regular_file_len(path);
  if (!len) return err(len.error());
  // No length means that no file is there, which counts as success: the wanted state already
  // holds.
  if (!*len) return ok_unit;
  auto abs = absolute_lexical_path(path);
  if (!abs) return err(abs.error());
  // ENOENT means that the file vanished after the check above, which is as good as having removed
  // it.
  if (::unlink(abs->c_str()) != 0 && errno != ENOENT) {
    return err(ContentFileError::io_error(OsError::last()));
  }
  return ok_unit;
}

// Moves a finished file to its final name without writing a temporary. The content is neither
// copied nor synced here, so the caller has to have done that for `from`.
Status<ContentFileError> publish_without_replace(const std::string& from, const std::string& to) {
  auto from_abs = absolute_lexical_path(from);
  if (!from_abs) return err(from_abs.error());
  auto to_abs = absolute_lexical_path(to);
  if (!to_abs) return err(to_abs.error());
  auto from_split = split_parent(*from_abs);
  if (!from_split) return err(ContentFileError::unsafe_path(from));
  auto to_split = split_parent(*to_abs);
  if (!to_split) return err(ContentFileError::unsafe_path(to));
  auto from_dir = open_directory_checked(from_split->parent);
  if (!from_dir) return err(from_dir.error());
  auto to_dir = open_directory_checked(to_split->parent);
  if (!to_dir) return err(to_dir.error());
  // Only a regular file may be published; a missing source is an Io error here, unlike in
  // remove_regular_file_if_present, where absence is fine.
  auto st = platform::own_status_at(from_dir->get(), from_split->name);
  if (!st) return err(ContentFileError::io_error(st.error()));
  if (!st->is_regular()) return err(ContentFileError::unsafe_path(from));
  auto r =
      platform::rename_no_replace(from_dir->get(), from_split->name, to_dir->get(), to_split->name);
  if (!r) return err(ContentFileError::io_error(r.error()));
  // The test and the rename are one operation, so of two publishers racing for one name a single
  // one wins; the loser's source file stays where it was.
  if (*r == platform::PublishOutcome::NameTaken) {
    return err(ContentFileError::refuses_to_replace(to));
  }
  return ok_unit;
}

}  // namespace qelvo::files
