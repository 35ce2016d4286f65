// The attendance API: one state machine per employee (clocked_out -> clocked_in <-> on_break ->
// clocked_out) and the refusals the client tells apart.
#include <ctime>

#include "internal.hpp"

namespace kronvik::dev {
namespace {

// Refusal code for an employee whose multiple_clock_in is off and who already finished a check-in
// on the same local day; block_of copies it into an owned string.
constexpr std::string_view MULTIPLE_CLOCK_IN_DISABLED = "MULTIPLE_CLOCK_IN_DISABLED";

// Compares calendar days in the process's local time zone by year and day of year. Two instants
// one second apart across local midnight count as different days.
bool same_local_day(Clock::time_point a, Clock::time_point b) {
  const std::time_t ta = Clock::to_time_t(a);
  const std::time_t tb = Clock::to_time_t(b);
  std::tm la{};
  std::tm lb{};
  localtime_r(&ta, &la);
  localtime_r(&tb, &lb);
  return la.tm_year == lb.tm_year && la.tm_yday == lb.tm_yday;
}

// Signed whole seconds from `from` to `to`, truncated toward zero. The result is negative when
// `to` is earlier, so callers clamp it at zero.
std::int64_t seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

std::vector<EmployeeConfig> seeded_employees() {
  std::vector<EmployeeConfig> list;
  // Returns a pointer to the element just pushed so one call can change one flag. Each pointer is
  // used before the next push_back, which may reallocate the vector.
  auto add = [&](std::string tenant, std::int64_t id, std::string first, std::string last) {
    EmployeeConfig e;
    e.tenant_id = std::move(tenant);
    e.id = id;
    e.firstname = std::move(first);
    e.lastname = std::move(last);
    list.push_back(std::move(e));
    return &list.back();
  };
  add("firma-demo", 101, "Zofia", "Wójcik");
  // Each seeded employee after the first exercises one refusal: 102 refuses auto_start, 103
  // refuses a second clock-in on the same day, 202 gets ACCESS_DENIED, and 203 is blocked whenever
  // it is clocked out.
  add("firma-demo", 102, "Łukasz", "Żółkiewski")->auto_clockin_enabled = false;
  add("firma-demo", 103, "Agnieszka", "Dąbrowska-Kęsik")->multiple_clock_in = false;
  add("piekarnia-zielona", 201, "Grzegorz", "Brzęczyszczykiewicz");
  add("piekarnia-zielona", 202, "Małgorzata", "Ślusarczyk")->access = false;
  add("piekarnia-zielona", 203, "Jędrzej", "Ćwikła")->blocked =
      ClockInBlock{"OUTSIDE_SCHEDULE", "Rejestracja czasu pracy jest możliwa od 6:00 do 22:00."};
  return list;
}

std::string_view to_string(ClockStatus status) {
  switch (status) {
    case ClockStatus::clocked_out:
      return "clocked_out";
    case ClockStatus::clocked_in:
      return "clocked_in";
    case ClockStatus::on_break:
      return "on_break";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "clocked_out";
}

Attendance::Attendance(const ServerClock& clock, std::vector<EmployeeConfig> employees,
                       std::vector<std::string> tenants_without_attendance)
    : clock_(clock) {
  // Every tenant that has an employee starts enabled. When two configs share a tenant and id,
  // emplace keeps the first employee.
  for (auto& config : employees) {
    module_enabled_.emplace(config.tenant_id, true);
    EmployeeKey key{config.tenant_id, config.id};
    employees_.emplace(std::move(key), Employee{std::move(config), ClockStatus::clocked_out, {}});
  }
  // Runs after the loop so these tenants end disabled even if they have employees. A tenant listed
  // only here still counts for tenant_exists.
  for (const auto& tenant : tenants_without_attendance) module_enabled_[tenant] = false;
}

bool Attendance::tenant_exists(std::string_view tenant) const {
  std::lock_guard lock(mutex_);
  return module_enabled_.contains(tenant);
}

std::optional<EmployeeConfig> Attendance::config(const EmployeeKey& key) const {
  std::lock_guard lock(mutex_);
  const auto it = employees_.find(key);
  if (it == employees_.end()) return std::nullopt;
  return it->second.config;
}

std::vector<EmployeeConfig> Attendance::configs() const {
  std::lock_guard lock(mutex_);
  std::vector<EmployeeConfig> list;
  for (const auto& [key, employee] : employees_) list.push_back(employee.config);
  return list;
}

// Callers already hold mutex_. A block applies only while clocked out, and config.blocked wins
// over the same-day rule. Example: multiple_clock_in is false, the last check-in ended at 08:00
// today and it is now 14:00, so the result is MULTIPLE_CLOCK_IN_DISABLED. After local midnight the
// block lifts.
std::optional<ClockInBlock> Attendance::block_of(const Employee& employee) const {
  if (employee.status != ClockStatus::clocked_out) return std::nullopt;
  if (employee.config.blocked) return employee.config.blocked;
  const auto& checkin = employee.checkin;
  if (!employee.config.multiple_clock_in && checkin && checkin->end &&
      same_local_day(*checkin->end, clock_.now())) {
    return ClockInBlock{std::string(MULTIPLE_CLOCK_IN_DISABLED),
                        "Praca została już dziś zarejestrowana. Ponowny clock-in jest wyłączony."};
  }
  return std::nullopt;
}

Json Attendance::state_json(const Employee& employee) const {
  Json state;
  state["status"] = to_string(employee.status);
  if (employee.checkin) {
    const CheckInRecord& c = *employee.checkin;
    // Worked time runs to the end of a stopped check-in, or to the start of a running break so it
    // stands still during the break, or else to now. Example: start 08:00, break from 12:00,
    // pause_seconds 600, so seconds is 14400 − 600 = 13800.
    const auto until = c.end ? *c.end : c.pause_started_at ? *c.pause_started_at : clock_.now();
    Json checkin;
    checkin["id"] = c.id;
    checkin["start_date"] = iso8601(c.start);
    checkin["end_date"] = c.end ? Json(iso8601(*c.end)) : Json();
    // Clamped at zero so a clock moved back before the start never gives a negative count.
    checkin["seconds"] =
        std::max<std::int64_t>(0, seconds_between(c.start, until) - c.pause_seconds);
    checkin["pause_seconds"] = c.pause_seconds;
    checkin["pause_started_at"] = c.pause_started_at ? Json(iso8601(*c.pause_started_at)) : Json();
    state["checkin"] = std::move(checkin);
  } else {
    state["checkin"] = nullptr;
  }
  state["auto_clockin_enabled"] = employee.config.auto_clockin_enabled;
  // Reported only while clocked out, so the client can tell in advance why start would be refused.
  if (const auto block = block_of(employee)) {
    state["clock_in_blocked"] = Json{{"code", block->code}, {"message", block->message}};
  } else {
    state["clock_in_blocked"] = nullptr;
  }
  return state;
}

// Holds the lock for the whole call, including block_of and state_json. The checks run in order:
// unknown or no-access employee, then a disabled module, then the endpoint's rules. Each success
// returns the full state as a clock_state record, so a fault can still reshape its body.
Reply Attendance::handle(Endpoint endpoint, const EmployeeKey& key, const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  const auto it = employees_.find(key);
  if (it == employees_.end() || !it->second.config.access) {
    return Reply::api_error(403, "ACCESS_DENIED", "Brak uprawnień do rejestracji czasu pracy.");
  }
  if (!module_enabled_[key.tenant_id]) {
    return Reply::api_error(403, "MODULE_DISABLED", "Moduł czasu pracy jest wyłączony w firmie.");
  }
  Employee& e = it->second;
  const auto now = clock_.now();
  // Adds the open break to pause_seconds using this call's `now`, so a stop during a break counts
  // the break up to the stop instant.
  auto close_pause = [&] {
    if (e.checkin && e.checkin->pause_started_at) {
      e.checkin->pause_seconds +=
          std::max<std::int64_t>(0, seconds_between(*e.checkin->pause_started_at, now));
      e.checkin->pause_started_at.reset();
    }
  };
  auto not_clocked_in = [] {
    return Reply::api_error(409, "NOT_CLOCKED_IN", "Praca nie została rozpoczęta.");
  };

  switch (endpoint) {
    case Endpoint::status:
      break;
    case Endpoint::start: {
      // The trigger must appear exactly once and be one of two values. A missing or repeated
      // trigger gives INVALID_TRIGGER before any state is checked.
      const auto trigger = find_pair(request.form, "trigger");
      if (count_pair(request.form, "trigger") != 1 ||
          (trigger != "manual" && trigger != "auto_start")) {
        return Reply::api_error(400, "INVALID_TRIGGER",
                                "Nieprawidłowy parametr trigger (dozwolone: manual, auto_start).");
      }
      if (trigger == "auto_start" && !e.config.auto_clockin_enabled) {
        return Reply::api_error(403, "AUTO_CLOCKIN_DISABLED",
                                "Automatyczny clock-in jest wyłączony w profilu pracownika.");
      }
      // Checked after the trigger and auto_start rules, so a bad trigger is refused even while
      // clocked in.
      if (e.status != ClockStatus::clocked_out) {
        return Reply::api_error(409, "ALREADY_CLOCKED_IN", "Praca jest już rozpoczęta.");
      }
      if (const auto block = block_of(e)) return Reply::api_error(409, block->code, block->message);
      // Each start replaces the previous record with a fresh one, taking ids upward from 5001 and
      // shared by all employees.
      e.checkin = CheckInRecord{next_checkin_id_++, now, std::nullopt, 0, std::nullopt};
      e.status = ClockStatus::clocked_in;
      break;
    }
    case Endpoint::stop:
      // Stop is accepted both while clocked in and while on a break.
      if (e.status == ClockStatus::clocked_out) return not_clocked_in();
      close_pause();
      e.checkin->end = now;
      e.status = ClockStatus::clocked_out;
      break;
    case Endpoint::break_start:
      if (e.status == ClockStatus::clocked_out) return not_clocked_in();
      if (e.status == ClockStatus::on_break) {
        return Reply::api_error(409, "ALREADY_ON_BREAK", "Przerwa już trwa.");
      }
      // The check-in exists here, because the only way out of clocked_out is start, and start sets
      // it.
      e.checkin->pause_started_at = now;
      e.status = ClockStatus::on_break;
      break;
    case Endpoint::break_stop:
      if (e.status == ClockStatus::clocked_out) return not_clocked_in();
      if (e.status == ClockStatus::clocked_in) {
        return Reply::api_error(409, "NOT_ON_BREAK", "Przerwa nie trwa.");
      }
      close_pause();
      e.status = ClockStatus::clocked_in;
      break;
    // Endpoints that are not attendance calls get 404 and leave the state unchanged.
    default:
      return Reply::api_error(404, "NOT_FOUND", "Nie znaleziono.");
  }
  return Reply::record_of(RecordKind::clock_state, state_json(e));
}

// The snapshot carries the same JSON text that a status call would return at this instant.
EmployeeSnapshot Attendance::snapshot_of(const Employee& employee) const {
  return EmployeeSnapshot{employee.config, employee.status, employee.checkin,
                          dump(state_json(employee))};
}

std::optional<EmployeeSnapshot> Attendance::snapshot(const EmployeeKey& key) const {
  std::lock_guard lock(mutex_);
  const auto it = employees_.find(key);
  if (it == employees_.end()) return std::nullopt;
  return snapshot_of(it->second);
}

std::vector<EmployeeSnapshot> Attendance::snapshots() const {
  std::lock_guard lock(mutex_);
  std::vector<EmployeeSnapshot> list;
  for (const auto& [key, employee] : employees_) list.push_back(snapshot_of(employee));
  return list;
}

// The callback edits a copy. The tenant and id are then restored from the key so the employee
// cannot move, and status and check-in stay untouched.
bool Attendance::update(const EmployeeKey& key,
                        const std::function<void(EmployeeConfig&)>& change) {
  std::lock_guard lock(mutex_);
  const auto it = employees_.find(key);
  if (it == employees_.end()) return false;
  EmployeeConfig config = it->second.config;
  change(config);
  config.tenant_id = key.tenant_id;
  config.id = key.employee_id;
  it->second.config = std::move(config);
  return true;
}

void Attendance::set_module_enabled(const std::string& tenant, bool enabled) {
  std::lock_guard lock(mutex_);
  // Also registers a tenant not seen before.
  module_enabled_[tenant] = enabled;
}

}  // namespace kronvik::dev
