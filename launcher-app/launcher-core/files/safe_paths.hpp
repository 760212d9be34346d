// The reading half of the safe-file layer. Every access to the data directory, the client folder
// and the Documents folder goes through these rules:
//  - a path is made absolute lexically: ".." is refused, "." and empty names are dropped, NUL is
//    refused, nothing is resolved through the file system;
//  - a final symbolic link is never followed, and only a regular file passes for a file (a folder,
//    FIFO, socket or device is unsafe);
//  - a file opened for reading sits below folders that are all plain folders (walked without
//    following links), and the object inspected is the object opened (same device, inode, size);
//  - whole-file reads are bounded: the size lies in 1..=limit and exactly that many bytes arrive.
// Operations are synchronous and keep no state; run them on a blocking worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::files {

// The identity of one file object (device and inode).
struct VolumeFileId {
  std::uint64_t volume = 0;  // st_dev
  std::uint64_t file = 0;    // st_ino
  bool operator==(const VolumeFileId&) const = default;
};

// A regular file open for reading, owned by the caller, with the size found when it was opened.
struct OpenFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

// Size of the regular file at `path` (not following a final link); none when nothing is there
// (the path or a folder on the way missing). A folder, link, FIFO, socket or device: UnsafePath.
Result<std::optional<std::uint64_t>, ContentFileError> regular_file_len(const std::string& path);

// "/" + names: a relative path is joined to the current directory; "." and empty names are
// dropped; ".." anywhere (or a NUL byte) is UnsafePath with the given path. The empty path names
// nothing, as for the system's own calls: Io (not found), never the current directory. Nothing is
// looked up on disk. Failure to read the current directory: Io.
Result<std::string, ContentFileError> absolute_lexical_path(const std::string& path);

// Every folder from "/" down to `dir` must exist as a plain folder. Missing: Io (not found); a
// link, file or other object on the way: UnsafePath naming that folder's path.
Status<ContentFileError> check_directory_chain(const std::string& dir);
// The same walk, answering an O_PATH descriptor of the folder for *at calls, so later steps cannot
// be redirected through a folder swapped on the way.
Result<platform::UniqueFd, ContentFileError> open_directory_checked(const std::string& dir);

// Identity of the regular file at `path` (a final link, folder or other object: UnsafePath).
Result<VolumeFileId, ContentFileError> path_volume_file_id(const std::string& path);
// Identity of an open file.
Result<VolumeFileId, ContentFileError> handle_volume_file_id(int fd);

// Opens the regular file at `path` for reading, checking the folder chain first and comparing the
// inspected and the opened object (identity and size): a swap in between is ChangedWhileRead.
// Nothing there: Io (not found). Errors name the absolute path.
Result<OpenFile, ContentFileError> open_regular_file(const std::string& path);

// The whole file when its size is in 1..=limit; none when nothing is there. Outside the range:
// SizeOutsideLimit (given path, actual size). Read capped at limit + 1 bytes; any size change while
// opening or reading: ChangedWhileRead (given path).
Result<std::optional<std::string>, ContentFileError> read_bounded_file(const std::string& path,
                                                                       std::uint64_t limit);

// The absolute lexical path checked for handing to the system: a NUL byte, or a length of 32,767
// bytes or more, is UnsafePath (given path).
Result<std::string, ContentFileError> verbatim_path(const std::string& path);

// Splits an absolute lexical path into its folder and final name ("/a/b" -> "/a", "b"; "/x" ->
// "/", "x"); none for "/".
struct ParentAndName {
  std::string parent;
  std::string name;
};
std::optional<ParentAndName> split_parent(const std::string& absolute_path);
// Joins with exactly one "/" between.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace qelvo::files
