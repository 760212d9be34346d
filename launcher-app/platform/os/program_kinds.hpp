// Which kinds of programs this system runs. A 64-bit Linux kernel may run no 32-bit (i386)
// program at all (built or booted without that support); Wine's 32-bit part, and so every 32-bit
// Windows program it runs the way Wine 8 does, then cannot start.
#pragma once

namespace qelvo::platform {

// Whether the kernel refuses to run a 32-bit (i386) Linux program: a minimal one that only exits
// is started from a memory file and its start fails with "Exec format error". Anything else (it
// ran, or it could not be tried: no memory file, a system that forbids running memory files)
// counts as not refused, so that no desktop is turned away on an inconclusive look.
bool kernel_refuses_32_bit_programs();

}  // namespace qelvo::platform
