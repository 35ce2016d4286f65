// The Polish error texts and the log descriptions of answers and transport failures.
#include <gtest/gtest.h>

#include "server/api.hpp"
#include "server/oauth.hpp"
#include "server/pkce.hpp"

namespace kronvik {
namespace {

// Each case gives a status and body and expects a code and message. The code comes from a string
// "code", else a string "error", else HTTP_<status>. The message is a fixed text for a known code,
// else the "error" string, else the "message" string, else a general or status text. Empty strings
// still count as present.
TEST(ApiErrorMapping, CodeAndMessageByTheBodysMembers) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  const std::string default_text = "Operacja nie powiodła się. Spróbuj ponownie.";
  // Worked: with code C, error E and message M, the code is C and the message E. With a numeric
  // code and an array error, both are ignored, giving HTTP_403 and M. The error value
  // missing_tenant is itself looked up as a known code.
  const Case cases[] = {
      {403, R"({"code":"ACCESS_DENIED","message":"x"})", "ACCESS_DENIED",
       "Nie masz uprawnień do rejestracji czasu pracy."},
      {409, R"({"code":"MODULE_DISABLED"})", "MODULE_DISABLED",
       "Moduł czasu pracy jest wyłączony w Twojej firmie."},
      {409, R"({"code":"CHECKIN_FAILED","error":"e"})", "CHECKIN_FAILED",
       "Nie udało się rozpocząć pracy. Spróbuj ponownie."},
      {500, R"({"code":"CHECKIN_EXCEPTION"})", "CHECKIN_EXCEPTION", default_text},
      {400, R"({"error":"missing_tenant"})", "missing_tenant",
       "Brak identyfikatora firmy – zaloguj się ponownie."},
      {404, R"({"code":"invalid_tenant"})", "invalid_tenant", "Nie znaleziono firmy – zaloguj się ponownie."},
      {403, R"({"code":"SOMETHING","message":"Serwer mówi"})", "SOMETHING", "Serwer mówi"},
      {403, R"({"error":"only error"})", "only error", "only error"},
      {403, R"({"code":"C","error":"E","message":"M"})", "C", "E"},
      {403, R"({"code":"","message":""})", "", ""},
      {403, R"({"code":5,"error":["x"],"message":"M"})", "HTTP_403", "M"},
      {403, "{}", "HTTP_403", default_text},
      {403, R"(["code"])", "HTTP_403", default_text},
      {403, R"("ACCESS_DENIED")", "HTTP_403", default_text},
      {500, "<html>boom</html>", "HTTP_500",
       "Serwer Kronvik ma chwilowe problemy (błąd 500). Spróbuj ponownie za chwilę."},
      {503, "", "HTTP_503",
       "Serwer Kronvik ma chwilowe problemy (błąd 503). Spróbuj ponownie za chwilę."},
      {404, "", "HTTP_404",
       "Serwer Kronvik odrzucił żądanie (błąd 404). Jeśli problem się powtarza, skontaktuj się z "
       "administratorem."},
      {499, "oops", "HTTP_499",
       "Serwer Kronvik odrzucił żądanie (błąd 499). Jeśli problem się powtarza, skontaktuj się z "
       "administratorem."},
      {403, R"({"code":"access_denied"})", "access_denied", default_text},  // case-sensitive
  };
  // Every mapped error, whatever its source, must carry the Api kind.
  for (const auto& c : cases) {
    const AppError error = map_api_error(c.status, c.body);
    EXPECT_EQ(error.kind, ErrorKind::Api) << c.body;
    EXPECT_EQ(error.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(error.message, c.message) << c.status << " " << c.body;
  }
}

// Codes must match exactly. Several codes share one text. A different case, an empty code or an
// unknown code all fall to the general text.
TEST(OAuthErrorMessage, KnownCodesAreCaseSensitive) {
  const std::string general =
      "Spróbuj ponownie. Jeśli problem się powtarza, skontaktuj się z administratorem.";
  const std::string disabled =
      "Aplikacja Kronvik dla Windows nie jest włączona w Twojej firmie. Skontaktuj się z "
      "administratorem.";
  const std::pair<std::string, std::string> cases[] = {
      {"access_denied", "Odmówiono dostępu na ekranie zgody."},
      {"invalid_grant", "Kod logowania wygasł albo został już użyty. Spróbuj ponownie."},
      {"invalid_client", disabled},
      {"unauthorized_client", disabled},
      {"unsupported_grant_type", disabled},
      {"invalid_scope", disabled},
      {"missing_tenant", "Nie rozpoznano firmy. Wyloguj się z Kronvik w przeglądarce i spróbuj ponownie."},
      {"invalid_tenant", "Nie rozpoznano firmy. Wyloguj się z Kronvik w przeglądarce i spróbuj ponownie."},
      {"server_error", "Serwer Kronvik ma chwilowe problemy. Spróbuj ponownie za chwilę."},
      {"temporarily_unavailable", "Serwer Kronvik ma chwilowe problemy. Spróbuj ponownie za chwilę."},
      {"Invalid_Grant", general},
      {"", general},
      {"whatever", general},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(oauth_error_message(code), text) << code;
}

// A missing Content-Type header gives "-". A present one is returned as is, tab included.
TEST(ResponseDescriptions, ContentTypeSizeAndACutBody) {
  http::Response response;
  EXPECT_EQ(response_content_type(response), "-");
  response.headers = {{"Content-Type", "text/html;\tcharset=utf-8"}};
  EXPECT_EQ(response_content_type(response), "text/html;\tcharset=utf-8");
  response.headers = {{"content-type", "text/plain; name=\"zółw\""}};
  EXPECT_EQ(response_content_type(response), "-");

  // The size is in bytes of the body as given: the JSON here is 7 bytes.
  EXPECT_EQ(describe_response("application/json", R"({"a":1})"),
            R"(content-type=application/json rozmiar=7 treść={"a":1})");
  EXPECT_EQ(describe_response("-", ""), "content-type=- rozmiar=0 treść=");

  // 2000 characters, not bytes: 2001 two-byte letters leave one out.
  std::string polish;
  for (int i = 0; i < 2001; ++i) polish += "ż";
  const std::string described = describe_response("text/plain", polish);
  EXPECT_TRUE(described.starts_with("content-type=text/plain rozmiar=4002 treść=ż"));
  EXPECT_TRUE(described.ends_with("ż (ucięto 1 znaków)")) << described.substr(described.size() - 40);
  EXPECT_EQ(described.size(), std::string("content-type=text/plain rozmiar=4002 treść=").size() +
                                  4000 + std::string(" (ucięto 1 znaków)").size());
  EXPECT_EQ(describe_response("x", std::string(2000, 'a')).find("ucięto"), std::string::npos);
}

// The kind comes first, then the message, then each cause joined with " <- ". An empty chain adds
// no arrows.
TEST(ResponseDescriptions, TransportFailureWithItsCauseChain) {
  http::TransportError error{http::ErrorKind::Connect, "Couldn't connect to server",
                             {"Failed to connect to 127.0.0.1 port 1", "Connection refused"}};
  EXPECT_EQ(describe_request_error(error),
            "kind=connect Couldn't connect to server <- Failed to connect to 127.0.0.1 port 1 <- "
            "Connection refused");
  EXPECT_EQ(describe_request_error({http::ErrorKind::Timeout, "Timeout was reached", {}}),
            "kind=timeout Timeout was reached");
}

// Bytes that are not valid UTF-8 become the replacement character. An encoded surrogate is
// rejected byte by byte, so its three bytes give three replacements.
TEST(ResponseDescriptions, BodiesAreMadeValidText) {
  EXPECT_EQ(body_text("ok ż"), "ok ż");
  EXPECT_EQ(body_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(body_text("\xC5"), "\xEF\xBF\xBD");              // cut sequence
  EXPECT_EQ(body_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// The host is lowercased and the port kept. The doubled trailing slash collapses before
// ext-oauth/authorize. The pairs come in a fixed order with a fixed client_id. The redirect URI is
// percent-encoded and the space in the scopes becomes '+'. The logged form decodes these and masks
// the state and the challenge with ***.
TEST(AuthorizeUrl, CarriesThePairsInOrderAndIsLoggedMasked) {
  OAuthConfig config;
  config.base_url = "https://Kronvik.Example.com:8443/portal//";
  config.scopes = "chrome-ext extra";
  const std::string url =
      authorize_url(config, "http://127.0.0.1:5000/callback", "STATE_value", "CHALLENGE-x");
  EXPECT_EQ(url,
            "https://kronvik.example.com:8443/portal/ext-oauth/authorize?response_type=code&"
            "client_id=windows-app&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&"
            "scope=chrome-ext+extra&state=STATE_value&code_challenge=CHALLENGE-x&"
            "code_challenge_method=S256");
  EXPECT_EQ(loggable_url(url),
            "https://kronvik.example.com:8443/portal/ext-oauth/authorize?response_type=code&"
            "client_id=windows-app&redirect_uri=http://127.0.0.1:5000/callback&"
            "scope=chrome-ext extra&state=***&code_challenge=***&code_challenge_method=S256");
}

TEST(Pkce, VerifierStateAndChallengeHaveTheirForms) {
  // Independent reference: SHA-256 of the ASCII verifier, base64url without padding.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mJ92K9xTLqrtWsQ47iMzOWYndP-1gM"),
            "k-TJbkegcE1VbBiyobvsUEMRuBYqSOUdzxA9RDaykVw");
  // Inputs of one to four bytes cover each remainder modulo 3. Output lengths of 2, 3, 4 and 6
  // show that no padding is added.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x3e};
  EXPECT_EQ(base64url_encode_nopad(std::span(bytes, 1)), "-w");
  EXPECT_EQ(base64url_encode_nopad(std::span(bytes, 2)), "-_8");
  EXPECT_EQ(base64url_encode_nopad(std::span(bytes, 3)), "-_8A");
  EXPECT_EQ(base64url_encode_nopad(std::span(bytes, 4)), "-_8APg");

  const auto alphabet_only = [](const std::string& s) {
    return s.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
  };
  // Worked: 32 bytes give 32·4/3 ≈ 42.7, so 43 characters without padding; 16 bytes give 22. A
  // SHA-256 challenge is 32 bytes, hence also 43.
  const std::string verifier = random_token(32);
  const std::string state = random_token(16);
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(state.size(), 22u);
  EXPECT_TRUE(alphabet_only(verifier) && alphabet_only(state));
  // Two calls giving the same 43 characters would mean the tokens are not random.
  EXPECT_NE(random_token(32), verifier);
  EXPECT_EQ(code_challenge_s256(verifier).size(), 43u);
}

}  // namespace
}  // namespace kronvik
