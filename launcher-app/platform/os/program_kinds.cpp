#include "platform/os/program_kinds.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <signal.h>

#include "platform/os/fd.hpp"
#include "platform/os/spawn.hpp"

namespace qelvo::platform {
namespace {

// A static i386 ELF program of one loadable segment whose code is `exit(0)`: mov eax, 1;
// xor ebx, ebx; int 0x80. The ELF header (52 bytes), then the program header (32 bytes), then
// the 9 bytes of code at 0x08048054, the entry point.
constexpr std::uint8_t kExitProgram[] = {
    // e_ident: magic, 32-bit, little-endian, version 1, System V
    0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x02, 0x00,              // e_type: executable
    0x03, 0x00,              // e_machine: i386
    0x01, 0x00, 0x00, 0x00,  // e_version
    0x54, 0x80, 0x04, 0x08,  // e_entry
    0x34, 0x00, 0x00, 0x00,  // e_phoff
    0x00, 0x00, 0x00, 0x00,  // e_shoff
    0x00, 0x00, 0x00, 0x00,  // e_flags
    0x34, 0x00,              // e_ehsize
    0x20, 0x00,              // e_phentsize
    0x01, 0x00,              // e_phnum
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no section headers
    // program header: PT_LOAD of the whole file at 0x08048000, read and execute
    0x01, 0x00, 0x00, 0x00,  // p_type
    0x00, 0x00, 0x00, 0x00,  // p_offset
    0x00, 0x80, 0x04, 0x08,  // p_vaddr
    0x00, 0x80, 0x04, 0x08,  // p_paddr
    0x5d, 0x00, 0x00, 0x00,  // p_filesz
    0x5d, 0x00, 0x00, 0x00,  // p_memsz
    0x05, 0x00, 0x00, 0x00,  // p_flags
    0x00, 0x10, 0x00, 0x00,  // p_align
    // code
    0xb8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xdb, 0xcd, 0x80};
static_assert(sizeof kExitProgram == 0x5d);

// The longest the program may take; it only exits.
constexpr std::chrono::seconds kRunLimit{10};

}  // namespace

bool kernel_refuses_32_bit_programs() {
  UniqueFd program(::memfd_create("qelvo-i386-probe", MFD_CLOEXEC));
  if (!program) return false;
  if (!write_all(program.get(), kExitProgram, sizeof kExitProgram)) return false;
  // The memory file is handed over as descriptor 3 and run through its /proc name.
  SpawnOptions options;
  options.program = "/proc/self/fd/3";
  options.inherit = {program.get()};
  options.environment = std::vector<std::string>{};
  auto child = spawn_process(options);
  if (!child) return child.error().code == ENOEXEC;
  auto ended = wait_process_end(child->pidfd.get(), kRunLimit);
  if (!ended || *ended != WaitOutcome::Ended) ::kill(child->pid, SIGKILL);
  (void)reap_child(*child);
  return false;
}

}  // namespace qelvo::platform
