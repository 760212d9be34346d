// The two descriptors the game inherits: the ticket mapping (a memfd holding the enciphered
// auth-ticket document) and the game's event (an eventfd it adds to once it has taken the ticket).
// Both are created close-on-exec; the game start hands exactly these two to the game.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::launch {

using TicketKey = std::array<std::uint8_t, 8>;

// Fills `key` with bytes from the kernel's random source (getrandom). The key is filled in place so
// that no copy of it is left behind.
Status<platform::OsError> draw_ticket_key(TicketKey& key);

// The hand-off mapping's N + 12 bytes, in a wiping buffer:
// the 8 key bytes (key words A and B), N as an unsigned 32-bit little-endian number, then the N
// bytes of `document` enciphered with RC4 under the key. The cipher state is overwritten with zeros
// before this returns. A document too long for the length field: EOVERFLOW.
Result<SecretString, platform::OsError> build_ticket_mapping(const SecretString& document,
                                                             const TicketKey& key);

// A memfd of exactly N + 12 bytes: the 8 key bytes (key words A and B), N as an unsigned 32-bit
// little-endian number, then the N bytes of `document` enciphered with RC4 under the key. The
// cipher state and the staging buffer are overwritten with zeros before this returns, on every
// path; only the memfd holds the cipher text afterwards.
Result<platform::UniqueFd, platform::OsError> create_ticket_mapping(const SecretString& document,
                                                                    const TicketKey& key);

// An eventfd counter starting at 0.
Result<platform::UniqueFd, platform::OsError> create_game_event();

// Waits until the game has added to the event or `limit` has passed. Whether it was signalled, a
// time-out and a failed wait all let the start go on; the answer only says which one it was.
bool wait_for_game_event(int event_fd, std::chrono::milliseconds limit);

}  // namespace qelvo::launch
