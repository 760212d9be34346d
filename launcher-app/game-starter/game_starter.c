/*
 * qelvo-game-starter: starts the Windows game client for the launcher on a system that runs it
 * through the Wine loader.
 *
 * The client finds its play ticket in an inherited Windows file mapping and tells that it has
 * read it by setting an inherited Windows event; its command line names both by handle value.
 * Only a Windows process can create such handles and hand them on, so the launcher runs this
 * small program through the loader and talks to it over standard input and output.
 *
 * Request on standard input (binary, little-endian), read once, every part bounded:
 *   "QGS1"
 *   u32 size + bytes  the client's Unix path, UTF-8, absolute (".../bin32/velmoran.exe")
 *   u32 size + bytes  the argument text before the handle pair, UTF-8
 *   u32 size + bytes  the argument text after the handle pair, UTF-8
 *   u32 size + bytes  one "NAME=VALUE" entry (printable ASCII) for the client's environment
 *   u32               how long to wait for the client's event, in milliseconds
 *   u32 size + bytes  the mapping's contents: key words A and B, the length N, N cipher bytes
 * Texts are at most 64 KiB, without zero bytes; the mapping is at most 1 MiB and its length
 * field matches its size. Anything else is malformed.
 *
 * Then, with the line reported on standard output after each step:
 *   the mapping (filled, then the request's copy wiped) and the event are made inheritable; the
 *   client is started suspended in its own folder with the command line
 *   "<client path quoted> <text before>MMMMMMMM:EEEEEEEE<text after>" (the two handle values,
 *   8 upper-case hexadecimal digits each), this program's environment with the entry (in place
 *   of one of the same name), standard error this program's, standard input and output none
 *   (/dev/null under the loader): it never holds the launcher's pipes  -> "S <process id>"
 *   one byte is read: 'R' resumes the client                          -> "R"
 *                     anything else, or the end of input, ends it     -> "K", exit code 3
 *   the event is waited for                                           -> "E 0" set, "E 1" timed
 *                                                                        out, "E 2" wait failed
 *   the client's end is waited for                                    -> "X <exit code>", 0 to
 *                                                                        4294967295
 *   one byte, or the end of input, is read; then it ends with exit code 0 (or, when the wait for
 *   the client's end fails: "W <error> <message>", exit code 4, at once).
 * Until that last read the client's Linux process, when it has ended, stays uncollected: the
 * launcher starts the loader as a child subreaper, so the client, which the loader starts apart
 * from it (forking twice), is this process's child, and the loader collects no child it did not
 * start itself. Meanwhile the launcher reads how that process ended: the loader gives a client
 * ended by a signal (killed from outside, as the out-of-memory killer does) the exit code 0.
 * A failure before the client runs reports "F <error> <message>" and exits with 2; the message is
 * the system's text for the error, except "F 0 the game start request is malformed", "F 0
 * missing" (the client path has no folder), "F 0 no-drive" (no drive of the prefix reaches the
 * client: the loader's Windows path for it has no drive letter), "F 0 too-long <length>" (the
 * client's Windows path is longer than the loader starts a program from; see MAX_PROGRAM_PATH),
 * and, for a 32-bit client on a loader without its 32-bit part (checked before the start: the
 * loader would start it, and it would die at once), the text of kNeedsWine32 with error 193.
 * Every report is one LF-terminated line of at most 1024 bytes, UTF-8, written at once (nothing
 * is buffered).
 *
 * Built with mingw-w64 as a 32-bit console program (like the client, so it runs in a 32-bit Wine
 * prefix too), linked statically, so the same source gives the same bytes on every build.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#define MAX_TEXT 65536u
#define MAX_MAPPING 1048576u
#define MAPPING_HEAD 12u
#define REPORT_MAX 1024u

#define EXIT_FAILED_BEFORE_START 2
#define EXIT_NOT_RESUMED 3
#define EXIT_END_UNKNOWN 4

static const char kMalformed[] = "the game start request is malformed";
static const char kNoFolder[] = "missing";
static const char kNoDrive[] = "no-drive";
static const char kTooLong[] = "too-long ";
/* The longest Windows path the loader starts a program from: CreateProcessW copies it into a
   MAX_PATH buffer with its terminating zero, and a longer one is cut there, so that it names no
   file (ERROR_FILE_NOT_FOUND). The working folder goes into a MAX_PATH field of the new process
   with a backslash and a zero added, so it may have MAX_PATH - 2 characters; the loader does not
   check that length, and a longer folder overruns the fields after it: by its length (Wine 8) the
   image's name is spoilt, or the game starts in the Windows folder, or the loader's heap is
   corrupted and the loader dies without a word. The folder of a path of at most MAX_PROGRAM_PATH
   characters is at least two characters shorter (a backslash and a name), so checking the path
   checks both. */
#define MAX_PROGRAM_PATH (MAX_PATH - 1)
static const char kNeedsWine32[] =
    "the loader cannot run this program; a 32-bit Windows program needs the loader's 32-bit part "
    "(wine32)";

/* ---- Reports ------------------------------------------------------------------------------ */

/* One report line; text past REPORT_MAX - 1 bytes is cut at a character boundary. */
struct line {
  char text[REPORT_MAX];
  DWORD size;
};

static void add_text(struct line *l, const char *s) {
  while (*s != '\0' && l->size < REPORT_MAX - 1) l->text[l->size++] = *s++;
  if (*s != '\0') {
    /* Cut: drop a partial UTF-8 sequence at the end. */
    DWORD end = l->size;
    while (end > 0 && ((unsigned char)l->text[end - 1] & 0xC0) == 0x80) --end;
    if (end > 0 && ((unsigned char)l->text[end - 1] & 0x80) != 0) {
      unsigned char lead = (unsigned char)l->text[end - 1];
      DWORD need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (l->size - (end - 1) < need) l->size = end - 1;
    }
  }
}

static void add_decimal(struct line *l, DWORD n) {
  char digits[11];
  int at = 10;
  digits[at] = '\0';
  do {
    digits[--at] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  add_text(l, digits + at);
}

/* Writes the line and its LF to standard output. A report that cannot be written is lost: the
   launcher then sees the end of the output, which it handles as the starter's failure. */
static void send_line(struct line *l) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  l->text[l->size++] = '\n';
  DWORD done = 0;
  while (done < l->size) {
    DWORD wrote = 0;
    if (!WriteFile(out, l->text + done, l->size - done, &wrote, NULL) || wrote == 0) break;
    done += wrote;
  }
}

static void report_plain(const char *text) {
  struct line l = {{0}, 0};
  add_text(&l, text);
  send_line(&l);
}

static void report_number(const char *tag, DWORD n) {
  struct line l = {{0}, 0};
  add_text(&l, tag);
  add_decimal(&l, n);
  send_line(&l);
}

/* The system's text for `error` as one UTF-8 line: line breaks become blanks, trailing blanks,
   line breaks and dots are dropped. */
static void add_system_message(struct line *l, DWORD error) {
  WCHAR wide[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error,
                           0, wide, sizeof wide / sizeof wide[0], NULL);
  for (DWORD i = 0; i < n; ++i) {
    if (wide[i] < 0x20) wide[i] = L' ';
  }
  while (n > 0 && (wide[n - 1] == L' ' || wide[n - 1] == L'.')) --n;
  char text[REPORT_MAX * 2];
  int size = n == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, wide, (int)n, text, sizeof text - 1,
                                              NULL, NULL);
  if (size <= 0) {
    add_text(l, "unknown error");
    return;
  }
  text[size] = '\0';
  add_text(l, text);
}

/* "<tag> <error> <message>": the message is `text`, or the system's text when `text` is NULL. */
static void report_error(const char *tag, DWORD error, const char *text) {
  struct line l = {{0}, 0};
  add_text(&l, tag);
  add_text(&l, " ");
  add_decimal(&l, error);
  add_text(&l, " ");
  if (text != NULL) {
    add_text(&l, text);
  } else {
    add_system_message(&l, error);
  }
  send_line(&l);
}

/* Reports "F ..." and ends with the exit code of a failure before the start. */
static int fail(DWORD error, const char *text) {
  report_error("F", error, text);
  return EXIT_FAILED_BEFORE_START;
}

static int fail_last_error(void) { return fail(GetLastError(), NULL); }

/* Reports "F 0 too-long <length>" and ends like fail(). */
static int fail_too_long(SIZE_T length) {
  struct line l = {{0}, 0};
  add_text(&l, "F 0 ");
  add_text(&l, kTooLong);
  add_decimal(&l, (DWORD)(length > 0xFFFFFFFFu ? 0xFFFFFFFFu : length));
  send_line(&l);
  return EXIT_FAILED_BEFORE_START;
}

/* ---- The request -------------------------------------------------------------------------- */

struct request {
  char *client_path; /* each text zero-terminated, without zero bytes of its own */
  char *before;
  char *after;
  char *entry;
  DWORD wait_ms;
  BYTE *mapping;
  DWORD mapping_size;
};

enum read_outcome { READ_OK, READ_MALFORMED, READ_NO_MEMORY };

/* Reads exactly `size` bytes; FALSE on the end of input or a read error. */
static BOOL read_exact(HANDLE in, void *into, DWORD size) {
  BYTE *at = into;
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(in, at, size, &got, NULL) || got == 0) return FALSE;
    at += got;
    size -= got;
  }
  return TRUE;
}

static DWORD le32(const BYTE *p) {
  return (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24;
}

static BOOL read_u32(HANDLE in, DWORD *value) {
  BYTE bytes[4];
  if (!read_exact(in, bytes, sizeof bytes)) return FALSE;
  *value = le32(bytes);
  return TRUE;
}

/* A size-prefixed part of at most `limit` bytes, kept with a zero after it. */
static enum read_outcome read_part(HANDLE in, DWORD limit, BYTE **bytes, DWORD *size) {
  if (!read_u32(in, size) || *size > limit) return READ_MALFORMED;
  *bytes = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)*size + 1);
  if (*bytes == NULL) return READ_NO_MEMORY;
  return read_exact(in, *bytes, *size) ? READ_OK : READ_MALFORMED;
}

static enum read_outcome read_text(HANDLE in, char **text, DWORD *size) {
  return read_part(in, MAX_TEXT, (BYTE **)text, size);
}

static BOOL has_zero_byte(const char *text, DWORD size) {
  for (DWORD i = 0; i < size; ++i) {
    if (text[i] == '\0') return TRUE;
  }
  return FALSE;
}

/* "NAME=VALUE": printable ASCII, a name of at least one character. */
static BOOL is_environment_entry(const char *text, DWORD size) {
  BOOL equals = FALSE;
  for (DWORD i = 0; i < size; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) return FALSE;
    if (text[i] == '=') {
      if (i == 0) return FALSE;
      equals = TRUE;
    }
  }
  return equals;
}

static enum read_outcome read_request(HANDLE in, struct request *r) {
  static const BYTE kMagic[4] = {'Q', 'G', 'S', '1'};
  BYTE magic[4];
  if (!read_exact(in, magic, sizeof magic)) return READ_MALFORMED;
  for (int i = 0; i < 4; ++i) {
    if (magic[i] != kMagic[i]) return READ_MALFORMED;
  }
  DWORD path_size = 0, before_size = 0, after_size = 0, entry_size = 0;
  enum read_outcome outcome;
  if ((outcome = read_text(in, &r->client_path, &path_size)) != READ_OK ||
      (outcome = read_text(in, &r->before, &before_size)) != READ_OK ||
      (outcome = read_text(in, &r->after, &after_size)) != READ_OK ||
      (outcome = read_text(in, &r->entry, &entry_size)) != READ_OK) {
    return outcome;
  }
  if (!read_u32(in, &r->wait_ms)) return READ_MALFORMED;
  if ((outcome = read_part(in, MAX_MAPPING, &r->mapping, &r->mapping_size)) != READ_OK) {
    return outcome;
  }
  if (path_size == 0 || r->client_path[0] != '/' || has_zero_byte(r->client_path, path_size) ||
      has_zero_byte(r->before, before_size) || has_zero_byte(r->after, after_size) ||
      !is_environment_entry(r->entry, entry_size)) {
    return READ_MALFORMED;
  }
  if (r->mapping_size < MAPPING_HEAD || le32(r->mapping + 8) != r->mapping_size - MAPPING_HEAD) {
    return READ_MALFORMED;
  }
  return READ_OK;
}

/* ---- Text helpers ------------------------------------------------------------------------- */

/* UTF-8 to a new zero-terminated UTF-16 text; NULL with the last error set when it is not valid
   UTF-8 (ERROR_NO_UNICODE_TRANSLATION) or memory runs out. */
static WCHAR *to_wide(const char *text) {
  if (text[0] == '\0') return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(WCHAR));
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, NULL, 0);
  if (n <= 0) return NULL;
  WCHAR *wide = HeapAlloc(GetProcessHeap(), 0, (SIZE_T)n * sizeof(WCHAR));
  if (wide == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, n) != n) return NULL;
  return wide;
}

static SIZE_T wide_length(const WCHAR *s) {
  SIZE_T n = 0;
  while (s[n] != 0) ++n;
  return n;
}

/* Appends to a buffer the caller sized. */
static WCHAR *put(WCHAR *at, const WCHAR *s) {
  while (*s != 0) *at++ = *s++;
  return at;
}

static WCHAR *put_handle(WCHAR *at, HANDLE h) {
  static const WCHAR hex[] = L"0123456789ABCDEF";
  DWORD value = (DWORD)(ULONG_PTR)h; /* handle values are 32-bit */
  for (int shift = 28; shift >= 0; shift -= 4) *at++ = hex[(value >> shift) & 15];
  return at;
}

/* `path` as one argument under the Windows rules, always quoted: backslashes stay as they are
   unless a double quote or the closing quote follows them, then they are doubled; a double quote
   becomes backslash + quote. Writes at most 2 * length + 2 characters. */
static WCHAR *put_quoted(WCHAR *at, const WCHAR *path) {
  *at++ = L'"';
  for (const WCHAR *p = path;; ++p) {
    SIZE_T backslashes = 0;
    while (*p == L'\\') {
      ++backslashes;
      ++p;
    }
    if (*p == 0 || *p == L'"') {
      for (SIZE_T i = 0; i < backslashes * 2; ++i) *at++ = L'\\';
      if (*p == 0) break;
      *at++ = L'\\';
      *at++ = L'"';
    } else {
      for (SIZE_T i = 0; i < backslashes; ++i) *at++ = L'\\';
      *at++ = *p;
    }
  }
  *at++ = L'"';
  return at;
}

/* The client's command line; NULL when memory runs out. */
static WCHAR *command_line(const WCHAR *client, const WCHAR *before, HANDLE mapping, HANDLE event,
                           const WCHAR *after) {
  SIZE_T size = 2 * wide_length(client) + 2 + 1 + wide_length(before) + 17 +
                wide_length(after) + 1;
  WCHAR *text = HeapAlloc(GetProcessHeap(), 0, size * sizeof(WCHAR));
  if (text == NULL) return NULL;
  WCHAR *at = put_quoted(text, client);
  *at++ = L' ';
  at = put(at, before);
  at = put_handle(at, mapping);
  *at++ = L':';
  at = put_handle(at, event);
  at = put(at, after);
  *at = 0;
  return text;
}

static BOOL same_ascii_name(const WCHAR *a, const WCHAR *b, SIZE_T n) {
  for (SIZE_T i = 0; i < n; ++i) {
    WCHAR x = a[i] >= L'a' && a[i] <= L'z' ? a[i] - 32 : a[i];
    WCHAR y = b[i] >= L'a' && b[i] <= L'z' ? b[i] - 32 : b[i];
    if (x != y) return FALSE;
  }
  return TRUE;
}

/* This program's environment plus `entry` ("NAME=VALUE"); an entry of this environment with the
   same name (letter case ignored, as Windows does) is left out. NULL with the last error set. */
static WCHAR *environment_with(const WCHAR *entry) {
  SIZE_T name = 0;
  while (entry[name] != L'=') ++name;
  WCHAR *own = GetEnvironmentStringsW();
  if (own == NULL) return NULL;
  SIZE_T own_size = 0;
  while (own[own_size] != 0) own_size += wide_length(own + own_size) + 1;
  SIZE_T entry_size = wide_length(entry) + 1;
  WCHAR *block = HeapAlloc(GetProcessHeap(), 0, (own_size + entry_size + 1) * sizeof(WCHAR));
  if (block == NULL) {
    FreeEnvironmentStringsW(own);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  WCHAR *at = block;
  for (const WCHAR *e = own; *e != 0; e += wide_length(e) + 1) {
    SIZE_T n = wide_length(e);
    if (n > name && e[name] == L'=' && same_ascii_name(e, entry, name)) continue;
    for (SIZE_T i = 0; i <= n; ++i) *at++ = e[i];
  }
  for (SIZE_T i = 0; i < entry_size; ++i) *at++ = entry[i];
  *at = 0;
  FreeEnvironmentStringsW(own);
  return block;
}

/* The Windows path of a Unix path, through the loader's own conversion; NULL with the last error
   set. The text is on the process heap. */
static WCHAR *windows_path(const char *unix_path) {
  typedef WCHAR *(CDECL * dos_name_fn)(const char *);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == NULL) return NULL;
  dos_name_fn dos_name = (dos_name_fn)(void (*)(void))GetProcAddress(kernel32,
                                                                     "wine_get_dos_file_name");
  if (dos_name == NULL) return NULL;
  SetLastError(ERROR_SUCCESS);
  return dos_name(unix_path);
}

/* Whether a Windows path from windows_path() starts with a drive ("X:\"). Where no drive of the
   prefix reaches a Unix path, the loader gives its own "\\?\unix\..." form instead, which it
   takes as a program's path but refuses as a working folder (the program would run in the Windows
   folder, with a module path without a drive). */
static BOOL on_a_drive(const WCHAR *path) {
  BOOL letter = (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
  return letter && path[1] == L':' && path[2] == L'\\';
}

/* The folder of a Windows path, as a new text: up to its last backslash (a drive's root keeps
   it); NULL when the path has none. */
static WCHAR *parent_folder(const WCHAR *path) {
  SIZE_T last = 0;
  BOOL found = FALSE;
  for (SIZE_T i = 0; path[i] != 0; ++i) {
    if (path[i] == L'\\') {
      last = i;
      found = TRUE;
    }
  }
  if (!found) return NULL;
  SIZE_T keep = last == 2 && path[1] == L':' ? 3 : last;
  WCHAR *folder = HeapAlloc(GetProcessHeap(), 0, (keep + 1) * sizeof(WCHAR));
  if (folder == NULL) return NULL;
  for (SIZE_T i = 0; i < keep; ++i) folder[i] = path[i];
  folder[keep] = 0;
  return folder;
}

/* Whether the loader can run `client`: FALSE only for a 32-bit image when the loader has no
   32-bit part. Without it the loader still starts such a client, which then dies before its
   first instruction, so this is checked before the start. The 32-bit part's system folder
   holds its ntdll.dll. A 32-bit starter runs on that part itself. */
static BOOL loader_runs(const WCHAR *client) {
  if (sizeof(void *) == 4) return TRUE;
  DWORD type = 0;
  if (!GetBinaryTypeW(client, &type) || type != SCS_32BIT_BINARY) return TRUE;
  WCHAR folder[MAX_PATH + 16];
  UINT n = GetSystemWow64DirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return FALSE;
  *put(folder + n, L"\\ntdll.dll") = 0;
  return GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES;
}

/* ---- The start ---------------------------------------------------------------------------- */

int main(void) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  struct request r = {0};
  switch (read_request(in, &r)) {
    case READ_OK:
      break;
    case READ_NO_MEMORY:
      if (r.mapping != NULL) SecureZeroMemory(r.mapping, r.mapping_size);
      return fail(ERROR_NOT_ENOUGH_MEMORY, NULL);
    default:
      if (r.mapping != NULL) SecureZeroMemory(r.mapping, r.mapping_size);
      return fail(0, kMalformed);
  }

  WCHAR *before = to_wide(r.before);
  WCHAR *after = to_wide(r.after);
  WCHAR *entry = to_wide(r.entry);
  if (before == NULL || after == NULL || entry == NULL) {
    SecureZeroMemory(r.mapping, r.mapping_size);
    DWORD error = GetLastError();
    return error == ERROR_NO_UNICODE_TRANSLATION ? fail(0, kMalformed) : fail(error, NULL);
  }

  WCHAR *client = windows_path(r.client_path);
  if (client == NULL) {
    SecureZeroMemory(r.mapping, r.mapping_size);
    return fail_last_error();
  }
  WCHAR *folder = parent_folder(client);
  if (folder == NULL) {
    SecureZeroMemory(r.mapping, r.mapping_size);
    return fail(0, kNoFolder);
  }
  if (!on_a_drive(client)) {
    SecureZeroMemory(r.mapping, r.mapping_size);
    return fail(0, kNoDrive);
  }
  if (wide_length(client) > MAX_PROGRAM_PATH) {
    SecureZeroMemory(r.mapping, r.mapping_size);
    return fail_too_long(wide_length(client));
  }

  /* The mapping: filled through a view, which is gone again before the client starts. */
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0,
                                      r.mapping_size, NULL);
  if (mapping == NULL) {
    SecureZeroMemory(r.mapping, r.mapping_size);
    return fail_last_error();
  }
  BYTE *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, r.mapping_size);
  if (view == NULL) {
    SecureZeroMemory(r.mapping, r.mapping_size);
    return fail_last_error();
  }
  CopyMemory(view, r.mapping, r.mapping_size);
  UnmapViewOfFile(view);
  SecureZeroMemory(r.mapping, r.mapping_size);

  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, NULL);
  if (event == NULL) return fail_last_error();

  WCHAR *line = command_line(client, before, mapping, event, after);
  if (line == NULL) return fail(ERROR_NOT_ENOUGH_MEMORY, NULL);

  /* The client inherits every inheritable handle: the launcher's pipes must not be among them. */
  if (!SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT, 0)) {
    return fail_last_error();
  }

  WCHAR *environment = environment_with(entry);
  if (environment == NULL) return fail_last_error();

  /* Named standard handles, not the defaults: the loader gives a client started with the
     defaults this program's standard input and output at the Unix level, whatever their
     inheritance. With none named, the client's are /dev/null; its standard error stays the
     launcher's. */
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = NULL;
  si.hStdOutput = NULL;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  if (!loader_runs(client)) return fail(ERROR_BAD_EXE_FORMAT, kNeedsWine32);
  if (!CreateProcessW(client, line, NULL, NULL, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, environment, folder, &si,
                      &pi)) {
    DWORD error = GetLastError();
    return fail(error, error == ERROR_BAD_EXE_FORMAT ? kNeedsWine32 : NULL);
  }
  report_number("S ", pi.dwProcessId);

  BYTE go = 0;
  if (!read_exact(in, &go, 1) || go != 'R') {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    report_plain("K");
    return EXIT_NOT_RESUMED;
  }
  if (ResumeThread(pi.hThread) == (DWORD)-1) {
    DWORD error = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    return fail(error, NULL);
  }
  report_plain("R");

  switch (WaitForSingleObject(event, r.wait_ms)) {
    case WAIT_OBJECT_0:
      report_plain("E 0");
      break;
    case WAIT_TIMEOUT:
      report_plain("E 1");
      break;
    default:
      report_plain("E 2");
      break;
  }
  CloseHandle(pi.hThread);
  CloseHandle(event);
  CloseHandle(mapping);

  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(pi.hProcess, &code)) {
    report_error("W", GetLastError(), NULL);
    return EXIT_END_UNKNOWN;
  }
  report_number("X ", code);
  (void)read_exact(in, &go, 1);
  return 0;
}
