// The ticket mapping and the game's event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "launcher-core/launch/rc4.hpp"
#include "launcher-core/launch/ticket_channel.hpp"

namespace qelvo::launch {
namespace {

std::vector<std::uint8_t> contents(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(TicketChannel, TheMappingHoldsKeyLengthAndTheEncipheredDocument) {
  const SecretString document(std::string("VmVsbW9yYW==\n<doc>") + std::string(300, 'x'));
  const TicketKey key{1, 2, 3, 4, 5, 6, 7, 8};
  auto mapping = create_ticket_mapping(document, key);
  ASSERT_TRUE(mapping) << mapping.error().text();
  EXPECT_EQ(::fcntl(mapping->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto bytes = contents(mapping->get());
  ASSERT_EQ(bytes.size(), document.size() + 12);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), bytes.begin()));
  const std::uint32_t n = bytes[8] | bytes[9] << 8 | bytes[10] << 16 | bytes[11] << 24;
  EXPECT_EQ(n, document.size());
  std::vector<std::uint8_t> cipher(bytes.begin() + 12, bytes.end());
  EXPECT_NE(std::string(cipher.begin(), cipher.end()), document.view());
  Rc4(std::span<const std::uint8_t>(bytes.data(), 8)).apply(cipher);
  EXPECT_EQ(std::string(cipher.begin(), cipher.end()), document.view());
}

TEST(TicketChannel, EveryKeyIsDrawnAfresh) {
  TicketKey a{}, b{};
  ASSERT_TRUE(draw_ticket_key(a));
  ASSERT_TRUE(draw_ticket_key(b));
  EXPECT_NE(a, b);
}

TEST(TicketChannel, TheEventReportsASignalAndATimeOut) {
  auto event = create_game_event();
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_EQ(::fcntl(event->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_FALSE(wait_for_game_event(event->get(), std::chrono::milliseconds(0)));
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(event->get(), &one, sizeof one), 8);
  EXPECT_TRUE(wait_for_game_event(event->get(), std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace qelvo::launch
