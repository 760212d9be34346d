/*
 * Stands in for the game client bin32/velmoran.exe in tests. It is one C file (with the ticket
 * checks it shares with the Windows stand-in, stand_in_ticket.h beside it) that needs only the C
 * library, so that `cc -O2 -o velmoran.exe stand_in_game.c` in this folder gives the same bytes on
 * every build of the same machine.
 *
 * It also stands in for a loader that the system runs a game file through: a file whose "#!" line
 * names this program, or one that a loader registration hands to it. The system then starts this
 * program with that file's path as the first argument, before the file's own arguments; a first
 * argument that does not begin with "-" is taken as that path, and the arguments after it are
 * read as the game's.
 *
 * What it does, in this order:
 *  1. Lists the descriptors it was started with (before it opens anything).
 *  2. Reads its arguments (after the path of the file it runs, when it runs one), which must be,
 *     one per argument:
 *       -t +auth_ip <host> -auth_port <port> -handle <MAPPING>:<EVENT> -lang <locale>
 *       [-nosplash] +acpxmk
 *     where MAPPING and EVENT are 8 upper-case hexadecimal digits naming inherited descriptors.
 *  3. Reads the ticket descriptor: key word A (4 bytes), key word B (4 bytes), the little-endian
 *     32-bit length N, then N bytes enciphered with RC4 under the 8 key bytes; the descriptor's
 *     size must be exactly N + 12. Deciphers the document and checks its form: the 13-byte prefix,
 *     the fixed XML head, a user name, "</username><password>", a password of 64 lower-case
 *     hexadecimal digits, and the fixed tail.
 *  4. Appends a record of what it saw to the file named by QELVO_STAND_IN_GAME_RECORD (when set):
 *       start
 *       pid <process id>
 *       cwd <working directory>
 *       program <path>           the path of the file it runs, when it runs one
 *       arg <argument>           one line per argument after the program name
 *       fd <number>              one line per descriptor open at the start
 *       mapping-size <bytes>     the ticket descriptor's size
 *       key <16 hexadecimal digits>
 *       document <hexadecimal digits of the deciphered document>
 *       check ok | check failed: <reason>
 *       signal yes | signal no
 *       end
 *  5. Unless QELVO_STAND_IN_GAME_SIGNAL is "never", or the check failed, adds 1 to the event
 *     descriptor (an eventfd counter).
 *  6. Sleeps QELVO_STAND_IN_GAME_DELAY_MS milliseconds (default 0); then, when
 *     QELVO_STAND_IN_GAME_UNTIL names a file, runs on until that file exists (looking every 10 ms,
 *     for at most a day): a test ends the game when it is ready for the end.
 *  7. Exits with QELVO_STAND_IN_GAME_EXIT (0 to 255, default 0); a failed check exits with 70.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "stand_in_ticket.h"

#define MAX_FDS 256
#define MAX_DOCUMENT (1u << 20)

/* Eight upper-case hexadecimal digits; -1 when malformed. */
static long parse_handle(const char *s, size_t n) {
  if (n != 8) return -1;
  long value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + d;
  }
  return value > INT_MAX ? -1 : value;
}

static int read_at(int fd, unsigned char *out, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, out + done, n - done, offset + (off_t)done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    done += (size_t)got;
  }
  return 0;
}

static long env_number(const char *name, long fallback, long low, long high) {
  const char *v = getenv(name);
  if (v == NULL || *v == '\0') return fallback;
  char *end = NULL;
  long n = strtol(v, &end, 10);
  if (*end != '\0' || n < low || n > high) return fallback;
  return n;
}

int main(int argc, char **argv) {
  int fds[MAX_FDS];
  int fd_count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir != NULL) {
    int own = dirfd(dir);
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL && fd_count < MAX_FDS) {
      if (entry->d_name[0] == '.') continue;
      int fd = atoi(entry->d_name);
      if (fd != own) fds[fd_count++] = fd;
    }
    closedir(dir);
  }
  for (int i = 1; i < fd_count; ++i) {
    for (int k = i; k > 0 && fds[k - 1] > fds[k]; --k) {
      int x = fds[k];
      fds[k] = fds[k - 1];
      fds[k - 1] = x;
    }
  }

  const char *program = NULL;
  if (argc >= 2 && argv[1][0] != '-') {
    program = argv[1];
    argv[1] = argv[0];
    ++argv;
    --argc;
  }

  struct text record = {NULL, 0, 0};
  add(&record, "start\npid ");
  add_number(&record, (unsigned long long)getpid());
  add(&record, "\ncwd ");
  char cwd[PATH_MAX];
  add(&record, getcwd(cwd, sizeof cwd) != NULL ? cwd : "?");
  add(&record, "\n");
  if (program != NULL) {
    add(&record, "program ");
    add(&record, program);
    add(&record, "\n");
  }
  for (int i = 1; i < argc; ++i) {
    add(&record, "arg ");
    add(&record, argv[i]);
    add(&record, "\n");
  }
  for (int i = 0; i < fd_count; ++i) {
    add(&record, "fd ");
    add_number(&record, (unsigned long long)fds[i]);
    add(&record, "\n");
  }

  const char *failure = NULL;
  long mapping = -1, event = -1;
  int splash_flag = 0;
  if (argc != 11 && argc != 12) {
    failure = "wrong number of arguments";
  } else if (strcmp(argv[1], "-t") != 0 || strcmp(argv[2], "+auth_ip") != 0 ||
             strcmp(argv[4], "-auth_port") != 0 || strcmp(argv[6], "-handle") != 0 ||
             strcmp(argv[8], "-lang") != 0 || strcmp(argv[argc - 1], "+acpxmk") != 0) {
    failure = "arguments are out of order";
  } else if (argc == 12 && strcmp(argv[10], "-nosplash") != 0) {
    failure = "unknown argument before +acpxmk";
  } else {
    splash_flag = argc == 12;
    const char *colon = strchr(argv[7], ':');
    if (colon == NULL) {
      failure = "handle pair has no colon";
    } else {
      mapping = parse_handle(argv[7], (size_t)(colon - argv[7]));
      event = parse_handle(colon + 1, strlen(colon + 1));
      if (mapping < 0 || event < 0) failure = "handle pair is malformed";
    }
  }
  (void)splash_flag;

  unsigned char *document = NULL;
  size_t length = 0;
  if (failure == NULL) {
    struct stat st;
    unsigned char head[12];
    if (fstat((int)mapping, &st) != 0) {
      failure = "ticket descriptor is not open";
    } else if (read_at((int)mapping, head, sizeof head, 0) != 0) {
      failure = "ticket header cannot be read";
    } else {
      length = (size_t)head[8] | (size_t)head[9] << 8 | (size_t)head[10] << 16 |
               (size_t)head[11] << 24;
      add(&record, "mapping-size ");
      add_number(&record, (unsigned long long)st.st_size);
      add(&record, "\nkey ");
      add_hex(&record, head, 8);
      add(&record, "\n");
      if ((unsigned long long)st.st_size != (unsigned long long)length + 12) {
        failure = "ticket size does not match its length field";
      } else if (length == 0 || length > MAX_DOCUMENT) {
        failure = "ticket length is out of range";
      } else if ((document = malloc(length)) == NULL) {
        failure = "out of memory";
      } else if (read_at((int)mapping, document, length, 12) != 0) {
        failure = "ticket document cannot be read";
      } else {
        rc4(head, document, length);
        add(&record, "document ");
        add_hex(&record, document, length);
        add(&record, "\n");
        failure = check_document(document, length);
      }
    }
  }
  if (failure == NULL) {
    struct stat st;
    if (fstat((int)event, &st) != 0) failure = "event descriptor is not open";
  }

  const char *signal_mode = getenv("QELVO_STAND_IN_GAME_SIGNAL");
  int signal = failure == NULL && !(signal_mode != NULL && strcmp(signal_mode, "never") == 0);
  add_outcome(&record, failure, signal);

  const char *record_path = getenv("QELVO_STAND_IN_GAME_RECORD");
  if (record_path != NULL && *record_path != '\0') {
    int out = open(record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      size_t done = 0;
      while (done < record.size) {
        ssize_t n = write(out, record.data + done, record.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
      }
      close(out);
    }
  }
  if (document != NULL) {
    memset(document, 0, length);
    free(document);
  }
  free(record.data);

  if (signal) {
    uint64_t one = 1;
    while (write((int)event, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  long delay = env_number("QELVO_STAND_IN_GAME_DELAY_MS", 0, 0, 86400000L);
  if (delay > 0) {
    struct timespec wait = {delay / 1000, (delay % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  const char *until = getenv("QELVO_STAND_IN_GAME_UNTIL");
  if (until != NULL && *until != '\0') {
    for (long looked = 0; looked < 8640000L && access(until, F_OK) != 0; ++looked) {
      struct timespec tick = {0, 10000000L};
      while (nanosleep(&tick, &tick) != 0 && errno == EINTR) {
      }
    }
  }
  if (failure != NULL) return 70;
  return (int)env_number("QELVO_STAND_IN_GAME_EXIT", 0, 0, 255);
}
