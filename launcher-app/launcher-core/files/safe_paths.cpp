/*
 * Turns a given path into a checked absolute one and reads files through it without trusting that
 * the disk stands still between two steps. Path-taking functions that touch the disk first go
 * through absolute_lexical_path, which works on text alone. open_regular_file then pins the parent
 * folder with a descriptor, inspects the name below it, opens it and compares the two objects.
 * read_bounded_file builds on that with a size check before and an end-of-file probe after the
 * read. No state is kept between calls, so an answer holds for the moment it was taken.
 */
#include "launcher-core/files/safe_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "launcher-core/files/hook_points.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::files {

using platform::FileKind;
using platform::OsError;
using platform::UniqueFd;

namespace {

constexpr std::size_t kMaxPathBytes = 32767;

// An unsafe component is reported with the path the walk stopped at, not the path the caller gave;
// other walk failures keep just the system error.
ContentFileError from_walk(const platform::WalkError& w) {
  if (w.kind == platform::WalkError::Kind::Unsafe) return ContentFileError::unsafe_path(w.path);
  return ContentFileError::io_error(w.error);
}

}  // namespace

Result<std::string, ContentFileError> absolute_lexical_path(const std::string& path) {
  // Has to come before any system call: a C string ends at its first NUL, so "a\0b" would be
  // looked up as "a".
  if (path.find('\0') != std::string::npos) return err(ContentFileError::unsafe_path(path));
  if (path.empty()) return err(ContentFileError::io_error(OsError::of(ENOENT)));
  std::vector<std::string> names = platform::path_names(path);
  // Dropping ".." together with the name before it would be wrong where that name is a link,
  // because the system goes to the parent of the link's target. Hence refusal instead of folding.
  for (const auto& n : names) {
    if (n == "..") return err(ContentFileError::unsafe_path(path));
  }
  std::vector<std::string> all;
  if (path.front() != '/') {
    std::vector<char> buf(4096);
    // ERANGE means the buffer is too small, so it doubles from 4096 bytes. The give-up test runs
    // before the resize, which makes 2 MiB the last size tried.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() > (1u << 20)) {
        return err(ContentFileError::io_error(OsError::last()));
      }
      buf.resize(buf.size() * 2);
    }
    all = platform::path_names(buf.data());
    // Linux can answer a directory outside the current root with a text that does not start with
    // "/"; joining names to it would make up a path.
    if (buf[0] != '/') return err(ContentFileError::unsafe_path(path));
  }
  all.insert(all.end(), names.begin(), names.end());
  std::string out;
  // With the current directory "/srv/app", "./a//b" gives the names srv, app, a, b and so
  // "/srv/app/a/b".
  for (const auto& n : all) {
    if (n == ".") continue;
    if (n == "..") return err(ContentFileError::unsafe_path(path));
    out += "/";
    out += n;
  }
  // "/" and "/." leave no names at all, and the root still has to be spelled out.
  if (out.empty()) out = "/";
  return out;
}

std::optional<ParentAndName> split_parent(const std::string& absolute_path) {
  std::string p = absolute_path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos || p == "/") return std::nullopt;
  ParentAndName out;
  // For "/x" the slash is at 0 and substr(0, 0) would give an empty parent, so the root is written
  // explicitly.
  out.parent = slash == 0 ? std::string("/") : p.substr(0, slash);
  out.name = p.substr(slash + 1);
  if (out.name.empty()) return std::nullopt;
  return out;
}

std::string join_path(const std::string& dir, const std::string& name) {
  // An empty folder adds no slash; otherwise a relative name would turn into one below the root.
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::optional<std::uint64_t>, ContentFileError> regular_file_len(const std::string& path) {
  auto abs = absolute_lexical_path(path);
  if (!abs) return err(abs.error());
  auto st = platform::own_status(*abs);
  if (!st) {
    // Absence is an answer here, not an error, which lets read_bounded_file pass "nothing there"
    // on to its caller.
    if (st.error().is_not_found()) return std::optional<std::uint64_t>{};
    return err(ContentFileError::io_error(st.error()));
  }
  if (!st->is_regular()) return err(ContentFileError::unsafe_path(path));
  return std::optional<std::uint64_t>{st->size};
}

Result<UniqueFd, ContentFileError> open_directory_checked(const std::string& dir) {
  auto abs = absolute_lexical_path(dir);
  if (!abs) return err(abs.error());
  auto fd = platform::open_directory_chain(*abs, false);
  if (!fd) return err(from_walk(fd.error()));
  return std::move(*fd);
}

// The descriptor closes on return, so success says nothing about later swaps; steps that depend on
// the folder should keep the one from open_directory_checked.
Status<ContentFileError> check_directory_chain(const std::string& dir) {
  auto fd = open_directory_checked(dir);
  if (!fd) return err(fd.error());
  return ok_unit;
}

// Unlike regular_file_len, a missing file is an Io error here, since there is no identity to
// answer.
Result<VolumeFileId, ContentFileError> path_volume_file_id(const std::string& path) {
  auto abs = absolute_lexical_path(path);
  if (!abs) return err(abs.error());
  auto st = platform::own_status(*abs);
  if (!st) return err(ContentFileError::io_error(st.error()));
  if (!st->is_regular()) return err(ContentFileError::unsafe_path(path));
  return VolumeFileId{st->id.device, st->id.inode};
}

// Takes the descriptor as it is, without asking whether it is a regular file.
Result<VolumeFileId, ContentFileError> handle_volume_file_id(int fd) {
  auto st = platform::status_of(fd);
  if (!st) return err(ContentFileError::io_error(st.error()));
  return VolumeFileId{st->id.device, st->id.inode};
}

Result<OpenFile, ContentFileError> open_regular_file(const std::string& path) {
  auto abs = absolute_lexical_path(path);
  if (!abs) return err(abs.error());
  // The root has no final name to open, so it is refused as unsafe.
  auto split = split_parent(*abs);
  if (!split) return err(ContentFileError::unsafe_path(*abs));
  auto dir = open_directory_checked(split->parent);
  if (!dir) return err(dir.error());

  // What is at the name now, without following it.
  auto before = platform::own_status_at(dir->get(), split->name);
  if (!before) return err(ContentFileError::io_error(before.error()));
  if (!before->is_regular()) return err(ContentFileError::unsafe_path(*abs));

  hook_points::before_open(*abs);

  // O_NONBLOCK: a FIFO swapped in meanwhile must not block the open; it is refused below.
  auto fd = platform::open_at(dir->get(), split->name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // A link put at the name after the inspection shows up as ELOOP and counts as an unsafe path,
    // not as a failed read.
    if (fd.error().code == ELOOP) return err(ContentFileError::unsafe_path(*abs));
    return err(ContentFileError::io_error(fd.error()));
  }
  auto after = platform::status_of(fd->get());
  if (!after) return err(ContentFileError::io_error(after.error()));
  if (!after->is_regular()) return err(ContentFileError::unsafe_path(*abs));
  // Device and inode catch a replaced file, the size one that grew or shrank in place.
  if (after->id != before->id || after->size != before->size) {
    return err(ContentFileError::changed_while_read(*abs));
  }
  // The flag was needed for the open alone; the caller gets an ordinary blocking descriptor. A
  // failure here is ignored.
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenFile{std::move(*fd), after->size};
}

Result<std::optional<std::string>, ContentFileError> read_bounded_file(const std::string& path,
                                                                       std::uint64_t limit) {
  auto len = regular_file_len(path);
  if (!len) return err(len.error());
  if (!*len) return std::optional<std::string>{};
  const std::uint64_t n = **len;
  // One unsigned comparison tests both ends. With limit 10, size 10 gives 9 < 10 and passes, 11
  // gives 10 < 10 and fails, and 0 wraps to the largest value, which is below no limit.
  if (!(n - 1 < limit)) return err(ContentFileError::size_outside_limit(path, n, limit));

  auto file = open_regular_file(path);
  if (!file) return err(file.error());
  // The length came from a separate lookup, so the file may have been replaced since; the buffer
  // below is sized by n.
  if (file->size != n) return err(ContentFileError::changed_while_read(path));

  // n <= limit, so reading n bytes and probing one more stays within limit + 1.
  std::string data(static_cast<std::size_t>(n), '\0');
  auto got = platform::read_full(file->fd.get(), data.data(), data.size());
  if (!got) return err(ContentFileError::io_error(got.error()));
  // Fewer bytes than n means the file shrank after it was opened.
  if (*got != n) return err(ContentFileError::changed_while_read(path));
  char extra;
  // The read above stops at n even if the file has grown; one more byte arriving gives that away.
  auto more = platform::read_full(file->fd.get(), &extra, 1);
  if (!more) return err(ContentFileError::io_error(more.error()));
  if (*more != 0) return err(ContentFileError::changed_while_read(path));
  return std::optional<std::string>{std::move(data)};
}

Result<std::string, ContentFileError> verbatim_path(const std::string& path) {
  auto abs = absolute_lexical_path(path);
  if (!abs) return err(abs.error());
  // Measured on the absolute result, so a short relative path can fail under a deep current
  // directory. 32,766 bytes still pass.
  if (abs->size() >= kMaxPathBytes) return err(ContentFileError::unsafe_path(path));
  return std::move(*abs);
}

}  // namespace qelvo::files
