#include "platform/os/process_maps.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "platform/os/fd.hpp"

namespace qelvo::platform {
namespace {

// The fields of one line of a memory map:
// "START-END PERMS OFFSET MAJOR:MINOR INODE [PATH]".
struct MapLine {
  std::uint64_t start = 0;
  std::uint64_t offset = 0;
  MappedFileId file;
};

bool parse_hex(std::string_view text, std::uint64_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

// The next blank-separated field of `line`, removed from it.
std::string_view next_field(std::string_view& line) {
  const std::size_t begin = line.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(begin);
  const std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

bool parse_map_line(std::string_view line, MapLine& out) {
  const std::string_view range = next_field(line);
  (void)next_field(line);  // permissions
  const std::string_view offset = next_field(line);
  const std::string_view device = next_field(line);
  const std::string_view inode = next_field(line);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos || !parse_hex(range.substr(0, dash), out.start) ||
      !parse_hex(offset, out.offset) || device.find(':') == std::string_view::npos) {
    return false;
  }
  auto r = std::from_chars(inode.data(), inode.data() + inode.size(), out.file.inode, 10);
  if (r.ec != std::errc{} || r.ptr != inode.data() + inode.size()) return false;
  out.file.device = std::string(device);
  return true;
}

// The whole map of `pid` ("self" for this process). Maps are read in one pass; their size is
// bounded by the number of mappings a process can have.
Result<std::string, OsError> read_map(const std::string& pid) {
  const std::string path = "/proc/" + pid + "/maps";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(errno == ENOENT ? OsError::of(ESRCH) : OsError::last());
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = read_full(fd.get(), buf, sizeof buf);
    if (!n) return err(n.error());
    text.append(buf, *n);
    if (*n < sizeof buf) break;
  }
  return text;
}

template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    MapLine line;
    if (parse_map_line(text.substr(0, end), line) && visit(line)) return;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

Result<MappedFileId, OsError> mapped_file_id(int fd) {
  void* page = ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0);
  if (page == MAP_FAILED) return err(OsError::last());
  const auto address = reinterpret_cast<std::uintptr_t>(page);
  auto map = read_map("self");
  std::optional<MappedFileId> found;
  if (map) {
    for_each_line(*map, [&](const MapLine& line) {
      if (line.start != address) return false;
      found = line.file;
      return true;
    });
  }
  ::munmap(page, 1);
  if (!map) return err(map.error());
  if (!found) return err(OsError::custom("the memory map does not show the file just mapped"));
  return std::move(*found);
}

Result<bool, OsError> process_maps_file_start(pid_t pid, const MappedFileId& file) {
  auto map = read_map(std::to_string(pid));
  if (!map) return err(map.error());
  bool found = false;
  for_each_line(*map, [&](const MapLine& line) {
    found = line.offset == 0 && line.file == file;
    return found;
  });
  return found;
}

Result<bool, OsError> refuses_executable_mappings(int fd) {
  struct statvfs volume {};
  if (::fstatvfs(fd, &volume) != 0) return err(OsError::last());
  return (volume.f_flag & ST_NOEXEC) != 0;
}

}  // namespace qelvo::platform
