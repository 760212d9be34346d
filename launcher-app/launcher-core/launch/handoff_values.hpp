// The values handed to the game: their checks, the game's argument text, and the auth-ticket
// document. The document and the escaped ticket live only in wiping buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/launch/launch_error.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::launch {

// The document's first 13 bytes: twelve characters in base64 form and a line feed. The game client
// expects exactly this value.
inline constexpr std::string_view kTicketDocumentPrefix = "VmVsbW9yYW==\n";

// The checks, in this order, each failing with its TicketHandoffError:
//  - user name: 1 to 128 bytes of well-formed UTF-8, no character below U+0020 and none from
//    U+007F to U+009F (InvalidUsername);
//  - ticket: exactly 64 characters of 0-9 and a-f (InvalidTicket);
//  - login host: 1 to 253 bytes, no Unicode white space, no double quote, which would change how
//    the game splits its command line (InvalidLoginHost);
//  - locale: 1 to 16 bytes of 0-9, A-Z, a-z and "_" (InvalidLocale).
Status<TicketHandoffError> validate_handoff_values(std::string_view username,
                                                   std::string_view ticket,
                                                   std::string_view login_host,
                                                   std::string_view locale);
bool valid_locale(std::string_view locale);

// The text with `"` `&` `'` `<` `>` replaced by their XML entities; every other character (control
// characters included) copied unchanged.
std::string escape_xml_text(std::string_view text);

// The auth-ticket document: the prefix, the fixed XML head, the escaped user name,
// "</username><password>", the escaped ticket and "</password></authTicket>"; no other line break.
// Built in a wiping buffer.
SecretString build_ticket_document(std::string_view username, const SecretString& ticket);

// The game's arguments as one text:
//   "-t +auth_ip " host " -auth_port " port " -handle " MAPPING ":" EVENT " -lang " locale
//   [" -nosplash"] " +acpxmk"
// with both descriptor numbers as 8 upper-case hexadecimal digits.
std::string game_argument_text(std::string_view login_host, std::uint16_t login_port,
                               std::uint32_t mapping_handle, std::uint32_t event_handle,
                               std::string_view locale, bool hide_splash);

// The same text in two parts, around "MAPPING:EVENT": what comes before the mapping handle (up to
// and including "-handle "), and what follows the event handle (from " -lang ").
struct GameArgumentParts {
  std::string before_handles;
  std::string after_handles;
};
GameArgumentParts game_argument_parts(std::string_view login_host, std::uint16_t login_port,
                                      std::string_view locale, bool hide_splash);

// The argument text split at its blanks into the program's arguments. The checked values hold no
// white space, so this gives back each piece exactly as the game splits its command line.
std::vector<std::string> split_game_arguments(std::string_view text);

}  // namespace qelvo::launch
