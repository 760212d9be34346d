#include "launcher-core/launch/ticket_channel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <vector>

#include "launcher-core/launch/rc4.hpp"

namespace qelvo::launch {
namespace {

using platform::OsError;
using platform::UniqueFd;

// A byte buffer that is overwritten with zeros before it is freed.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  explicit WipedBytes(std::size_t n) : bytes(n, 0) {}
  ~WipedBytes() { secure_zero(bytes.data(), bytes.size()); }
};

}  // namespace

Status<OsError> draw_ticket_key(TicketKey& key) {
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(OsError::last());
    }
    got += static_cast<std::size_t>(n);
  }
  return ok_unit;
}

Result<SecretString, OsError> build_ticket_mapping(const SecretString& document,
                                                   const TicketKey& key) {
  if (document.size() > std::numeric_limits<std::uint32_t>::max() - 12u) {
    return err(OsError::of(EOVERFLOW));
  }
  const auto length = static_cast<std::uint32_t>(document.size());
  WipedBytes buffer(document.size() + 12);
  std::copy(key.begin(), key.end(), buffer.bytes.begin());
  for (int k = 0; k < 4; ++k) buffer.bytes[8 + k] = static_cast<std::uint8_t>(length >> (8 * k));
  std::copy(document.view().begin(), document.view().end(), buffer.bytes.begin() + 12);
  {
    Rc4 cipher(key);
    cipher.apply(std::span(buffer.bytes).subspan(12));
  }
  return SecretString(std::string_view(reinterpret_cast<const char*>(buffer.bytes.data()),
                                       buffer.bytes.size()));
}

Result<UniqueFd, OsError> create_ticket_mapping(const SecretString& document,
                                                const TicketKey& key) {
  auto bytes = build_ticket_mapping(document, key);
  if (!bytes) return err(bytes.error());
  UniqueFd memfd(::memfd_create("qelvo-ticket", MFD_CLOEXEC));
  if (!memfd) return err(OsError::last());
  if (auto w = platform::write_all(memfd.get(), bytes->data(), bytes->size()); !w) {
    return err(w.error());
  }
  return memfd;
}

Result<UniqueFd, OsError> create_game_event() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
  if (!fd) return err(OsError::last());
  return fd;
}

bool wait_for_game_event(int event_fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    struct pollfd p {
      event_fd, POLLIN, 0
    };
    const int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return (p.revents & POLLIN) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace qelvo::launch
