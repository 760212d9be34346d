// The values handed to the game: their checks in order, XML escaping, the ticket document and the
// argument text.
#include <gtest/gtest.h>

#include "launcher-core/launch/handoff_values.hpp"

namespace qelvo::launch {
namespace {

const std::string kTicket(64, 'a');

std::string check(const std::string& user, const std::string& ticket, const std::string& host,
                  const std::string& locale) {
  auto r = validate_handoff_values(user, ticket, host, locale);
  return r ? std::string("ok") : r.error().text();
}

TEST(HandoffValues, EachCheckHasItsText) {
  struct Case {
    std::string user, ticket, host, locale, expected;
  };
  const std::string user_bad = "username is invalid";
  const std::string ticket_bad = "play ticket must be 64 lowercase hexadecimal characters";
  const std::string host_bad = "Login host is invalid";
  const std::string locale_bad = "locale is invalid";
  const Case cases[] = {
      {"ann", kTicket, "login.example", "en_us", "ok"},
      {std::string(128, 'u'), kTicket, "h", "en_us", "ok"},
      {std::string(129, 'u'), kTicket, "h", "en_us", user_bad},
      {"", kTicket, "h", "en_us", user_bad},
      {"a\tb", kTicket, "h", "en_us", user_bad},
      {"a\xC2\x85"
       "b",
       kTicket, "h", "en_us", user_bad},
      {"a\x7f", kTicket, "h", "en_us", user_bad},
      {"a\xC2\x9F", kTicket, "h", "en_us", user_bad},
      {"a\xff", kTicket, "h", "en_us", user_bad},
      {"J\xC3\xB6rg & <co>", kTicket, "h", "en_us", "ok"},
      {"ann", std::string(63, 'a') + "A", "h", "en_us", ticket_bad},
      {"ann", std::string(63, 'a'), "h", "en_us", ticket_bad},
      {"ann", std::string(63, 'a') + "g", "h", "en_us", ticket_bad},
      {"ann", kTicket, " login.example", "en_us", host_bad},
      {"ann", kTicket,
       "login\xE3\x80\x80"
       "example",
       "en_us", host_bad},
      {"ann", kTicket, "login\"example", "en_us", host_bad},
      {"ann", kTicket, "", "en_us", host_bad},
      {"ann", kTicket, std::string(253, 'h'), "en_us", "ok"},
      {"ann", kTicket, std::string(254, 'h'), "en_us", host_bad},
      {"ann", kTicket, "h", "en-us", locale_bad},
      {"ann", kTicket, "h", std::string(17, 'l'), locale_bad},
      {"ann", kTicket, "h", std::string(16, 'l'), "ok"},
      {"ann", kTicket, "h", "", locale_bad},
      // The first failing value decides.
      {"", "x", "", "", user_bad},
      {"ann", "x", "", "", ticket_bad},
      {"ann", kTicket, "", "", host_bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.user, c.ticket, c.host, c.locale), c.expected)
        << c.user << " / " << c.ticket << " / " << c.host << " / " << c.locale;
  }
}

TEST(HandoffValues, EscapesTheFiveXmlCharactersOnly) {
  EXPECT_EQ(escape_xml_text("a\"b&c'd<e>f\x01\tg"), "a&quot;b&amp;c&apos;d&lt;e&gt;f\x01\tg");
  EXPECT_EQ(escape_xml_text(""), "");
}

TEST(HandoffValues, TheDocumentHasItsFixedFormAndLength) {
  SecretString ticket(kTicket);
  const SecretString document = build_ticket_document("a&b<c>\"'", ticket);
  const std::string expected =
      std::string("VmVsbW9yYW==\n") +
      "<?xml version=\"1.0\" encoding=\"UTF - 8\" standalone=\"yes\"?><authTicket version = "
      "\"1.2\"><storeToken>1</storeToken><username>a&amp;b&lt;c&gt;&quot;&apos;</username>"
      "<password>" +
      kTicket + "</password></authTicket>";
  EXPECT_EQ(document.view(), expected);
  EXPECT_EQ(kTicketDocumentPrefix.size(), 13u);
}

TEST(HandoffValues, TheArgumentTextPlacesNoSplashBeforeTheLastFlag) {
  EXPECT_EQ(game_argument_text("login.example", 1237, 3, 0x1A4, "en_us", false),
            "-t +auth_ip login.example -auth_port 1237 -handle 00000003:000001A4 -lang en_us "
            "+acpxmk");
  EXPECT_EQ(game_argument_text("10.0.0.1", 65535, 0xFFFFFFFF, 4, "de_de", true),
            "-t +auth_ip 10.0.0.1 -auth_port 65535 -handle FFFFFFFF:00000004 -lang de_de "
            "-nosplash +acpxmk");
  EXPECT_EQ(
      split_game_arguments("-t +auth_ip h -lang x -nosplash +acpxmk"),
      (std::vector<std::string>{"-t", "+auth_ip", "h", "-lang", "x", "-nosplash", "+acpxmk"}));
}

}  // namespace
}  // namespace qelvo::launch
