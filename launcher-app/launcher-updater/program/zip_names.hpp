// Entry names of the update archive: decoding as the archive means them, and their form in
// messages.
#pragma once

#include <string>
#include <string_view>

namespace qelvo::updater {

// UTF-8 flagged names keep their bytes; other names are read as IBM PC code page 437 (bytes below
// 0x80 as ASCII) and give UTF-8.
std::string decode_zip_name(std::string_view raw, bool utf8_flag);

// The name for an error text: well-formed characters as they are; control characters and bytes
// that are not part of a well-formed UTF-8 character as "\xNN" (two lower-case hex digits).
std::string shown_zip_name(std::string_view name);

}  // namespace qelvo::updater
