// The kind of a Windows program: whether its image is a 32-bit or a 64-bit one, as its PE header's
// machine field says. The game starter the launcher runs is of the client's kind.
#pragma once

namespace qelvo::launch {

enum class WindowsBits { x86, x64 };

// Reads the DOS header's e_lfanew, then the "PE\0\0" signature and the machine field behind it
// from the open file `fd` (positioned reads; the file offset stays). x64 for an AMD64 or ARM64
// image; x86 for every other one, and for a header that cannot be read or is not a PE header (a
// program the loader will then refuse in its own words).
WindowsBits windows_image_bits(int fd);

}  // namespace qelvo::launch
