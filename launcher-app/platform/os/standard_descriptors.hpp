// The three standard descriptors of a program that may be started without some of them (a
// terminal's "2>&-", a service manager that closes them): until each is open, the next file the
// program opens takes its number, and whatever is written to "standard error" lands in that file.
#pragma once

namespace qelvo::platform {

// Opens /dev/null (read and write, inherited by the programs this one starts) on each of
// descriptors 0, 1 and 2 that is not open. Call it first in main, before anything opens a file.
// Where /dev/null cannot be opened the descriptor stays closed.
void open_missing_standard_descriptors() noexcept;

}  // namespace qelvo::platform
