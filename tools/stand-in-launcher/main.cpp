// Stands in for the launcher that the updater starts. It appends one record to the file named by
// QELVO_STAND_IN_RECORD and exits 0:
//   start
//   cwd <working directory>
//   arg <argument>            (one line per argument after the program name)
//   fd <number>               (one line per descriptor open when it started)
//   end
// The descriptors are listed before the record file is opened.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
  }
  const char* record_path = std::getenv("QELVO_STAND_IN_RECORD");
  if (record_path == nullptr) return 0;

  std::string record = "start\n";
  char cwd[PATH_MAX];
  record += std::string("cwd ") + (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  for (int i = 1; i < argc; ++i) record += std::string("arg ") + argv[i] + "\n";
  for (int fd : fds) record += "fd " + std::to_string(fd) + "\n";
  record += "end\n";

  int out = open(record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  const char* p = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    ssize_t n = write(out, p, left);
    if (n <= 0) return 4;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  close(out);
  return 0;
}
