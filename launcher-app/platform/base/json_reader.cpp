// The strict reader: one RFC 8259 value, positions "at line L column C" counted in bytes from 1,
// strings decoded into buffers reserved up front so that no unwiped copy is left behind.
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/base/json.hpp"
#include "platform/base/json_number.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::json {

// A recursive descent parser for a single run over one text. The parse functions share the cursor
// i_ and return false on failure, by which time error_ has been set; callers just pass the false
// up to run(), which hands the error out. A partly filled value is then dropped with the root.
class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options)
      : s_(text), max_depth_(options.max_depth) {}

  Result<Value, Error> run() {
    Value root;
    // Dereferencing error_ relies on every false return having gone through fail_at.
    if (!parse_value(root)) return err(std::move(*error_));
    skip_ws();
    if (i_ < s_.size()) {
      peek_error("trailing characters");
      return err(std::move(*error_));
    }
    return root;
  }

 private:
  // The position after the first `index` bytes: the line, and the bytes consumed on it.
  Position position_of(std::size_t index) const { return {line_, index - line_start_}; }
  // Returns false so that a parse function can record the error and leave in one statement.
  bool fail_at(Position p, std::string message) {
    error_ = Error{std::move(message), p};
    return false;
  }
  // At the current index (just after the last byte consumed).
  bool error(std::string message) { return fail_at(position_of(i_), std::move(message)); }
  // At the byte not yet consumed.
  bool peek_error(std::string message) {
    return fail_at(position_of(std::min(s_.size(), i_ + 1)), std::move(message));
  }
  bool eof() const { return i_ >= s_.size(); }
  // Must not be called at the end of the text. The unsigned result matters to parse_string, where
  // a signed char would make bytes from 0x80 up look smaller than 0x20.
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // Newlines are counted here and nowhere else. That is enough, because a raw newline inside a
      // string is refused as a control character.
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  bool parse_value(Value& out) {
    skip_ws();
    if (eof()) return peek_error("EOF while parsing a value");
    // One past the index gives the 1-based column of the first byte, while end_ below is the
    // column of the last one: "ab" with its quotes, at the start of a line, spans columns 1 to 4.
    out.start_ = position_of(i_ + 1);
    bool ok = false;
    switch (peek()) {
      case 'n':
        out.type_ = Type::Null;
        ok = parse_ident("null");
        break;
      case 't':
        out.type_ = Type::Bool;
        out.bool_ = true;
        ok = parse_ident("true");
        break;
      case 'f':
        out.type_ = Type::Bool;
        ok = parse_ident("false");
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        out.type_ = Type::Number;
        // The literal is kept as text, so the typed readers can classify it again and apply their
        // own exact ranges.
        ok = parse_number(out.text_);
        break;
      case '"':
        out.type_ = Type::String;
        ++i_;
        ok = parse_string(out.text_);
        break;
      case '[':
        out.type_ = Type::Array;
        ok = enter() && parse_array(out.items_);
        // enter() raises the depth even when it fails, so the decrement runs in both cases.
        // Without it, sibling containers would add up as if they were nested.
        --depth_;
        break;
      case '{':
        out.type_ = Type::Object;
        ok = enter() && parse_object(out.members_);
        --depth_;
        break;
      default:
        return peek_error("expected value");
    }
    if (!ok) return false;
    out.end_ = position_of(i_);
    return true;
  }

  bool enter() {
    // Bounds the recursion through parse_value, and with it the stack use. With a limit of 2,
    // "[[[1]]]" fails at column 3, the third bracket, which is not yet consumed.
    if (++depth_ > max_depth_) return peek_error("recursion limit exceeded");
    ++i_;
    return true;
  }

  bool parse_ident(std::string_view word) {
    // The switch in parse_value has already matched the first letter. A wrong letter is consumed
    // before it is reported, so "nulx" fails at column 4; in "nullx" the word is accepted and the
    // caller then trips over the x.
    ++i_;
    for (char expected : word.substr(1)) {
      if (eof()) return error("EOF while parsing a value");
      if (s_[i_++] != expected) return error("expected ident");
    }
    return true;
  }

  bool is_digit_next() const { return !eof() && peek() >= '0' && peek() <= '9'; }

  bool parse_number(std::string& literal) {
    const std::size_t begin = i_;
    if (peek() == '-') ++i_;
    // The integer part: one 0, or a digit 1-9 followed by digits.
    if (eof()) return error("invalid number");
    const char first = s_[i_++];
    if (first == '0') {
      // A leading zero must stand alone: "01" fails at the 1, while "0", "0.5" and "0e1" pass.
      if (is_digit_next()) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (is_digit_next()) ++i_;
    } else {
      return error("invalid number");
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (!is_digit_next()) {
        return eof() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
      }
      while (is_digit_next()) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return error("EOF while parsing a value");
      // The byte is consumed before the check, so error() and not peek_error() points at it.
      const char d = s_[i_++];
      if (d < '0' || d > '9') return error("invalid number");
      while (is_digit_next()) ++i_;
    }
    literal.assign(s_.substr(begin, i_ - begin));
    const detail::NumberInfo info = detail::classify_number(literal);
    // "1e400" is refused here, as is a plain integer too long for a double. An underflow such as
    // "1e-400" reads as 0 and is accepted, and so is a 21-digit integer, as a double.
    if (info.kind == detail::NumberKind::Float && !std::isfinite(info.f)) {
      return error("number out of range");
    }
    return true;
  }

  // Four hexadecimal digits of a \u escape.
  bool hex_escape(unsigned& out) {
    if (s_.size() - i_ < 4) {
      // Moving to the end makes the error point at the end of the input instead of the start of
      // the cut-off escape.
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else {
        // All four characters are consumed even if the first is wrong, so the error column is that
        // of the fourth.
        i_ += 4;
        return error("invalid escape");
      }
      v = v * 16 + d;
    }
    i_ += 4;
    out = v;
    return true;
  }

  bool unicode_escape(std::string& out) {
    unsigned n = 0;
    if (!hex_escape(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      utf8::append(out, n);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (eof()) return error("EOF while parsing a string");
    if (s_[i_++] != '\\') return error("unexpected end of hex escape");
    if (eof()) return error("EOF while parsing a string");
    if (s_[i_++] != 'u') return error("unexpected end of hex escape");
    unsigned n2 = 0;
    if (!hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    utf8::append(out, 0x10000 + (((n - 0xD800) << 10) | (n2 - 0xDC00)));
    return true;
  }

  // Called after the opening quote. The decoded text is never longer than its escaped form, so
  // reserving that length up front means the buffer is never reallocated (and never copied).
  bool parse_string(std::string& out) {
    // Looks ahead for the closing quote, stepping over a backslash and its next byte together so
    // that an escaped quote does not end the scan. A backslash as the very last byte takes the
    // index past the end, hence the min below.
    std::size_t end = i_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    out.reserve(std::min(end, s_.size()) - i_);
    while (true) {
      if (eof()) return error("EOF while parsing a string");
      const unsigned char c = peek();
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        ++i_;
        if (eof()) return error("EOF while parsing a string");
        const char e = s_[i_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u':
            if (!unicode_escape(out)) return false;
            break;
          default:
            return error("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      out.push_back(static_cast<char>(c));
      ++i_;
    }
    // Bytes from 0x80 up are copied one by one above, so the encoding can be checked only on the
    // whole string; the error therefore points at the closing quote.
    if (!is_valid_utf8(out)) return error("invalid unicode code point");
    return true;
  }

  bool parse_array(std::vector<Value>& items) {
    skip_ws();
    if (eof()) return peek_error("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      return true;
    }
    while (true) {
      // The element is filled in place. The reference stays valid because the vector grows again
      // only on the next pass, when this element is complete.
      Value& item = items.emplace_back();
      if (!parse_value(item)) return false;
      skip_ws();
      if (eof()) return peek_error("EOF while parsing a list");
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (peek() != ',') return peek_error("expected `,` or `]`");
      ++i_;
      skip_ws();
      if (eof()) return peek_error("EOF while parsing a value");
      // Caught here because parse_value would report the bracket only as "expected value". In
      // "[1,]" the position is column 4, the bracket itself.
      if (peek() == ']') return peek_error("trailing comma");
    }
  }

  bool parse_object(std::vector<Member>& members) {
    skip_ws();
    if (eof()) return peek_error("EOF while parsing an object");
    if (peek() == '}') {
      ++i_;
      return true;
    }
    while (true) {
      // Both ways into the loop body have ruled out the end of the text, so peek() is allowed
      // here.
      if (peek() != '"') return peek_error("key must be a string");
      // Members are kept in text order and repeated keys are not merged; the record reader decides
      // later whether a duplicate is an error.
      Member& m = members.emplace_back();
      ++i_;
      if (!parse_string(m.key)) return false;
      // The position of the closing quote, used later for unknown, duplicate and misspelt names.
      m.key_end = position_of(i_);
      skip_ws();
      if (eof()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++i_;
      if (!parse_value(m.value)) return false;
      skip_ws();
      if (eof()) return peek_error("EOF while parsing an object");
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (peek() != ',') return peek_error("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (eof()) return peek_error("EOF while parsing a value");
      if (peek() == '}') return peek_error("trailing comma");
    }
  }

  std::string_view s_;
  // Index of the next unread byte, at most the size of the text, which hex_escape relies on when
  // it subtracts.
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  // Index of the first byte of the current line; it must change together with line_, or columns
  // come out wrong.
  std::size_t line_start_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  std::optional<Error> error_;
};

// The decoded strings and literals are copies, so the text has to live only for the duration of
// this call.
Result<Value, Error> parse(std::string_view text, const ReadOptions& options) {
  return Parser(text, options).run();
}

}  // namespace qelvo::json
