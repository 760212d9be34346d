#include "launcher-core/launch/handoff_values.hpp"

#include <cstdio>

#include "platform/base/utf8.hpp"

namespace qelvo::launch {
namespace {

using Kind = TicketHandoffError::Kind;

constexpr std::string_view kDocumentHead =
    "<?xml version=\"1.0\" encoding=\"UTF - 8\" standalone=\"yes\"?><authTicket version = "
    "\"1.2\"><storeToken>1</storeToken><username>";
constexpr std::string_view kDocumentMiddle = "</username><password>";
constexpr std::string_view kDocumentTail = "</password></authTicket>";

bool valid_username(std::string_view username) {
  if (username.empty() || username.size() > 128) return false;
  for (std::size_t at = 0; at < username.size();) {
    const utf8::Decoded d = utf8::decode(username, at);
    if (!d.valid || d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) {
      return false;
    }
    at += d.length;
  }
  return true;
}

bool valid_ticket(std::string_view ticket) {
  if (ticket.size() != 64) return false;
  for (char c : ticket) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_login_host(std::string_view host) {
  return !host.empty() && host.size() <= 253 && !utf8::has_white_space(host) &&
         host.find('"') == std::string_view::npos;
}

std::string_view entity_of(char c) {
  switch (c) {
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

std::size_t escaped_size(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    std::string_view e = entity_of(c);
    n += e.empty() ? 1 : e.size();
  }
  return n;
}

// Appends the escaped text run by run, so a secret never passes through a temporary string.
void append_escaped(SecretString& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view e = entity_of(text[i]);
    if (e.empty()) continue;
    out.append(text.substr(run, i - run));
    out.append(e);
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string handle_text(std::uint32_t handle) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(handle));
  return digits;
}

}  // namespace

bool valid_locale(std::string_view locale) {
  if (locale.empty() || locale.size() > 16) return false;
  for (char c : locale) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) {
      return false;
    }
  }
  return true;
}

Status<TicketHandoffError> validate_handoff_values(std::string_view username,
                                                   std::string_view ticket,
                                                   std::string_view login_host,
                                                   std::string_view locale) {
  if (!valid_username(username)) return err(TicketHandoffError::of(Kind::InvalidUsername));
  if (!valid_ticket(ticket)) return err(TicketHandoffError::of(Kind::InvalidTicket));
  if (!valid_login_host(login_host)) return err(TicketHandoffError::of(Kind::InvalidLoginHost));
  if (!valid_locale(locale)) return err(TicketHandoffError::of(Kind::InvalidLocale));
  return ok_unit;
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(escaped_size(text));
  for (char c : text) {
    std::string_view e = entity_of(c);
    if (e.empty()) {
      out += c;
    } else {
      out += e;
    }
  }
  return out;
}

SecretString build_ticket_document(std::string_view username, const SecretString& ticket) {
  // SecretString wipes its old buffer whenever an append makes it grow.
  SecretString document;
  document.append(kTicketDocumentPrefix);
  document.append(kDocumentHead);
  append_escaped(document, username);
  document.append(kDocumentMiddle);
  append_escaped(document, ticket.view());
  document.append(kDocumentTail);
  return document;
}

GameArgumentParts game_argument_parts(std::string_view login_host, std::uint16_t login_port,
                                      std::string_view locale, bool hide_splash) {
  GameArgumentParts out;
  out.before_handles = "-t +auth_ip ";
  out.before_handles += login_host;
  out.before_handles += " -auth_port ";
  out.before_handles += std::to_string(login_port);
  out.before_handles += " -handle ";
  out.after_handles = " -lang ";
  out.after_handles += locale;
  if (hide_splash) out.after_handles += " -nosplash";
  out.after_handles += " +acpxmk";
  return out;
}

std::string game_argument_text(std::string_view login_host, std::uint16_t login_port,
                               std::uint32_t mapping_handle, std::uint32_t event_handle,
                               std::string_view locale, bool hide_splash) {
  const GameArgumentParts parts =
      game_argument_parts(login_host, login_port, locale, hide_splash);
  return parts.before_handles + handle_text(mapping_handle) + ":" + handle_text(event_handle) +
         parts.after_handles;
}

std::vector<std::string> split_game_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace qelvo::launch
