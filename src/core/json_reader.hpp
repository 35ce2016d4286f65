#pragma once
// Strict JSON record readers over nlohmann's SAX tokenizer, and a compact writer.
//
// Rules the readers add to plain JSON parsing:
// - the text is one value with optional blank, tab, CR and LF around it; a byte-order
//   mark, an empty text, comments and anything after the value are errors;
// - a record is a JSON object (keys matched exactly; a known key twice is an error;
//   unknown keys are skipped and may repeat) or a JSON array of its values in field order;
// - nesting deeper than MAX_DEPTH is refused;
// - the first fault in reading order is reported, with line and column when reading text.
//
// A record is declared once, with its fields in order:
//
//   inline constexpr auto CLOCK_IN_BLOCKED = json::record<ClockInBlocked>(
//       "ClockInBlocked",
//       json::required("code", &ClockInBlocked::code, json::text),
//       json::required("message", &ClockInBlocked::message, json::text));
//
//   json::Result<ClockInBlocked> r = json::read_text(body, CLOCK_IN_BLOCKED);
//   std::string out = json::write_text(CLOCK_IN_BLOCKED, value);
//
// Missing fields keep the value they have in a value-initialised T, so defaults are
// written as default member initialisers of the record type.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kronvik::json {

inline constexpr std::size_t MAX_DEPTH = 128;

struct Position {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes from the start of the line; 0 at the end of an empty line
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  std::string message;               // e.g. "missing field `status`"
  std::optional<Position> position;  // none when the value did not come from a text
  // The message, followed by " at line {line} column {column}" when it has a position.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t {
  Null,
  Boolean,
  Integer,      // fits a signed 64-bit integer
  BigUnsigned,  // above the signed 64-bit maximum, up to the unsigned maximum
  Float,        // written with a fraction or an exponent, or beyond the 64-bit integers
  String,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,
  End,  // after the value; carries the parse error when the text failed there
};

struct Token {
  Kind kind = Kind::End;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t big_unsigned = 0;
  double number = 0;
  std::string text;  // String and Key
  // Source bytes [begin, end); NO_OFFSET when the token did not come from a text.
  std::size_t begin = NO_OFFSET;
  std::size_t end = NO_OFFSET;
  static constexpr std::size_t NO_OFFSET = std::numeric_limits<std::size_t>::max();
};

// Short description of a value met where another was expected:
// null, boolean `true`, integer `5`, floating point `1.5`, string "a", map, sequence.
std::string describe(const Token& token);

// A stream of tokens that value readers consume in order.
class Cursor {
 public:
  // Tokenizes a text. A parse error does not stop here: the tokens before it are kept
  // and the error comes out when a reader reaches it, so an earlier fault in reading
  // order (a wrong type, a repeated key) wins over a later syntax error.
  static Cursor from_text(std::string_view text);
  // Walks an already parsed value (for example a command's arguments); errors carry no
  // position. Nesting deeper than MAX_DEPTH is refused here too.
  static Cursor from_value(const nlohmann::json& value);

  const Token& peek() const { return tokens_[index_]; }
  // Consumes one token; stays on End.
  const Token& next();
  // Consumes one whole value (for unknown keys).
  Result<void> skip_value();

  // Errors located at a token (its last byte; error_at_start: its first byte).
  // At the End token of a text that failed to parse, the parse error is returned instead.
  Error error_at(const Token& token, std::string message) const;
  Error error_at_start(const Token& token, std::string message) const;
  // "invalid type: {found}, expected {expected}"
  Error invalid_type(const Token& found, std::string_view expected) const;
  // "invalid value: {found}, expected {expected}"
  Error invalid_value(const Token& found, std::string_view expected) const;
  // "invalid length {n}, expected {expected}"
  Error invalid_length(const Token& at, std::size_t n, std::string_view expected) const;

  // True once a reader has consumed the whole value and only End is left, without a
  // parse error after it.
  Result<void> finish() const;

 private:
  Cursor() = default;
  Error located(const Token& token, std::size_t offset, std::string message) const;

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::string_view source_;
  bool from_text_ = false;
  std::optional<Error> failure_;
};

// A value reader is anything callable as `Result<V> (Cursor&) const`.
template <class R>
using read_type = typename std::invoke_result_t<const R&, Cursor&>::value_type;

// ---- Value codecs: read one value; write it back (used by Record::write).

struct TextCodec {
  Result<std::string> operator()(Cursor& cursor) const;
  nlohmann::ordered_json write(const std::string& value) const { return value; }
};
struct BooleanCodec {
  Result<bool> operator()(Cursor& cursor) const;
  nlohmann::ordered_json write(bool value) const { return value; }
};
// A JSON integer within the signed 64-bit range only (no fraction, no exponent, no text).
struct Int64Codec {
  Result<std::int64_t> operator()(Cursor& cursor) const;
  nlohmann::ordered_json write(std::int64_t value) const { return value; }
};
// A JSON integer 0..65535 only.
struct Uint16Codec {
  Result<std::uint16_t> operator()(Cursor& cursor) const;
  nlohmann::ordered_json write(std::uint16_t value) const { return value; }
};

inline constexpr TextCodec text{};
inline constexpr BooleanCodec boolean{};
inline constexpr Int64Codec int64{};
inline constexpr Uint16Codec uint16{};

// null gives none; anything else goes to the inner reader.
template <class C>
struct Nullable {
  C inner;
  using Value = read_type<C>;

  Result<std::optional<Value>> operator()(Cursor& cursor) const {
    if (cursor.peek().kind == Kind::Null) {
      cursor.next();
      return std::optional<Value>{};
    }
    auto value = inner(cursor);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<Value>{std::move(*value)};
  }
  nlohmann::ordered_json write(const std::optional<Value>& value) const {
    if (!value) return nullptr;
    return inner.write(*value);
  }
};

template <class C>
constexpr Nullable<C> nullable(C inner) {
  return Nullable<C>{inner};
}

// ---- Fields and records.

enum class Presence {
  Required,   // object: missing is "missing field"; array: must be there
  Optional,   // object: may be missing; array: must be there (as null or a value)
  Defaulted,  // may be missing in both forms (only trailing array elements can be)
};

template <class T, class M, class C>
struct Field {
  std::string_view key;
  M T::*member;
  C codec;
  Presence presence;
};

template <class T, class M, class C>
constexpr Field<T, M, C> required(std::string_view key, M T::*member, C codec) {
  return {key, member, codec, Presence::Required};
}
template <class T, class M, class C>
constexpr Field<T, M, C> optional(std::string_view key, M T::*member, C codec) {
  return {key, member, codec, Presence::Optional};
}
template <class T, class M, class C>
constexpr Field<T, M, C> defaulted(std::string_view key, M T::*member, C codec) {
  return {key, member, codec, Presence::Defaulted};
}

namespace detail {
std::string expected_struct(std::string_view name);
std::string expected_elements(std::string_view name, std::size_t count);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
}  // namespace detail

template <class T, class... Fields>
class Record {
 public:
  static constexpr std::size_t FIELD_COUNT = sizeof...(Fields);

  constexpr Record(std::string_view name, Fields... fields) : name_(name), fields_(fields...) {}

  std::string_view name() const { return name_; }

  // Reads the record from an object or an array; anything else is a type error
  // naming "struct {name}".
  Result<T> operator()(Cursor& cursor) const {
    const Token& first = cursor.peek();
    if (first.kind == Kind::BeginObject) {
      cursor.next();
      return read_object(cursor);
    }
    if (first.kind == Kind::BeginArray) {
      cursor.next();
      return read_array(cursor);
    }
    cursor.next();
    return std::unexpected(cursor.invalid_type(first, detail::expected_struct(name_)));
  }

  // Every field in order, an empty optional as null.
  nlohmann::ordered_json write(const T& value) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... field) {
          ((out[std::string(field.key)] = field.codec.write(value.*(field.member))), ...);
        },
        fields_);
    return out;
  }

 private:
  template <std::size_t I>
  Result<void> read_field(Cursor& cursor, T& value) const {
    const auto& field = std::get<I>(fields_);
    auto read = field.codec(cursor);
    if (!read) return std::unexpected(std::move(read.error()));
    value.*(field.member) = std::move(*read);
    return {};
  }

  template <std::size_t... I>
  Result<void> read_field_at(std::size_t index, Cursor& cursor, T& value,
                             std::index_sequence<I...>) const {
    Result<void> result;
    (void)((index == I ? (result = read_field<I>(cursor, value), true) : false) || ...);
    return result;
  }

  std::size_t index_of(std::string_view key) const {
    std::size_t found = FIELD_COUNT;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          ((found == FIELD_COUNT && field.key == key ? (found = i, ++i) : ++i), ...);
        },
        fields_);
    return found;
  }

  template <class F>
  void for_each_field(F&& f) const {
    std::size_t i = 0;
    std::apply([&](const auto&... field) { (f(i++, field.key, field.presence), ...); }, fields_);
  }

  Result<T> read_object(Cursor& cursor) const {
    T value{};
    bool seen[FIELD_COUNT + 1] = {};
    for (;;) {
      const Token& key = cursor.next();
      if (key.kind == Kind::EndObject) {
        std::optional<Error> missing;
        for_each_field([&](std::size_t i, std::string_view name, Presence presence) {
          if (!missing && !seen[i] && presence == Presence::Required) {
            missing = cursor.error_at(key, detail::missing_field(name));
          }
        });
        if (missing) return std::unexpected(std::move(*missing));
        return value;
      }
      if (key.kind != Kind::Key) return std::unexpected(cursor.error_at(key, "expected a key"));
      const std::size_t index = index_of(key.text);
      if (index == FIELD_COUNT) {
        if (auto skipped = cursor.skip_value(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      if (seen[index])
        return std::unexpected(cursor.error_at(key, detail::duplicate_field(key.text)));
      seen[index] = true;
      auto read = read_field_at(index, cursor, value, std::index_sequence_for<Fields...>{});
      if (!read) return std::unexpected(std::move(read.error()));
    }
  }

  Result<T> read_array(Cursor& cursor) const {
    T value{};
    std::optional<Error> failure;
    bool ended = false;
    for_each_field([&](std::size_t i, std::string_view, Presence presence) {
      if (failure) return;
      if (!ended && cursor.peek().kind == Kind::EndArray) ended = true;
      if (ended) {
        if (presence != Presence::Defaulted) {
          failure = cursor.invalid_length(cursor.peek(), i,
                                          detail::expected_elements(name_, FIELD_COUNT));
        }
        return;
      }
      auto read = read_field_at(i, cursor, value, std::index_sequence_for<Fields...>{});
      if (!read) failure = std::move(read.error());
    });
    if (failure) return std::unexpected(std::move(*failure));
    const Token& last = cursor.next();
    if (last.kind != Kind::EndArray) {
      return std::unexpected(cursor.error_at_start(last, "trailing characters"));
    }
    return value;
  }

  std::string_view name_;
  std::tuple<Fields...> fields_;
};

template <class T, class... Fields>
constexpr Record<T, Fields...> record(std::string_view name, Fields... fields) {
  return Record<T, Fields...>(name, fields...);
}

// ---- Entry points.

// Reads one value from a whole text by the rules above.
template <class R>
Result<read_type<R>> read_text(std::string_view text, const R& reader) {
  Cursor cursor = Cursor::from_text(text);
  auto value = reader(cursor);
  if (!value) return value;
  if (auto done = cursor.finish(); !done) return std::unexpected(std::move(done.error()));
  return value;
}

// Reads one value from an already parsed JSON value; errors carry no position.
template <class R>
Result<read_type<R>> read_value(const nlohmann::json& json, const R& reader) {
  Cursor cursor = Cursor::from_value(json);
  auto value = reader(cursor);
  if (!value) return value;
  if (auto done = cursor.finish(); !done) return std::unexpected(std::move(done.error()));
  return value;
}

// Compact JSON (no blanks, no line breaks), keys in the order given, UTF-8 as is;
// invalid UTF-8 in a text is replaced rather than thrown about.
std::string write_text(const nlohmann::ordered_json& value);
std::string write_text(const nlohmann::json& value);

template <class T, class... Fields>
std::string write_text(const Record<T, Fields...>& record, const T& value) {
  return write_text(record.write(value));
}

// Trims Unicode white space (the White_Space property: blank, tab, line breaks, U+00A0,
// U+2000..U+200A, U+3000, ...) at both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kronvik::json
