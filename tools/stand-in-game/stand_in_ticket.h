/*
 * What both stand-in game clients (stand_in_game.c, and the Windows one in
 * tools/stand-in-game-windows) share of the ticket hand-off: the auth-ticket document's fixed
 * pieces, RC4 as the launcher applies it, the check of the deciphered document's form, and the
 * text buffer their records are written from. C with the C library only, included by each
 * stand-in's one source file.
 */
#ifndef QELVO_STAND_IN_TICKET_H
#define QELVO_STAND_IN_TICKET_H

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

static const char kPrefix[] = "VmVsbW9yYW==\n";
static const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF - 8\" standalone=\"yes\"?><authTicket version = "
    "\"1.2\"><storeToken>1</storeToken><username>";
static const char kMiddle[] = "</username><password>";
static const char kTail[] = "</password></authTicket>";

/* RC4 as the launcher applies it: key schedule over the 8 key bytes, no keystream dropped. */
static void rc4(const unsigned char key[8], unsigned char *data, size_t n) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = (unsigned char)i;
  unsigned j = 0;
  for (int i = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % 8]) & 255;
    unsigned char x = s[i];
    s[i] = s[j];
    s[j] = x;
  }
  unsigned a = 0, b = 0;
  for (size_t k = 0; k < n; ++k) {
    a = (a + 1) & 255;
    b = (b + s[a]) & 255;
    unsigned char x = s[a];
    s[a] = s[b];
    s[b] = x;
    data[k] ^= s[(s[a] + s[b]) & 255];
  }
}

static int starts_with(const unsigned char *p, size_t n, const char *s) {
  size_t k = strlen(s);
  return n >= k && memcmp(p, s, k) == 0;
}

/* The document's form; NULL when it passes, else the reason. */
static const char *check_document(const unsigned char *doc, size_t n) {
  size_t at = 0;
  if (!starts_with(doc, n, kPrefix)) return "document prefix is wrong";
  at += strlen(kPrefix);
  if (!starts_with(doc + at, n - at, kHead)) return "document head is wrong";
  at += strlen(kHead);
  const unsigned char *middle = NULL;
  for (size_t i = at; i + strlen(kMiddle) <= n; ++i) {
    if (memcmp(doc + i, kMiddle, strlen(kMiddle)) == 0) {
      middle = doc + i;
      break;
    }
  }
  if (middle == NULL || middle == doc + at) return "document user name is missing";
  at = (size_t)(middle - doc) + strlen(kMiddle);
  if (n - at != 64 + strlen(kTail)) return "document password has the wrong length";
  for (size_t i = 0; i < 64; ++i) {
    unsigned char c = doc[at + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "document password is not hex";
  }
  if (memcmp(doc + at + 64, kTail, strlen(kTail)) != 0) return "document tail is wrong";
  return NULL;
}

/* A growing text buffer for the record. */
struct text {
  char *data;
  size_t size;
  size_t capacity;
};

static void add_bytes(struct text *t, const char *bytes, size_t n) {
  if (t->size + n + 1 > t->capacity) {
    size_t capacity = t->capacity ? t->capacity : 1024;
    while (capacity < t->size + n + 1) capacity *= 2;
    char *grown = realloc(t->data, capacity);
    if (grown == NULL) exit(71);
    t->data = grown;
    t->capacity = capacity;
  }
  memcpy(t->data + t->size, bytes, n);
  t->size += n;
  t->data[t->size] = '\0';
}

static void add(struct text *t, const char *s) { add_bytes(t, s, strlen(s)); }

static void add_number(struct text *t, unsigned long long n) {
  char digits[24];
  int at = 23;
  digits[at] = '\0';
  do {
    digits[--at] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  add(t, digits + at);
}

static void add_hex(struct text *t, const unsigned char *bytes, size_t n) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    char pair[2] = {hex[bytes[i] >> 4], hex[bytes[i] & 15]};
    add_bytes(t, pair, 2);
  }
}

/* The record's last lines: the check's outcome, whether the event is signalled, and its end. */
static void add_outcome(struct text *t, const char *failure, int signal) {
  add(t, failure == NULL ? "check ok\n" : "check failed: ");
  if (failure != NULL) {
    add(t, failure);
    add(t, "\n");
  }
  add(t, signal ? "signal yes\n" : "signal no\n");
  add(t, "end\n");
}

#endif
