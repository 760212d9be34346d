/*
 * Stands in for the game client bin32/velmoran.exe in tests that start it the Windows way: a
 * 32-bit Windows console program like the client (a 64-bit build serves the rows of a 64-bit
 * client), run by the Wine loader and started by the game starter. It does what the native
 * stand-in (tools/stand-in-game) does, with Windows handles in place of descriptors, and writes
 * the same record. One C file, built with mingw-w64.
 *
 * What it does, in this order:
 *  1. Reads its command line (CommandLineToArgvW), which must be, one per argument after the
 *     program's own path:
 *       -t +auth_ip <host> -auth_port <port> -handle <MAPPING>:<EVENT> -lang <locale>
 *       [-nosplash] +acpxmk
 *     where MAPPING and EVENT are 8 upper-case hexadecimal digits: the values of inherited
 *     handles, a file mapping and an event.
 *  2. Asks GetHandleInformation about both handle values.
 *  3. Maps the mapping for reading: key word A (4 bytes), key word B (4 bytes), the little-endian
 *     32-bit length N, then N bytes enciphered with RC4 under the 8 key bytes; the mapped region
 *     must hold N + 12 bytes (it is whole pages: the loader tells no exact size of a mapping, not
 *     even through NtQuerySection). Deciphers the document and checks its form: the 13-byte
 *     prefix, the fixed XML head, a user name, "</username><password>", a password of 64
 *     lower-case hexadecimal digits, and the fixed tail. The RC4 and the form are the native
 *     stand-in's (tools/stand-in-game/stand_in_ticket.h).
 *  4. Appends a record of what it saw to the file named by QELVO_STAND_IN_GAME_RECORD (when set;
 *     a Unix path, turned into a Windows one by the loader):
 *       start
 *       pid <process id>
 *       cwd <working directory>                  UTF-8, as Windows names it
 *       program <path>                           its own file's Windows path
 *       arg <argument>                           one line per argument after the program's path
 *       handles ok | handles bad <error>         when the handle pair could be read: whether
 *                                                GetHandleInformation knew both values (else the
 *                                                first failure's error number)
 *       mapping-size <bytes>                     N + 12
 *       key <16 hexadecimal digits>
 *       document <hexadecimal digits of the deciphered document>
 *       check ok | check failed: <reason>
 *       signal yes | signal no
 *       end
 *  5. Unless QELVO_STAND_IN_GAME_SIGNAL is "never", or the check failed, sets the event.
 *  6. Sleeps QELVO_STAND_IN_GAME_DELAY_MS milliseconds (default 0); then, when
 *     QELVO_STAND_IN_GAME_UNTIL names a file (a Unix path), runs on until that file exists
 *     (looking every 10 ms, for at most a day): a test ends the game when it is ready for the end.
 *  7. A failed check exits with 70. Otherwise QELVO_STAND_IN_GAME_CRASH=1 makes it write to
 *     address 0 (a real access violation, exit code 0xC0000005); else it exits with
 *     QELVO_STAND_IN_GAME_EXIT (a decimal 0 to 4294967295, default 0).
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include "../stand-in-game/stand_in_ticket.h"

#define MAX_DOCUMENT (1u << 20)

static BOOL same_wide(const WCHAR *a, const WCHAR *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

/* A UTF-16 text as UTF-8 ("?" when it cannot be converted). */
static void add_wide(struct text *t, const WCHAR *s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, NULL, 0, NULL, NULL);
  char *utf8 = n > 0 ? HeapAlloc(GetProcessHeap(), 0, (SIZE_T)n) : NULL;
  if (utf8 == NULL || WideCharToMultiByte(CP_UTF8, 0, s, -1, utf8, n, NULL, NULL) != n) {
    add(t, "?");
  } else {
    add(t, utf8);
  }
  if (utf8 != NULL) HeapFree(GetProcessHeap(), 0, utf8);
}

/* Eight upper-case hexadecimal digits, as a handle (sign-extended, as Windows widens handle
   values); FALSE when malformed. */
static BOOL parse_handle(const WCHAR *s, SIZE_T n, HANDLE *handle) {
  if (n != 8) return FALSE;
  DWORD value = 0;
  for (SIZE_T i = 0; i < n; ++i) {
    WCHAR c = s[i];
    DWORD d;
    if (c >= L'0' && c <= L'9') {
      d = (DWORD)(c - L'0');
    } else if (c >= L'A' && c <= L'F') {
      d = (DWORD)(c - L'A' + 10);
    } else {
      return FALSE;
    }
    value = value * 16 + d;
  }
  *handle = (HANDLE)(LONG_PTR)(LONG)value;
  return TRUE;
}

/* An environment variable (at most 32767 characters); NULL when unset or empty. */
static WCHAR *env(const WCHAR *name) {
  WCHAR *value = HeapAlloc(GetProcessHeap(), 0, 32768 * sizeof(WCHAR));
  if (value == NULL) return NULL;
  DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n == 0 || n >= 32768 ? NULL : value;
}

/* A decimal from `low` to `high`, else `fallback`. */
static unsigned long long env_number(const WCHAR *name, unsigned long long fallback,
                                     unsigned long long low, unsigned long long high) {
  const WCHAR *v = env(name);
  if (v == NULL) return fallback;
  unsigned long long n = 0;
  SIZE_T digits = 0;
  for (; *v != 0; ++v, ++digits) {
    if (*v < L'0' || *v > L'9' || digits >= 19) return fallback;
    n = n * 10 + (unsigned long long)(*v - L'0');
  }
  return n < low || n > high ? fallback : n;
}

/* The Windows path of a Unix path (UTF-8), through the loader; NULL when it has none. */
static WCHAR *windows_path(const WCHAR *unix_path) {
  typedef WCHAR *(CDECL * dos_name_fn)(const char *);
  dos_name_fn dos_name = (dos_name_fn)(void (*)(void))GetProcAddress(
      GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name");
  int n = WideCharToMultiByte(CP_UTF8, 0, unix_path, -1, NULL, 0, NULL, NULL);
  char *utf8 = n > 0 ? HeapAlloc(GetProcessHeap(), 0, (SIZE_T)n) : NULL;
  if (dos_name == NULL || utf8 == NULL ||
      WideCharToMultiByte(CP_UTF8, 0, unix_path, -1, utf8, n, NULL, NULL) != n) {
    return NULL;
  }
  return dos_name(utf8);
}

static void write_record(const struct text *record) {
  const WCHAR *unix_path = env(L"QELVO_STAND_IN_GAME_RECORD");
  WCHAR *path = unix_path != NULL ? windows_path(unix_path) : NULL;
  if (path == NULL) return;
  HANDLE out = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) return;
  SIZE_T done = 0;
  while (done < record->size) {
    DWORD wrote = 0;
    if (!WriteFile(out, record->data + done, (DWORD)(record->size - done), &wrote, NULL) ||
        wrote == 0) {
      break;
    }
    done += wrote;
  }
  CloseHandle(out);
}

int main(void) {
  int argc = 0;
  WCHAR **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == NULL) argc = 0;

  struct text record = {NULL, 0, 0};
  add(&record, "start\npid ");
  add_number(&record, GetCurrentProcessId());
  add(&record, "\ncwd ");
  static WCHAR cwd[32768];
  DWORD cwd_size = GetCurrentDirectoryW(32768, cwd);
  if (cwd_size > 0 && cwd_size < 32768) {
    add_wide(&record, cwd);
  } else {
    add(&record, "?");
  }
  add(&record, "\nprogram ");
  static WCHAR program[32768];
  DWORD program_size = GetModuleFileNameW(NULL, program, 32768);
  if (program_size > 0 && program_size < 32768) {
    add_wide(&record, program);
  } else {
    add(&record, "?");
  }
  add(&record, "\n");
  for (int i = 1; i < argc; ++i) {
    add(&record, "arg ");
    add_wide(&record, argv[i]);
    add(&record, "\n");
  }

  const char *failure = NULL;
  HANDLE mapping = NULL, event = NULL;
  if (argc != 11 && argc != 12) {
    failure = "wrong number of arguments";
  } else if (!same_wide(argv[1], L"-t") || !same_wide(argv[2], L"+auth_ip") ||
             !same_wide(argv[4], L"-auth_port") || !same_wide(argv[6], L"-handle") ||
             !same_wide(argv[8], L"-lang") || !same_wide(argv[argc - 1], L"+acpxmk")) {
    failure = "arguments are out of order";
  } else if (argc == 12 && !same_wide(argv[10], L"-nosplash")) {
    failure = "unknown argument before +acpxmk";
  } else {
    const WCHAR *pair = argv[7];
    SIZE_T colon = 0;
    while (pair[colon] != 0 && pair[colon] != L':') ++colon;
    SIZE_T rest = 0;
    if (pair[colon] == L':') {
      while (pair[colon + 1 + rest] != 0) ++rest;
    }
    if (pair[colon] != L':') {
      failure = "handle pair has no colon";
    } else if (!parse_handle(pair, colon, &mapping) ||
               !parse_handle(pair + colon + 1, rest, &event)) {
      failure = "handle pair is malformed";
    } else {
      DWORD flags = 0;
      if (GetHandleInformation(mapping, &flags) && GetHandleInformation(event, &flags)) {
        add(&record, "handles ok\n");
      } else {
        add(&record, "handles bad ");
        add_number(&record, GetLastError());
        add(&record, "\n");
      }
    }
  }

  unsigned char *document = NULL;
  SIZE_T length = 0;
  if (failure == NULL) {
    const unsigned char *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region;
    if (view == NULL) {
      failure = "ticket handle cannot be mapped";
    } else if (VirtualQuery(view, &region, sizeof region) != sizeof region ||
               region.RegionSize < 12) {
      failure = "ticket size cannot be read";
    } else {
      length = (SIZE_T)view[8] | (SIZE_T)view[9] << 8 | (SIZE_T)view[10] << 16 |
               (SIZE_T)view[11] << 24;
      add(&record, "mapping-size ");
      add_number(&record, (unsigned long long)length + 12);
      add(&record, "\nkey ");
      add_hex(&record, view, 8);
      add(&record, "\n");
      if ((unsigned long long)length + 12 > region.RegionSize) {
        failure = "ticket is shorter than its length field";
      } else if (length == 0 || length > MAX_DOCUMENT) {
        failure = "ticket length is out of range";
      } else if ((document = HeapAlloc(GetProcessHeap(), 0, length)) == NULL) {
        failure = "out of memory";
      } else {
        CopyMemory(document, view + 12, length);
        rc4(view, document, length);
        add(&record, "document ");
        add_hex(&record, document, length);
        add(&record, "\n");
        failure = check_document(document, length);
      }
    }
    if (view != NULL) UnmapViewOfFile(view);
  }
  if (failure == NULL) {
    DWORD flags = 0;
    if (!GetHandleInformation(event, &flags)) failure = "event handle is not open";
  }

  const WCHAR *signal_mode = env(L"QELVO_STAND_IN_GAME_SIGNAL");
  BOOL signal = failure == NULL && !(signal_mode != NULL && same_wide(signal_mode, L"never"));
  add_outcome(&record, failure, signal);
  write_record(&record);
  if (document != NULL) {
    SecureZeroMemory(document, length);
    HeapFree(GetProcessHeap(), 0, document);
  }

  if (signal) SetEvent(event);
  DWORD delay = (DWORD)env_number(L"QELVO_STAND_IN_GAME_DELAY_MS", 0, 0, 86400000);
  if (delay > 0) Sleep(delay);
  const WCHAR *until_unix = env(L"QELVO_STAND_IN_GAME_UNTIL");
  const WCHAR *until = until_unix != NULL ? windows_path(until_unix) : NULL;
  if (until != NULL) {
    for (long looked = 0;
         looked < 8640000L && GetFileAttributesW(until) == INVALID_FILE_ATTRIBUTES; ++looked) {
      Sleep(10);
    }
  }
  if (failure != NULL) ExitProcess(70);
  const WCHAR *crash = env(L"QELVO_STAND_IN_GAME_CRASH");
  if (crash != NULL && same_wide(crash, L"1")) {
    /* Through a value the compiler cannot see, so that it emits the store itself. */
    static volatile ULONG_PTR nowhere = 0;
    *(volatile int *)nowhere = 1;
  }
  ExitProcess((UINT)env_number(L"QELVO_STAND_IN_GAME_EXIT", 0, 0, 4294967295ull));
}
