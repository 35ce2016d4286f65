/*
 * Turns JSON text, or an already parsed nlohmann value, into a flat token list that a Cursor hands
 * to record readers, and words the errors those readers report. For text, Tokenizer drives
 * nlohmann's SAX parser and finds each reported token in the source bytes by scanning forward from
 * the end of the previous one. On a parse error it walks the text again from that point to name
 * the first fault and its byte offset. from_value instead walks the parsed tree recursively, with
 * no offsets. Either way the list ends with one End token, and any failure is kept on the Cursor
 * until a reader reaches End or calls finish.
 */
#include "core/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/utf8.hpp"

namespace kronvik::json {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Only the four JSON white-space bytes, so place and skip_space never step over Unicode spaces
// between tokens.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Line and column of a byte offset; an offset at the end names the last byte's column
// (0 on an empty last line).
Position locate(std::string_view text, std::size_t offset) {
  // Newlines are counted only up to the clamped offset, so an offset at or past the end counts
  // every line.
  const std::size_t limit = std::min(offset, text.size());
  Position position{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  position.column = offset < text.size() ? offset - line_start + 1 : text.size() - line_start;
  return position;
}

// Code points with the Unicode White_Space property; trim_unicode_space tests decoded sequences
// against this set.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Shortest round-trip digits, written as 1.5, 5.0, 0.001, 1e30 or 1.2e-7.
std::string format_float(double value) {
  // NaN is the only value unequal to itself; the digit logic below cannot handle any non-finite
  // value.
  if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "?";
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  // from_chars accepts a leading '-' but not '+', which is why the '+' is stripped first.
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Traces: 5.0 is "5e+00", point 1 = length 1, giving "5.0". 1.5 is "1.5e+00", digits "15", point
  // 1, giving "1.5". 0.001 is "1e-03", point -2, giving "0.001". 1e30 has point 31 > 16 and 1.2e-7
  // has point -6, so both take the exponent form.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits.front());
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// A text in double quotes with the usual escapes; other control characters as \u{..}.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8::valid_sequence_length(text, i);
    if (length == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    const char32_t c = utf8::decode(text, i, length);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

Token make_token(Kind kind) {
  Token token;
  token.kind = kind;
  return token;
}

template <class F>
Token make_token(Kind kind, F&& fill) {
  Token token = make_token(kind);
  fill(token);
  return token;
}

// A parse fault as a byte offset into the text; from_text converts the offset to a line and
// column.
struct Failure {
  std::string message;
  std::size_t offset;
};

// Builds the token list through nlohmann's SAX interface. nlohmann validates the
// grammar; this class adds the byte-order-mark and depth rules, records where each token
// sits, and words the parse errors with the context it knows.
class Tokenizer {
 public:
  // Only a view is kept: the text must outlive the tokenizer, and from_text keeps the same view in
  // the Cursor to locate later errors.
  explicit Tokenizer(std::string_view text) : text_(text) {}

  std::vector<Token> tokens;
  std::optional<Failure> failure;

  // The End token is appended even after a failure, so a Cursor's list is never empty. Its offsets
  // both equal the text size, so an error there names the end of the input.
  void run() {
    if (text_.starts_with(UTF8_BOM)) {
      // nlohmann would skip it; the file format does not allow one.
      failure = Failure{"expected value", 0};
    } else {
      // Every token but the first follows a separator or an opening bracket, or is a closing
      // bracket: counting those bytes bounds the token count, so the list is allocated once.
      std::size_t bound = 2;
      for (char c : text_) {
        // Example: "[1,2]" has three counted bytes, so the bound is 5. That matches BeginArray, 1,
        // 2, EndArray and End.
        bound += c == ',' || c == ':' || c == '{' || c == '[' || c == '}' || c == ']';
      }
      tokens.reserve(bound);
      // strict makes nlohmann reject anything after the top value, and comments are not ignored,
      // so both are errors. Any callback returning false stops the parse.
      nlohmann::json::sax_parse(text_.begin(), text_.end(), this,
                                nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
    }
    Token end;
    end.kind = Kind::End;
    end.begin = end.end = text_.size();
    tokens.push_back(std::move(end));
  }

  // ---- SAX interface.
  bool null() { return scalar(make_token(Kind::Null)); }
  bool boolean(bool value) {
    return scalar(make_token(Kind::Boolean, [&](Token& t) { t.boolean = value; }));
  }
  bool number_integer(std::int64_t value) {
    return scalar(make_token(Kind::Integer, [&](Token& t) { t.integer = value; }));
  }
  // Unsigned values up to the signed maximum become plain Integer tokens; only larger ones, such
  // as 9223372036854775808, become BigUnsigned.
  bool number_unsigned(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(make_token(Kind::Integer,
                               [&](Token& t) { t.integer = static_cast<std::int64_t>(value); }));
    }
    return scalar(make_token(Kind::BigUnsigned, [&](Token& t) { t.big_unsigned = value; }));
  }
  // The number's source spelling is dropped; place finds its extent in the text instead.
  bool number_float(double value, const std::string&) {
    return scalar(make_token(Kind::Float, [&](Token& t) { t.number = value; }));
  }
  bool string(std::string& value) {
    return scalar(make_token(Kind::String, [&](Token& t) { t.text = std::move(value); }));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not produced for JSON text
  bool start_object(std::size_t) { return open(Kind::BeginObject, true); }
  bool start_array(std::size_t) { return open(Kind::BeginArray, false); }
  bool end_object() { return close(Kind::EndObject); }
  bool end_array() { return close(Kind::EndArray); }
  // A key is placed like a string; last_ = Key tells diagnose that a ':' must come next.
  bool key(std::string& value) {
    Token token{.kind = Kind::Key, .text = std::move(value)};
    place(token);
    tokens.push_back(std::move(token));
    last_ = Last::Key;
    return true;
  }
  // nlohmann's own position is only the last resort; diagnose re-walks from pos_, and the
  // exception id lets it tell a number that is too large (406) from a syntax fault.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    failure = diagnose(position, ex.id);
    return false;
  }

 private:
  // What the previous callback reported; diagnose uses it to know what may legally come next.
  enum class Last { Nothing, Open, Key, Value };

  std::size_t skip_space(std::size_t i) const {
    while (i < text_.size() && is_json_space(text_[i])) ++i;
    return i;
  }

  // Start and end of the token nlohmann has just reported (it is valid JSON).
  void place(Token& token) {
    // nlohmann has accepted everything up to this token, so after spaces, commas and colons the
    // next byte starts it. Brackets take the default one-byte width; "false" is the only 5-byte
    // literal.
    std::size_t i = pos_;
    while (i < text_.size() && (is_json_space(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    token.begin = i;
    switch (token.kind) {
      case Kind::Null:
      case Kind::Boolean:
        token.end = i + (text_[i] == 'f' ? 5 : 4);
        break;
      case Kind::String:
      case Kind::Key: {
        std::size_t j = i + 1;
        while (j < text_.size() && text_[j] != '"') j += text_[j] == '\\' ? 2 : 1;
        token.end = std::min(j + 1, text_.size());
        break;
      }
      case Kind::Integer:
      case Kind::BigUnsigned:
      case Kind::Float:
        token.end = number_end(i).value_or(i + 1);
        break;
      default:
        token.end = i + 1;
    }
    // pos_ moves to the token's end, so the next place starts after it and diagnose knows where
    // parsing stood.
    pos_ = token.end;
  }

  bool scalar(Token token) {
    place(token);
    tokens.push_back(std::move(token));
    last_ = Last::Value;
    return true;
  }

  bool open(Kind kind, bool object) {
    Token token = make_token(kind);
    place(token);
    // The depth check follows place so the error names the refused bracket. Up to MAX_DEPTH nested
    // containers are accepted; the next one is neither pushed nor recorded as a token.
    if (stack_.size() >= MAX_DEPTH) {
      failure = Failure{"recursion limit exceeded", token.begin};
      return false;
    }
    tokens.push_back(std::move(token));
    stack_.push_back(object);
    last_ = Last::Open;
    return true;
  }

  bool close(Kind kind) {
    Token token = make_token(kind);
    place(token);
    tokens.push_back(std::move(token));
    // Popping exposes the enclosing container, and the closed one now counts as a value for
    // diagnose.
    stack_.pop_back();
    last_ = Last::Value;
    return true;
  }

  // End of a well-formed number starting at i; none with the failure when it is not one.
  std::optional<std::size_t> number_end(std::size_t i,
                                        std::optional<Failure>* fault = nullptr) const {
    const std::size_t n = text_.size();
    auto fail = [&](std::size_t at) -> std::optional<std::size_t> {
      if (fault) {
        *fault = at >= n ? Failure{"EOF while parsing a value", n} : Failure{"invalid number", at};
      }
      return std::nullopt;
    };
    std::size_t j = i;
    if (j < n && text_[j] == '-') ++j;
    if (j >= n) return fail(j);
    if (text_[j] == '0') {
      ++j;
    } else if (is_digit(text_[j])) {
      while (j < n && is_digit(text_[j])) ++j;
    } else {
      return fail(j);
    }
    if (j < n && text_[j] == '.') {
      ++j;
      if (j >= n || !is_digit(text_[j])) return fail(j);
      while (j < n && is_digit(text_[j])) ++j;
    }
    if (j < n && (text_[j] == 'e' || text_[j] == 'E')) {
      ++j;
      if (j < n && (text_[j] == '+' || text_[j] == '-')) ++j;
      if (j >= n || !is_digit(text_[j])) return fail(j);
      while (j < n && is_digit(text_[j])) ++j;
    }
    return j;
  }

  std::optional<Failure> diagnose_string(std::size_t i) const {
    const std::size_t n = text_.size();
    const Failure eof{"EOF while parsing a string", n};
    auto hex4 = [&](std::size_t at, std::optional<Failure>& fault) -> std::optional<unsigned> {
      unsigned value = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (at + k >= n) {
          fault = eof;
          return std::nullopt;
        }
        if (!is_hex(text_[at + k])) {
          fault = Failure{"invalid escape", at + k};
          return std::nullopt;
        }
        char c = text_[at + k];
        // OR-ing 0x20 lower-cases A-F, so both letter cases give the same nibble.
        value = value * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      return value;
    };
    std::size_t j = i + 1;
    while (j < n) {
      const auto c = static_cast<unsigned char>(text_[j]);
      if (c == '"') return std::nullopt;
      if (c == '\\') {
        if (j + 1 >= n) return eof;
        const char e = text_[j + 1];
        if (e != 'u') {
          if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
            return Failure{"invalid escape", j + 1};
          }
          j += 2;
          continue;
        }
        std::optional<Failure> fault;
        const auto unit = hex4(j + 2, fault);
        if (!unit) return fault;
        j += 6;
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return Failure{"invalid unicode code point", j - 1};
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (j + 1 >= n) return eof;
          if (text_[j] != '\\' || text_[j + 1] != 'u') {
            return Failure{"lone leading surrogate in hex escape", j};
          }
          const auto low = hex4(j + 2, fault);
          if (!low) return fault;
          if (*low < 0xDC00 || *low > 0xDFFF)
            return Failure{"lone leading surrogate in hex escape", j + 5};
          j += 6;
        }
        continue;
      }
      if (c < 0x20)
        return Failure{"control character (\\u0000-\\u001F) found while parsing a string", j};
      // Raw bytes must form valid UTF-8; a bad sequence is reported at its first byte.
      const std::size_t length = utf8::valid_sequence_length(text_, j);
      if (length == 0) return Failure{"invalid unicode code point", j};
      j += length;
    }
    // The text ended before a closing quote.
    return eof;
  }

  // The first byte picks the check: quote, number, one of the three literals, or anything else as
  // "expected value".
  std::optional<Failure> diagnose_value(std::size_t i, int exception_id) const {
    const std::size_t n = text_.size();
    if (i >= n) return Failure{"EOF while parsing a value", n};
    const char c = text_[i];
    if (c == '"') return diagnose_string(i);
    if (c == '-' || is_digit(c)) {
      std::optional<Failure> fault;
      const auto end = number_end(i, &fault);
      if (!end) return fault;
      // The number is well formed but nlohmann refused it as out of range, so the fault is put on
      // its last digit.
      if (exception_id == 406) return Failure{"number out of range", *end - 1};
      return std::nullopt;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // Literals are compared byte by byte: "tru" at the end of the text is EOF, while "trux" is
      // "expected ident" at the x.
      for (std::size_t k = 0; k < word.size(); ++k) {
        if (i + k >= n) return Failure{"EOF while parsing a value", n};
        if (text_[i + k] != word[k]) return Failure{"expected ident", i + k};
      }
      return std::nullopt;
    }
    return Failure{"expected value", i};
  }

  // Starts after the last good token and any spaces, then branches on the innermost container
  // (none, object or array) and on what was read last, to find the first fault in reading order.
  Failure diagnose(std::size_t nlohmann_position, int exception_id) const {
    const std::size_t n = text_.size();
    const std::size_t i = skip_space(pos_);
    std::optional<Failure> found;
    const Token* previous = tokens.empty() ? nullptr : &tokens.back();
    // i == pos_ means no space separates the digit from the integer before it. For "01", nlohmann
    // reports 0, place ends it at offset 1, and the fault lands on the '1'.
    if (last_ == Last::Value && previous && previous->kind == Kind::Integer && i == pos_ && i < n &&
        is_digit(text_[i])) {
      // A leading zero: nlohmann stops the number after it.
      found = Failure{"invalid number", i};
    } else if (stack_.empty()) {
      // At the top level, if nothing was read the value itself is faulty; after a complete value
      // anything left is trailing.
      found = last_ == Last::Nothing ? diagnose_value(i, exception_id)
                                     : std::optional<Failure>(Failure{"trailing characters", i});
    } else if (stack_.back()) {
      const std::string_view eof_object = "EOF while parsing an object";
      if (i >= n) {
        found = Failure{std::string(eof_object), n};
      } else if (last_ == Last::Open) {
        found = text_[i] == '"' ? diagnose_string(i) : Failure{"key must be a string", i};
      } else if (last_ == Last::Key) {
        // After a key only ':' may follow; once it is there, the fault lies in the value after it.
        found = text_[i] == ':' ? diagnose_value(skip_space(i + 1), exception_id)
                                : Failure{"expected `:`", i};
      } else if (text_[i] == ',') {
        const std::size_t j = skip_space(i + 1);
        if (j >= n) {
          found = Failure{"EOF while parsing a value", n};
        } else if (text_[j] == '}') {
          // A comma followed directly by '}' is reported at the brace.
          found = Failure{"trailing comma", j};
        } else {
          found = text_[j] == '"' ? diagnose_string(j) : Failure{"key must be a string", j};
        }
      } else if (text_[i] != '}') {
        found = Failure{"expected `,` or `}`", i};
      }
    } else {
      if (i >= n) {
        found = Failure{"EOF while parsing a list", n};
      } else if (last_ == Last::Open) {
        found = diagnose_value(i, exception_id);
      } else if (text_[i] == ',') {
        const std::size_t j = skip_space(i + 1);
        found = j < n && text_[j] == ']' ? Failure{"trailing comma", j}
                                         : diagnose_value(j, exception_id);
      } else if (text_[i] != ']') {
        found = Failure{"expected `,` or `]`", i};
      }
    }
    if (found) return *found;
    // Not expected to happen: nlohmann refused something the walk above found sound.
    return Failure{"invalid JSON", nlohmann_position > 0 ? nlohmann_position - 1 : 0};
  }

  std::string_view text_;
  std::size_t pos_ = 0;      // end of the last token
  std::vector<bool> stack_;  // true: object
  Last last_ = Last::Nothing;
};

// Mirrors the tokenizer for a parsed tree: depth counts enclosing containers, and the same
// MAX_DEPTH limit applies. Tokens keep NO_OFFSET, so errors carry no position.
void walk(const nlohmann::json& value, std::size_t depth, std::vector<Token>& out,
          std::optional<Error>& failure) {
  // Once a failure is set, each call returns at once, so every enclosing loop unwinds without
  // adding more tokens.
  if (failure) return;
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out.push_back(make_token(Kind::Null));
      return;
    case Type::boolean:
      out.push_back(make_token(Kind::Boolean, [&](Token& t) { t.boolean = value.get<bool>(); }));
      return;
    case Type::number_integer:
      out.push_back(
          make_token(Kind::Integer, [&](Token& t) { t.integer = value.get<std::int64_t>(); }));
      return;
    case Type::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.push_back(
            make_token(Kind::Integer, [&](Token& t) { t.integer = static_cast<std::int64_t>(u); }));
      } else {
        out.push_back(make_token(Kind::BigUnsigned, [&](Token& t) { t.big_unsigned = u; }));
      }
      return;
    }
    case Type::number_float:
      out.push_back(make_token(Kind::Float, [&](Token& t) { t.number = value.get<double>(); }));
      return;
    case Type::string:
      out.push_back(make_token(Kind::String,
                               [&](Token& t) { t.text = value.get_ref<const std::string&>(); }));
      return;
    case Type::object:
    case Type::array: {
      if (depth >= MAX_DEPTH) {
        failure = Error{"recursion limit exceeded", std::nullopt};
        return;
      }
      const bool object = value.is_object();
      out.push_back(make_token(object ? Kind::BeginObject : Kind::BeginArray));
      for (auto it = value.begin(); it != value.end() && !failure; ++it) {
        // nlohmann::json keeps objects in a std::map, so keys come out sorted and never repeat,
        // unlike in a text.
        if (object) out.push_back(make_token(Kind::Key, [&](Token& t) { t.text = it.key(); }));
        walk(*it, depth + 1, out, failure);
      }
      if (!failure) out.push_back(make_token(object ? Kind::EndObject : Kind::EndArray));
      return;
    }
    default:
      // Reached by value types this switch does not list, such as binary.
      failure = Error{"unsupported value", std::nullopt};
      return;
  }
}

}  // namespace

std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return fmt::format("boolean `{}`", token.boolean);
    case Kind::Integer:
      return fmt::format("integer `{}`", token.integer);
    case Kind::BigUnsigned:
      return fmt::format("integer `{}`", token.big_unsigned);
    case Kind::Float:
      // format_float keeps a ".0" on whole floats, so 5.0 is not shown like the integer 5.
      return fmt::format("floating point `{}`", format_float(token.number));
    case Kind::String:
      return "string " + quote(token.text);
    case Kind::BeginObject:
      return "map";
    case Kind::BeginArray:
      return "sequence";
    case Kind::Key:
      return "map key " + quote(token.text);
    case Kind::EndObject:
      return "end of map";
    case Kind::EndArray:
      return "end of sequence";
    case Kind::End:
      return "end of input";
  }
  return "value";
}

// The parse error is turned into a line and column now, while the text is at hand; the Cursor
// keeps a view of the text for later errors.
Cursor Cursor::from_text(std::string_view text) {
  Tokenizer tokenizer(text);
  tokenizer.run();
  Cursor cursor;
  cursor.tokens_ = std::move(tokenizer.tokens);
  cursor.source_ = text;
  cursor.from_text_ = true;
  if (tokenizer.failure) {
    cursor.failure_ =
        Error{std::move(tokenizer.failure->message), locate(text, tokenizer.failure->offset)};
  }
  return cursor;
}

// The End token is appended even after a walk failure; from_text_ stays false, so located gives no
// position.
Cursor Cursor::from_value(const nlohmann::json& value) {
  Cursor cursor;
  std::optional<Error> failure;
  walk(value, 0, cursor.tokens_, failure);
  cursor.tokens_.push_back(make_token(Kind::End));
  cursor.failure_ = std::move(failure);
  return cursor;
}

const Token& Cursor::next() {
  const Token& token = tokens_[index_];
  // The index never moves past the last token (End), so reading past the value returns End again.
  // References stay valid because tokens_ is not changed after construction.
  if (index_ + 1 < tokens_.size()) ++index_;
  return token;
}

// Keys inside a container are skipped as ordinary tokens; only bracket depth is counted. A Key or
// closing token where a value should start is "expected value".
Result<void> Cursor::skip_value() {
  const Token& first = next();
  switch (first.kind) {
    case Kind::BeginObject:
    case Kind::BeginArray: {
      std::size_t depth = 1;
      while (depth > 0) {
        const Token& token = next();
        // At the End of a failed text, error_at yields the stored parse error instead of this
        // message.
        if (token.kind == Kind::End)
          return std::unexpected(error_at(token, "unexpected end of input"));
        if (token.kind == Kind::BeginObject || token.kind == Kind::BeginArray) ++depth;
        if (token.kind == Kind::EndObject || token.kind == Kind::EndArray) --depth;
      }
      return {};
    }
    case Kind::Null:
    case Kind::Boolean:
    case Kind::Integer:
    case Kind::BigUnsigned:
    case Kind::Float:
    case Kind::String:
      return {};
    default:
      return std::unexpected(error_at(first, "expected value"));
  }
}

Error Cursor::located(const Token& token, std::size_t offset, std::string message) const {
  // Whatever the message, a reader that reaches End of a failed input gets the stored failure, so
  // an earlier reading fault wins and a later syntax fault is reported only here.
  if (token.kind == Kind::End && failure_) return *failure_;
  if (!from_text_ || offset == Token::NO_OFFSET) return Error{std::move(message), std::nullopt};
  return Error{std::move(message), locate(source_, offset)};
}

Error Cursor::error_at(const Token& token, std::string message) const {
  // Example: a string token spanning bytes 10 to 15 points at 14, its closing quote. The End token
  // has end == begin and uses begin, which locate maps to the last byte's column.
  const std::size_t offset =
      token.end != Token::NO_OFFSET && token.end > token.begin ? token.end - 1 : token.begin;
  return located(token, offset, std::move(message));
}

Error Cursor::error_at_start(const Token& token, std::string message) const {
  return located(token, token.begin, std::move(message));
}

Error Cursor::invalid_type(const Token& found, std::string_view expected) const {
  return error_at(found, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error Cursor::invalid_value(const Token& found, std::string_view expected) const {
  return error_at(found, fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

Error Cursor::invalid_length(const Token& at, std::size_t n, std::string_view expected) const {
  return error_at(at, fmt::format("invalid length {}, expected {}", n, expected));
}

Result<void> Cursor::finish() const {
  const Token& token = peek();
  // A token other than End means the reader stopped before the input ended. Otherwise a failure
  // that lies after the value, or a walk refusal, is reported here.
  if (token.kind != Kind::End) return std::unexpected(error_at_start(token, "trailing characters"));
  if (failure_) return std::unexpected(*failure_);
  return {};
}

Result<std::string> TextCodec::operator()(Cursor& cursor) const {
  const Token& token = cursor.next();
  if (token.kind != Kind::String) return std::unexpected(cursor.invalid_type(token, "a string"));
  return token.text;
}

Result<bool> BooleanCodec::operator()(Cursor& cursor) const {
  const Token& token = cursor.next();
  if (token.kind != Kind::Boolean) return std::unexpected(cursor.invalid_type(token, "a boolean"));
  return token.boolean;
}

Result<std::int64_t> Int64Codec::operator()(Cursor& cursor) const {
  const Token& token = cursor.next();
  if (token.kind == Kind::Integer) return token.integer;
  // A value above the signed range is the right type but a wrong value; a float such as 1.0 is a
  // type error: "invalid type: floating point `1.0`, expected i64".
  if (token.kind == Kind::BigUnsigned) return std::unexpected(cursor.invalid_value(token, "i64"));
  return std::unexpected(cursor.invalid_type(token, "i64"));
}

Result<std::uint16_t> Uint16Codec::operator()(Cursor& cursor) const {
  const Token& token = cursor.next();
  if (token.kind == Kind::Integer) {
    // Example: -1 and 70000 are integers but give "invalid value: integer `-1`, expected u16";
    // 65535 is accepted.
    if (token.integer >= 0 && token.integer <= std::numeric_limits<std::uint16_t>::max()) {
      return static_cast<std::uint16_t>(token.integer);
    }
    return std::unexpected(cursor.invalid_value(token, "u16"));
  }
  if (token.kind == Kind::BigUnsigned) return std::unexpected(cursor.invalid_value(token, "u16"));
  return std::unexpected(cursor.invalid_type(token, "u16"));
}

namespace detail {
std::string expected_struct(std::string_view name) { return fmt::format("struct {}", name); }
std::string expected_elements(std::string_view name, std::size_t count) {
  // Example: count 1 gives "struct X with 1 element"; count 2 gives "elements".
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}
}  // namespace detail

std::string write_text(const nlohmann::ordered_json& value) {
  // Indent -1 writes compactly, false keeps non-ASCII UTF-8 unescaped, and the replace handler
  // substitutes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  // Trimming at the front stops at the first byte that starts no valid sequence or at the first
  // non-space code point.
  while (begin < text.size()) {
    const std::size_t length = utf8::valid_sequence_length(text, begin);
    if (length == 0 || !is_unicode_space(utf8::decode(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes to find where the last sequence starts.
    // Example: "a" followed by U+3000 (3 bytes) has end 4 and start 1; the sequence is a space, so
    // end becomes 1, leaving "a".
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t length = utf8::valid_sequence_length(text, start);
    // Trimming stops unless the bytes form exactly one valid sequence reaching the current end, so
    // a broken tail is kept as it is.
    if (length != end - start || !is_unicode_space(utf8::decode(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kronvik::json
