#pragma once
// The one shared application state, built once by the setup step and kept by the shell's
// state store until the process ends. Only its mutex-guarded fields and the SessionManager
// behind it ever change.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "http/client.hpp"
#include "runtime/one_shot.hpp"
#include "server/session.hpp"

namespace kronvik {

// Memory-only bookkeeping of the automatic clock-in; guarded by GuardedGate::mutex.
struct AutoClockInGate {
  std::vector<std::string> disabled;  // employee keys refused with AUTO_CLOCKIN_DISABLED
  bool pending = false;               // an accepted request waits for auto_clock_in
  // An attempt runs, for this sign-in (a Session generation). Only that sign-in's requests
  // are held back by it: once it has ended, the attempt sends nothing more, and the next
  // employee's request must not wait for its pause to run out.
  std::optional<std::uint64_t> in_progress;
};

struct GuardedGate {
  std::mutex mutex;
  AutoClockInGate gate;
};

// The cancel sender of the running sign-in, tagged with the sign-in it belongs to, so that a
// sign-in that ends clears only its own entry, never a newer sign-in's.
struct LoginCancelSlot {
  std::mutex mutex;
  std::uint64_t next_login = 1;
  std::uint64_t login = 0;  // which sign-in owns `sender`; 0 = none
  std::optional<rt::OneShotSender<>> sender;
};

struct AppState {
  AppState(OAuthConfig config, std::shared_ptr<http::Client> client,
           std::shared_ptr<SessionManager> sessions, AutoClockInGate gate)
      : config(std::move(config)),
        client(std::move(client)),
        api_sessions(sessions),
        sessions(std::move(sessions)) {
    auto_clock_in_gate.gate = std::move(gate);
  }

  const OAuthConfig config;
  const std::shared_ptr<http::Client> client;
  // Two handles to the one SessionManager: the first serves only the attendance call.
  const std::shared_ptr<SessionManager> api_sessions;
  const std::shared_ptr<SessionManager> sessions;
  LoginCancelSlot login_cancel;
  GuardedGate auto_clock_in_gate;
};

}  // namespace kronvik
