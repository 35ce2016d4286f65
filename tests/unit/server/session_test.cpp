// Storing a token answer in the session, the signed-in rule and the employee key.
#include <gtest/gtest.h>

#include <filesystem>

#include "log/log_capture.hpp"
#include "server/session.hpp"
#include "server/store.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "runtime/runtime.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary folder, runtime, key file and session manager, and the folder
// is removed again when the fixture is destroyed.
class TokenAnswers : public ::testing::Test {
 protected:
  // dir must stay declared before protection and manager. Members are initialised in declaration
  // order, and both of their initialisers read dir.
  fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "kronvik-tokens-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  ~TokenAnswers() override { fs::remove_all(dir); }

  // The tests compare expires_at with time.now() after the call. That comparison only holds if
  // this clock stays put between the two reads.
  rt::ManualTime time;
  // The runtime keeps a pointer to time, so time has to be constructed before the runtime and
  // outlive it.
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .time = &time}};
  std::unique_ptr<platform::DataProtection> protection = platform::make_linux_data_protection(
      {.use_secret_service = false, .key_file = dir / "key"});
  // The session file goes to dir/session.bin. The tests read that path back to see what was
  // written.
  SessionManager manager{OAuthConfig{}, nullptr, runtime, *protection, dir / "session.bin", Session{}};

  // Applies the answer to the session and returns whether session.bin was written.
  bool apply(Session& session, const TokenResponse& token) {
    // Runs the task on the runtime until it finishes and hands back its bool. The bool is true
    // exactly when the file was written.
    return runtime.block_until_done(apply_token_response(manager, session, token));
  }
};

// Each case starts from the same signed-in session (refresh token r0, a name, employee 42, expiry
// in 10 h). It then checks which fields the answer replaces, which it keeps, the single
// session-target log line, and the refresh token that reaches the file.
TEST_F(TokenAnswers, ReplaceWhatTheAnswerCarriesAndLogTheChange) {
  struct Case {
    std::string name;
    TokenResponse token;
    std::optional<std::string> refresh_after;
    std::string line;
  };
  // TokenResponse fields are positional, in this order: access token, lifetime in seconds, refresh
  // token, employee id, first name, last name. Worked: the first case has no refresh token, so r0
  // stays and the log says it is unchanged. The third brings r1, which replaces r0. A lifetime of
  // 0 still sets expires_at, to exactly now.
  const Case cases[] = {
      {"no refresh token", {"a1", 3600, {}, {}, {}, {}}, "r0",
       "tokeny zapisane: wygasa_za=Some(3600)s refresh=bez zmian"},
      {"the same one", {"a2", {}, "r0", {}, {}, {}}, "r0",
       "tokeny zapisane: wygasa_za=Nones refresh=bez zmian"},
      {"a new one", {"a3", 0, "r1", {}, {}, {}}, "r1",
       "tokeny zapisane: wygasa_za=Some(0)s refresh=nowy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.tenant_id = "acme";
    session.refresh_token = "r0";
    session.firstname = "Anna";
    session.employee_id = 42;
    session.expires_at = time.now() + 10h;
    // A fresh capture per case, so only this case's records are counted.
    log::Capture capture;
    EXPECT_TRUE(apply(session, c.token));
    EXPECT_EQ(session.access_token, c.token.access_token);
    EXPECT_EQ(session.refresh_token, c.refresh_after);
    EXPECT_EQ(session.firstname, "Anna");  // absent in the answer: kept
    EXPECT_EQ(session.employee_id, 42);
    if (c.token.expires_in) {
      EXPECT_EQ(session.expires_at, time.now() + std::chrono::seconds(*c.token.expires_in));
    } else {
      EXPECT_FALSE(session.expires_at);  // an earlier expiry is dropped
    }
    std::vector<std::string> session_lines;
    // Only records with the session target are compared, so log lines from other parts do not
    // disturb the expected single line.
    for (const auto& r : capture.records())
      if (r.target == SESSION_TARGET) session_lines.push_back(r.message);
    EXPECT_EQ(session_lines, std::vector<std::string>{c.line});
    // Reading the file back shows the write used the session as it stands after the answer.
    EXPECT_EQ(read_session_file(manager.session_path, *protection)->refresh_token, c.refresh_after);
  }
}

// A lifetime of the largest uint64 would overflow when added to now. The expected outcome is no
// expiry at all. A negative employee id passes through unchanged.
TEST_F(TokenAnswers, NamesAndIdAreTakenWhenPresentAndHugeLifetimesNeverExpire) {
  Session session;
  session.tenant_id = "acme";
  EXPECT_TRUE(apply(session, {"a", std::numeric_limits<std::uint64_t>::max(), "r", -7, "Ewa", "Nowak"}));
  EXPECT_FALSE(session.expires_at);
  EXPECT_EQ(session.employee_id, -7);
  EXPECT_EQ(session.lastname, "Nowak");
  auto stored = read_session_file(manager.session_path, *protection);
  ASSERT_TRUE(stored);
  // The stored form holds only tenant, refresh token, names and employee id. Neither the access
  // token nor the expiry is persisted.
  EXPECT_EQ(*stored, (StoredSession{"acme", "r", "Ewa", "Nowak", -7}));
}

// First a file with r-old is written. Answers applied to sessions without a refresh token or
// without a tenant must then return false and leave that file as it was.
TEST_F(TokenAnswers, WithoutRefreshTokenOrTenantNothingIsWritten) {
  Session earlier;
  earlier.tenant_id = "acme";
  ASSERT_TRUE(apply(earlier, {"a", {}, "r-old", {}, {}, {}}));

  Session no_refresh;
  no_refresh.tenant_id = "acme";
  EXPECT_FALSE(apply(no_refresh, {"b", {}, {}, {}, {}, {}}));
  Session no_tenant;
  EXPECT_FALSE(apply(no_tenant, {"c", {}, "r-new", {}, {}, {}}));
  EXPECT_EQ(read_session_file(manager.session_path, *protection)->refresh_token, "r-old");

  // A completed sign-in, though, removes the file its answer does not replace.
  Session fresh;
  fresh.refresh_token = "r-old";
  const TokenResponse answer{"d", 60, {}, {}, {}, {}};
  // begin_session sets the tenant and takes the refresh token from the answer. Here the answer has
  // none, so the old one is cleared and the file is deleted.
  runtime.block_until_done(begin_session(manager, fresh, "beta", answer));
  EXPECT_EQ(fresh.tenant_id, "beta");
  EXPECT_FALSE(fresh.refresh_token);
  EXPECT_FALSE(fs::exists(manager.session_path));
}

// The employee key is tenant/employee, with "-" when there is no employee id. It exists only with
// a tenant and at least one of the two tokens. signed_in and logged_in must both follow the key's
// presence.
TEST(SessionRules, SignedInEmployeeKeyAndSummary) {
  struct Case {
    std::optional<std::string> tenant, access, refresh;
    std::optional<std::int64_t> employee;
    std::optional<std::string> key;
  };
  // Worked: acme with only a refresh token and no id gives acme/-. acme with id 42 but no token
  // gives no key.
  const Case cases[] = {
      {"acme", "a", {}, 42, "acme/42"},
      {"acme", {}, "r", {}, "acme/-"},
      {"acme", {}, "r", -7, "acme/-7"},
      {"", "", {}, 42, "/42"},  // presence counts, not content
      {"acme", {}, {}, 42, std::nullopt},
      {{}, "a", "r", 42, std::nullopt},
  };
  for (const auto& c : cases) {
    Session s;
    s.tenant_id = c.tenant;
    s.access_token = c.access;
    s.refresh_token = c.refresh;
    s.employee_id = c.employee;
    EXPECT_EQ(s.employee_key(), c.key);
    EXPECT_EQ(s.signed_in(), c.key.has_value());
    EXPECT_EQ(session_info_from(s).logged_in, c.key.has_value());
  }

  Session s;
  s.tenant_id = "acme";
  s.access_token = "a";
  s.firstname = "Anna";
  // The generation is taken before reset, to show that reset raises it.
  const auto generation = s.generation;
  EXPECT_EQ(serialize_session_info(session_info_from(s)),
            R"({"logged_in":true,"firstname":"Anna","lastname":null})");
  // After reset the names and tokens are gone, so the summary turns to logged out with null names.
  s.reset();
  EXPECT_EQ(serialize_session_info(session_info_from(s)),
            R"({"logged_in":false,"firstname":null,"lastname":null})");
  EXPECT_GT(s.generation, generation);
}

}  // namespace
}  // namespace kronvik
