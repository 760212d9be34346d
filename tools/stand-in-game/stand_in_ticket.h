/*
 * What both stand-in game clients (stand_in_game.c, and the Windows one in
 * tools/stand-in-game-windows) share of the ticket hand-off: the auth-ticket document's fixed
 * pieces, RC4 as the launcher applies it, and the check of the deciphered document's form. C with
 * the C library only, included by each stand-in's one source file.
 */
#ifndef QELVO_STAND_IN_TICKET_H
#define QELVO_STAND_IN_TICKET_H

#include <stddef.h>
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

#endif
