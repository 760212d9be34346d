// The retained session: the signed-in player's user name and newest refresh token, and its stored
// form, the compact JSON {"username":...,"refreshToken":...}. Both fields live in wiping buffers.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::session {

struct StoredSession {
  SecretString username;
  SecretString refresh_token;
};

// Accepts, with JSON white space around it, an object holding the string members "username" and
// "refreshToken" once each (other members ignored) or an array of exactly two strings. The error is
// the JSON reader's description, naming "struct StoredSession" (the array form "struct
// StoredSession with 2 elements"); a value of the wrong type is named by its kind only ("invalid
// type: number, expected a string"), so no part of the secret text reaches the description. The
// decoded strings are not checked further.
Result<StoredSession, std::string> decode_stored_session(std::string_view text);

// The compact form, keys in the order "username", "refreshToken", non-ASCII written as UTF-8. A
// field that is not valid UTF-8 cannot be written as JSON text: the error names it.
Result<SecretString, std::string> encode_stored_session(const StoredSession& session);

}  // namespace qelvo::session
