/*
 * Checks the secret masker three ways: a table of inputs with their exact masked output, direct
 * probes of the two helpers that find where a form value or a JSON string value ends, and a seeded
 * random run that plants secrets among look-alike text. The random run asserts that each planted
 * value is gone and that masking the masked text again changes nothing. It also asserts that a
 * message with no secret comes back unchanged and uncopied. mask_query_pair is tested on its own:
 * it shows a value only for listed keys, matched with case.
 */
#include "log/redact.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kronvik {
namespace {

// One table row; `what` is printed when the row fails, so a failure names the case instead of a
// loop index.
struct MaskCase {
  const char* what;
  std::string input;
  std::string expected;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(RedactSecrets, MasksExactlyWhatTheWalkFinds) {
  // These rows sit on the length threshold: eyJ plus 17 letters is 20 characters and is masked,
  // eyJ plus 16 is 19 and is kept. The sealed token is def50200 plus 22 digits, 30 characters in
  // all.
  const std::string jwt20 = "eyJ" + repeat('a', 17);
  const std::string jwt19 = "eyJ" + repeat('a', 16);
  const std::string sealed30 = "def50200" + repeat('9', 22);
  // Read as a specification: a key counts only at a word start and in lower case, and a letter,
  // digit or underscore before it, ASCII or not, blocks it, while an arrow or a stray or cut UTF-8
  // byte does not. A form value runs to a blank, &, ), ], }, comma, semicolon, line feed or
  // Unicode space, but not to a zero-width space or the unit separator. An empty value stays
  // empty, and Bearer needs exactly one blank and a value after it.
  const std::vector<MaskCase> cases = {
      // Bearer
      {"bearer header", "Authorization: Bearer abc.DEF-123", "Authorization: Bearer ***"},
      {"bearer in capitals keeps them", "AUTHORIZATION: BEARER abc", "AUTHORIZATION: BEARER ***"},
      {"bearer without a blank", "token_type=Bearer&x=1", "token_type=Bearer&x=1"},
      {"bearer with a tab", "Bearer\tabc", "Bearer\tabc"},
      {"bearer with nothing after", "Bearer ", "Bearer "},
      {"bearer inside a word", "xBearer abc", "xBearer abc"},
      // Form text
      {"refresh grant", "grant_type=refresh_token&refresh_token=def123&client_id=windows-app",
       "grant_type=refresh_token&refresh_token=***&client_id=windows-app"},
      {"redirect query", "GET /cb?code=abc123&state=xyz HTTP/1.1",
       "GET /cb?code=***&state=*** HTTP/1.1"},
      {"code_verifier and client_secret", "code_verifier=v1 client_secret=s2 id_token=i3",
       "code_verifier=*** client_secret=*** id_token=***"},
      {"challenge pairs stay", "code_challenge=abc&code_challenge_method=S256",
       "code_challenge=abc&code_challenge_method=S256"},
      // JSON, plain and escaped inside a quoted JSON text
      {"token answer",
       R"({"access_token":"a1","expires_in":3600,"refresh_token":"r1","token_type":"Bearer"})",
       R"({"access_token":"***","expires_in":3600,"refresh_token":"***","token_type":"Bearer"})"},
      {"json with a blank", R"({"password": "hunter2"})", R"({"password": "***"})"},
      {"escaped json", R"(body="{\"state\":\"s1\",\"x\":1}")",
       R"(body="{\"state\":\"***\",\"x\":1}")"},
      {"escaped json with a blank", R"({\"token\": \"t1\"})", R"({\"token\": \"***\"})"},
      {"code only with =", R"({"code":"ACCESS_DENIED"} code: ACCESS_DENIED)",
       R"({"code":"ACCESS_DENIED"} code: ACCESS_DENIED)"},
      // JSON members in any layout: white space around the colon, the value up to its
      // closing quote with escapes and blanks inside
      {"blank before the colon",
       R"({"access_token" : "a1", "expires_in" : 3600, "refresh_token" : "r1"})",
       R"({"access_token" : "***", "expires_in" : 3600, "refresh_token" : "***"})"},
      {"line feed and tab around the colon", "{\"refresh_token\"\n:\t\"r1\"}",
       "{\"refresh_token\"\n:\t\"***\"}"},
      {"pretty-printed", "{\n  \"id_token\" :\r\n    \"i1\",\n  \"x\": 1\n}",
       "{\n  \"id_token\" :\r\n    \"***\",\n  \"x\": 1\n}"},
      {"escaped slash inside", R"({"refresh_token":"def\/502\/00","x":1})",
       R"({"refresh_token":"***","x":1})"},
      {"escaped quote and backslash inside", R"({"password": "pa\"s\\s word"} next)",
       R"({"password": "***"} next)"},
      {"blank inside a JSON value", R"({"password": "hunter 2"})", R"({"password": "***"})"},
      {"escaped json, blank before the colon", R"(body="{\"refresh_token\" : \"r1\"}")",
       R"(body="{\"refresh_token\" : \"***\"}")"},
      {"escaped json, escaped line feed and tab", R"("{\"state\"\n:\t\"s1\"}")",
       R"("{\"state\"\n:\t\"***\"}")"},
      {"escaped json, slash and quote inside", R"("{\"access_token\":\"a\\/b\\\"c\/d\",\"x\":1}")",
       R"("{\"access_token\":\"***\",\"x\":1}")"},
      {"unclosed JSON value runs to the end", R"x(treść={"refresh_token" : "r1 (ucięto 7 znaków))x",
       R"x(treść={"refresh_token" : "***)x"},
      {"control character ends a JSON value", "{\"token\": \"t1\x01t2\"}",
       "{\"token\": \"***\x01t2\"}"},
      {"empty JSON value", R"({"token" : "", "state" :"s"})", R"({"token" : "", "state" :"***"})"},
      {"not a string", R"({"token" : null, "state" : 5, "password" : ["x"]})",
       R"({"token" : null, "state" : 5, "password" : ["x"]})"},
      {"code only with = in any layout", R"({"code" : "ACCESS_DENIED", "token_type" : "Bearer"})",
       R"({"code" : "ACCESS_DENIED", "token_type" : "Bearer"})"},
      {"text between key and colon", R"({"token" x: "t1"} "state"::"s")",
       R"({"token" x: "t1"} "state"::"s")"},
      // Word starts and exact keys
      {"key after my_", "my_token=abc", "my_token=abc"},
      {"key after a letter", "xtoken=abc", "xtoken=abc"},
      {"key after a digit", "1token=abc", "1token=abc"},
      {"blank before =", "token =abc", "token =abc"},
      {"capital key", "Token=abc", "Token=abc"},
      {"key after a Polish letter", "\xC4\x85token=abc", "\xC4\x85token=abc"},
      {"key after an Arabic-Indic digit", "\xD9\xA1token=abc", "\xD9\xA1token=abc"},
      {"key after an arrow", "\xE2\x86\x92token=abc", "\xE2\x86\x92token=***"},
      {"key after invalid UTF-8", "\xFFtoken=abc", "\xFFtoken=***"},
      {"key after a cut sequence", "\xC4token=abc", "\xC4token=***"},
      // Value ends
      {"blank ends the value", "password=pa ss", "password=*** ss"},
      {"empty value", "token=&state=s", "token=&state=***"},
      {"empty value at the end", "token=", "token="},
      {"punctuation ends the value", "(token=a) [state=b] {code=c} token=d,x token=e;y",
       "(token=***) [state=***] {code=***} token=***,x token=***;y"},
      {"line feed ends the value", "a\ntoken=x\nb", "a\ntoken=***\nb"},
      {"no-break space ends the value",
       "token=ab\xC2\xA0"
       "cd",
       "token=***\xC2\xA0"
       "cd"},
      {"thin space ends the value",
       "token=ab\xE2\x80\x89"
       "cd",
       "token=***\xE2\x80\x89"
       "cd"},
      {"ideographic space ends the value",
       "token=ab\xE3\x80\x80"
       "cd",
       "token=***\xE3\x80\x80"
       "cd"},
      {"zero-width space does not",
       "token=ab\xE2\x80\x8B"
       "cd",
       "token=***"},
      {"unit separator does not",
       "token=ab\x1F"
       "cd",
       "token=***"},
      {"non-ASCII value", "password=za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 ok", "password=*** ok"},
      // Tokens
      {"jwt of 20", "id " + jwt20 + " end", "id *** end"},
      {"jwt of 19", "id " + jwt19 + " end", "id " + jwt19 + " end"},
      {"jwt after a letter", "x" + jwt20, "x" + jwt20},
      {"jwt run with token characters", "t=" + jwt20 + ".b+c/d_e-f=", "t=***"},
      {"sealed token", "got " + sealed30 + "!", "got ***!"},
      {"key wins over the token", "access_token=" + jwt20 + "&x", "access_token=***&x"},
      {"secrets side by side", "refresh_token=a access_token=b state=c",
       "refresh_token=*** access_token=*** state=***"},
  };
  for (const auto& c : cases) {
    // view() gives the masked text as a view, compared byte for byte with the expected string.
    EXPECT_EQ(redact_secrets(c.input).view(), c.expected) << c.what;
  }
}

// secret_value_end(text, start) returns the index one past the value that begins at start, or
// nullopt when that value is empty: in a&b from 1 the first character already ends it, and from 3
// in abc nothing is left. The last probe shows a multibyte line separator ending the value after
// one byte.
TEST(RedactSecrets, ValueEndAndEmptyValue) {
  EXPECT_EQ(secret_value_end("abc def", 0), 3u);
  EXPECT_EQ(secret_value_end("abc", 1), 3u);
  EXPECT_EQ(secret_value_end("a&b", 1), std::nullopt);
  EXPECT_EQ(secret_value_end("abc", 3), std::nullopt);
  EXPECT_EQ(secret_value_end("x\xE2\x80\xA8y", 0), 1u);  // line separator

  // escaped selects the inner layer: JSON that itself sits inside a quoted JSON string, where its
  // quotes are written as backslash-quote.
  struct JsonCase {
    std::string_view text;  // the value and what follows it
    bool escaped;
    std::optional<std::size_t> end;
  };
  // end is the index of the closing quote, or of the backslash that starts the closing escaped
  // quote; a value that closes at once gives nullopt, and one never closed runs to the end of the
  // text (6 for a\/b\\). In the quoted rows, four backslashes before a quote are two escaped inner
  // backslashes, so the fifth backslash, at index 5, opens the closing quote. Three backslashes
  // before a quote make an escaped quote inside the value, so the scan goes on to index 6.
  const JsonCase json_cases[] = {
      // plain JSON: the first quote that no backslash escapes
      {R"(a b"x)", false, 3},
      {R"(a\"b\\"x)", false, 6},
      {R"(a\/b\\)", false, 6},
      {R"("x)", false, std::nullopt},
      {"ab\\\ncd\"", false, 3},  // a control character, even after a backslash
      // quoted JSON: the first escaped quote that no inner backslash escapes
      {R"(a"b\"x)", true, 1},
      {R"(a\\\"b\"x)", true, 6},
      {R"(a\\\\\"x)", true, 5},
      {R"(a\/b\\/c\")", true, 8},
      {R"(a\\nb\")", true, 5},
      {R"(\"x)", true, std::nullopt},
      {R"(a\\"x)", true, 3},  // a bare quote ends the quoted JSON
  };
  for (const auto& c : json_cases) {
    // Every probe starts at 0, so each text begins with the value itself.
    EXPECT_EQ(json_string_end(c.text, 0, c.escaped), c.end) << c.text << " escaped=" << c.escaped;
  }
}

// mask_query_pair prints key=value only for keys on its visible list, compared with case, and puts
// *** in place of any other key's value. A visible value is printed verbatim, blanks and &
// included.
TEST(MaskQueryPair, ShowsOnlyVisibleKeysExactly) {
  struct Case {
    const char* key;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"scope", "chrome-ext", "scope=chrome-ext"},
      {"code", "abc", "code=***"},
      {"Scope", "chrome-ext", "Scope=***"},  // case matters
      {"redirect_uri", "http://127.0.0.1:4711/a b&c", "redirect_uri=http://127.0.0.1:4711/a b&c"},
      {"code_challenge", "xyz", "code_challenge=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_query_pair(c.key, c.value), c.expected) << c.key;
}

// Random messages built from near-misses (text that looks like a secret but is none) with
// planted secrets of every kind between them.
class MessageGenerator {
 public:
  // A fixed seed makes every run build the same messages, so a reported failure can be reproduced.
  explicit MessageGenerator(unsigned seed) : random_(seed) {}

  // Joins zero to six look-alike words, each followed by one separator.
  std::string filler() {
    // Many words mirror rows the table keeps: a capital key, a key after a letter or my_, a blank
    // before =, an empty value, code with a colon, and JWT or sealed prefixes too short to be
    // masked.
    static const std::vector<std::string> words = {"GET",
                                                   "/api/ext/clockin/status",
                                                   "->",
                                                   "200",
                                                   "(143 ms)",
                                                   "req=3fa94c0e",
                                                   "zalogowano",
                                                   "pracownik",
                                                   "\xC5\xBC\xC3\xB3\xC5\x82w",
                                                   "\xE2\x86\x92",
                                                   "\xC2\xA0",
                                                   "token",
                                                   "Token=abc",
                                                   "xtoken=abc",
                                                   "my_token=abc",
                                                   "token =x",
                                                   "token=&a=1",
                                                   "code:",
                                                   R"({"code":"ACCESS_DENIED"})",
                                                   "code_challenge=S256",
                                                   "stateful",
                                                   "passwords",
                                                   "eyJshort",
                                                   "def50200abc",
                                                   "eyJ" + std::string(10, 'x'),
                                                   "bearerx",
                                                   "codes=1",
                                                   "\xC4\x85state=abc",
                                                   "expires_in=3600",
                                                   "{\"expires_in\":60}",
                                                   "tenant_id=t1",
                                                   "b\xC3\xA9",
                                                   "\xF0\x9F\x98\x80",
                                                   "line\nnext",
                                                   "a\r\nb",
                                                   "[x]",
                                                   "(y)",
                                                   "\\",
                                                   "\"q\""};
    std::string out;
    const int n = pick(0, 6);
    for (int i = 0; i < n; ++i) {
      out += words[pick(0, static_cast<int>(words.size()) - 1)];
      out += separators()[pick(0, 3)];
    }
    return out;
  }

  // A secret value that cannot occur by chance and that contains no value-ending character.
  std::string secret_value() {
    // No character here ends a value, so the whole planted value must vanish, not only a prefix of
    // it.
    static const std::string chars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~+/=%!*'";
    // The counter makes each value unique across the run, and 8 to 30 random characters follow it.
    std::string value = "S" + std::to_string(counter_++) + "_";
    const int n = pick(8, 30);
    for (int i = 0; i < n; ++i) value += chars[pick(0, static_cast<int>(chars.size()) - 1)];
    // One value in four gets two non-ASCII letters, checking that multibyte letters do not end a
    // value early.
    if (pick(0, 3) == 0) value += "\xC5\x82\xC4\x85";  // UTF-8 inside a value
    return value;
  }

  // The length is at least 3 + 2 + 20 = 25 with the eyJ prefix and 8 + 2 + 20 = 30 with the other,
  // so both clear the lengths the table shows being masked.
  std::string token_value() {
    static const std::string chars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-./=_";
    std::string value = pick(0, 1) ? "eyJ" : "def50200";
    value += "Q" + std::to_string(counter_++);
    const int n = pick(20, 60);
    for (int i = 0; i < n; ++i) value += chars[pick(0, static_cast<int>(chars.size()) - 1)];
    return value;
  }

  // A secret with its key, separator and closing text; `value` receives the secret itself.
  std::string planted(std::string& value) {
    // Copied into a vector so that a key can be picked by index, and every key in SECRET_KEYS can
    // be planted.
    static const std::vector<std::string> keys(SECRET_KEYS.begin(), SECRET_KEYS.end());
    static const std::vector<std::string> bearers = {"Bearer ", "bearer ", "BEARER "};
    // A value runs until one of these; planted secrets always end with one, as in real text.
    static const std::vector<std::string> ends = {" ",  "&", ")", ",",  ";",
                                                  "\\", "]", "}", "\n", "\xE3\x80\x80"};
    // Each call plants one of three kinds with equal chance: a key with its value, a Bearer value,
    // or a bare token.
    switch (pick(0, 2)) {
      case 0: {
        value = secret_value();
        const std::string key = keys[pick(0, keys.size() - 1)];
        // code takes only =, since the table shows code masked in form text but kept as a JSON
        // member. The bound 8 matches the nine entries of separators_of_keys.
        const std::string sep = key == "code" ? "=" : separators_of_keys()[pick(0, 8)];
        // The closing text matches the separator: a form value gets one of the ends, escaped JSON
        // an escaped quote, and plain JSON a bare quote.
        const std::string close = sep == "="       ? ends[pick(0, ends.size() - 1)]
                                  : sep[0] == '\\' ? "\\\""
                                                   : "\"";
        return key + sep + value + close;
      }
      case 1:
        value = secret_value();
        return bearers[pick(0, 2)] + value + ends[pick(0, ends.size() - 1)];
      default:
        // A bare token has no key, so its prefix and length alone must get it masked.
        value = token_value();
        return value + ends[pick(0, ends.size() - 1)];
    }
  }

  // Text before a planted secret ends in a non-word character, so the secret is at a word
  // start.
  std::string boundary() { return separators()[pick(0, 3)]; }

  // Both bounds are inclusive. Every call draws from the one engine, so the order of calls fixes
  // the messages for a seed.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  // Lets a size be the upper bound; the sizes here are small enough for int.
  int pick(int lo, std::size_t hi) { return pick(lo, static_cast<int>(hi)); }

 private:
  // Form, JSON in the layouts encoders write, and the same escaped inside a quoted JSON text.
  static const std::vector<std::string>& separators_of_keys() {
    // Index 0 is form text, 1 to 4 are plain JSON and 5 to 8 their escaped twins, the last writing
    // the line feed and tab as two-character escapes.
    static const std::vector<std::string> s = {"=",          "\":\"",       "\": \"",
                                               "\" : \"",    "\"\n:\t\"",   "\\\":\\\"",
                                               "\\\": \\\"", "\\\" : \\\"", "\\\"\\n:\\t\\\""};
    return s;
  }
  static const std::vector<std::string>& separators() {
    // None of these is a word character, so they serve both between filler words and as the
    // boundary before a secret.
    static const std::vector<std::string> s = {" ", "\n", "&", "?"};
    return s;
  }
  std::mt19937 random_;
  // Shared by both value makers, so a token and a secret never repeat each other.
  int counter_ = 0;
};

TEST(RedactSecrets, RandomMessagesLoseEverySecretAndNothingElse) {
  MessageGenerator gen(20250304);
  // 3000 seeded rounds, each a filler message with zero to four planted secrets.
  for (int round = 0; round < 3000; ++round) {
    std::string message = gen.filler();
    std::vector<std::string> secrets;
    const int planted = gen.pick(0, 4);
    for (int i = 0; i < planted; ++i) {
      std::string value;
      message += gen.boundary();
      message += gen.planted(value);
      message += gen.boundary();
      message += gen.filler();
      secrets.push_back(value);
    }
    const Redacted once = redact_secrets(message);
    for (const auto& secret : secrets) {
      // The whole value must be absent; since it is unique, a hit can only be that secret left
      // unmasked.
      ASSERT_EQ(once.view().find(secret), std::string_view::npos)
          << "secret " << secret << " survived in: " << message;
    }
    // Masking is idempotent: the *** left behind and the kept text must not match a second time.
    const std::string masked = once.str();
    ASSERT_EQ(redact_secrets(masked).view(), masked) << "masking twice changed: " << message;
    // With nothing planted, the filler alone must pass untouched.
    if (secrets.empty()) {
      ASSERT_FALSE(once.changed()) << message;
      // The view points into message itself, so an unchanged result refers to the input instead of
      // copying it.
      ASSERT_EQ(once.view().data(), message.data()) << "copied although unchanged";
    }
  }
}

}  // namespace
}  // namespace kronvik
