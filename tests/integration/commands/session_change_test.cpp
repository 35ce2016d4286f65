// A shift change on a shared computer: one employee signs out and another signs in while an
// action of the first is still on its way. What the first employee started never lands on the
// second: not the automatic clock-in waiting out a pause, not the retry after a 401.
#include "desktop/auto_clock_in.hpp"
#include "harness.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using dev::ClockStatus;
using dev::EmployeeKey;
using dev::Endpoint;

const EmployeeKey ZOFIA{"firma-demo", 101};

std::string name_of(const std::optional<EmployeeKey>& employee) {
  if (!employee) return "nobody";
  return employee->tenant_id + "/" + std::to_string(employee->employee_id);
}

class SessionChange : public CommandsTest {
 protected:
  Answer sign_in_as(const EmployeeKey& employee) {
    dev::AuthorizeOutcome outcome;
    outcome.employee = employee;
    server->set_authorize_outcome(outcome);
    return sign_in();
  }

  SessionOwner current() {
    const Session now = session();
    return SessionOwner{now.employee_key(), now.generation};
  }

  // Some task waits on virtual time with a deadline no later than `within` from now (a sign-in's
  // own time limit lies further ahead).
  bool waits_within(std::chrono::seconds within) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      const auto next = time.next_deadline();
      if (next && *next <= time.now() + within) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

TEST_F(SessionChange, AnAutomaticClockInPlanEndsWhenItsSessionEnds) {
  // Who signs in after Zofia signed out, while her plan waits for the server.
  const std::optional<EmployeeKey> cases[] = {
      EmployeeKey{"piekarnia-zielona", 201},  // another company
      EmployeeKey{"firma-demo", 102},         // the server refuses the automatic clock-in
      std::nullopt,
  };
  for (const auto& next : cases) {
    SCOPED_TRACE(name_of(next));
    ASSERT_TRUE(sign_in_as(ZOFIA));
    {
      std::lock_guard lock(state->auto_clock_in_gate.mutex);
      ASSERT_TRUE(request_auto_clock_in(state->auto_clock_in_gate.gate, true, current()));
    }
    server->set_fault(Endpoint::status, dev::Fault::dropped_mid_body());
    capture.clear();
    auto plan = shell.call("auto_clock_in");
    ASSERT_TRUE(waits_within(std::chrono::seconds(RETRY_DELAYS[0])));

    server->clear_journal();
    ASSERT_EQ(text_of(call("logout")), "null");
    if (next) {
      ASSERT_TRUE(sign_in_as(*next));
    }
    server->clear_faults();  // the server is back
    time.advance(std::chrono::seconds(RETRY_DELAYS[0]));

    ASSERT_EQ(plan.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(plan.get()), "null");
    EXPECT_TRUE(journal(Endpoint::status).empty());
    EXPECT_TRUE(journal(Endpoint::start).empty());
    if (next) {
      EXPECT_EQ(server->employee(*next)->status, ClockStatus::clocked_out);
    }
    EXPECT_TRUE(gate().disabled.empty());
    EXPECT_FALSE(gate().in_progress);
    EXPECT_EQ(count_containing("automatyczny clock-in przerwany"), 1u);
    EXPECT_EQ(count_containing("komenda auto_clock_in"), 0u);
  }
}

TEST_F(SessionChange, TheNextSignInIsClockedInAutomaticallyWhileTheOldPlanStillWaits) {
  // Who signs in after Zofia signed out, while her plan waits for the server.
  const EmployeeKey cases[] = {
      {"piekarnia-zielona", 201},  // another company
      ZOFIA,                       // Zofia again
  };
  ASSERT_EQ(text_of(call("set_autostart", {{"enabled", true}, {"clockIn", true}})),
            R"({"enabled":true,"clock_in":true})");
  for (const EmployeeKey& next : cases) {
    SCOPED_TRACE(name_of(next));
    ASSERT_TRUE(sign_in_as(ZOFIA));
    ASSERT_TRUE(gate().pending);  // the sign-in asked for it
    server->set_fault(Endpoint::status, dev::Fault::dropped_mid_body());
    auto old_plan = shell.call("auto_clock_in");
    ASSERT_TRUE(waits_within(std::chrono::seconds(RETRY_DELAYS[0])));

    ASSERT_EQ(text_of(call("logout")), "null");
    server->clear_faults();
    capture.clear();
    ASSERT_TRUE(sign_in_as(next));
    EXPECT_EQ(count_containing("automatyczny clock-in nie zgłoszony"), 0u);
    EXPECT_EQ(count_containing("automatyczny clock-in po zalogowaniu"), 1u);
    // The page's call after the sign-in runs the new request at once.
    const Answer started = call("auto_clock_in");
    ASSERT_TRUE(started && started->is_object()) << text_of(started);
    EXPECT_EQ(started->value("status", ""), "clocked_in") << text_of(started);
    EXPECT_EQ(server->employee(next)->status, ClockStatus::clocked_in);
    EXPECT_FALSE(gate().in_progress);

    // The old plan ends at its pause without a request or a retry event.
    server->clear_journal();
    shell.clear_events();
    time.advance(std::chrono::seconds(RETRY_DELAYS[0]));
    ASSERT_EQ(old_plan.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(old_plan.get()), "null");
    EXPECT_TRUE(server->journal().empty());
    EXPECT_TRUE(shell.events().empty());
    EXPECT_EQ(count_containing("automatyczny clock-in przerwany"), 1u);
    EXPECT_FALSE(gate().in_progress);
    EXPECT_FALSE(gate().pending);
    ASSERT_EQ(text_of(call("logout")), "null");
  }
}

TEST_F(SessionChange, TheRetryAfterA401IsNotSentForTheNextEmployee) {
  const EmployeeKey cases[] = {
      {"piekarnia-zielona", 201},  // another company
      {"firma-demo", 103},         // the same company
  };
  for (const EmployeeKey& next : cases) {
    SCOPED_TRACE(name_of(next));
    ASSERT_TRUE(sign_in_as(ZOFIA));
    // Zofia's clock-in waits on a slow server while she signs out (which ends her access token)
    // and the next employee signs in.
    server->set_fault(Endpoint::start, dev::Fault::held().once());
    auto clock_in = shell.call("clock_in");
    ASSERT_TRUE(server->wait_for_held(1, 10s));
    ASSERT_EQ(text_of(call("logout")), "null");
    ASSERT_TRUE(sign_in_as(next));
    const Session signed_in = session();
    server->clear_journal();
    capture.clear();
    server->release_held();

    ASSERT_EQ(clock_in.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(
        text_of(clock_in.get()),
        R"(rejected: {"code":null,"kind":"session_expired","message":"Sesja wygasła – zaloguj się ponownie."})");
    // Zofia's request was refused, and nothing went out after it.
    const auto starts = journal(Endpoint::start);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].status, 401);
    EXPECT_TRUE(journal(Endpoint::token).empty());
    EXPECT_EQ(server->employee(next)->status, ClockStatus::clocked_out);
    EXPECT_EQ(server->employee(ZOFIA)->status, ClockStatus::clocked_out);
    // The next employee's session is left as it was.
    const Session after = session();
    EXPECT_EQ(after.generation, signed_in.generation);
    EXPECT_EQ(after.access_token, signed_in.access_token);
    EXPECT_EQ(after.employee_key(), name_of(next));
    EXPECT_TRUE(fs::exists(session_file()));
    EXPECT_EQ(count_containing("ponowienie nie wysłane"), 1u);
  }
}

}  // namespace
}  // namespace kronvik::testing
