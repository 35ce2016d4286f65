// What the server saw, with secrets masked, so that tests can assert on what the client sent; and
// every secret the server issued, so that tests can search the client's log for leaks.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal.hpp"

namespace kronvik::dev {
namespace {

// Records each HTTP request the dev server receives as a JournalEntry with credentials replaced by
// labels, and keeps a registry of every secret the server issued or was sent. Secrets::issue and
// receive attach labels such as "access_token#3". Journal::mask looks values up through label_of,
// so the journal stores labels and never the values themselves. record copies request fields and
// stamps a sequence number; entries and clear serve tests. write_leak_record dumps hashes of both
// secret lists to a file, and journal_to_json turns an entry into JSON.
bool secret_key(std::string_view key) {
  static constexpr std::string_view KEYS[] = {"code",          "code_verifier", "refresh_token",
                                              "access_token",  "token",         "id_token",
                                              "client_secret", "password"};
  return std::ranges::find(KEYS, key) != std::end(KEYS);
}

}  // namespace

std::string Secrets::issue(std::string kind, std::string value) {
  std::lock_guard lock(mutex_);
  // Counters are kept per kind, so the first access token is "access_token#1" and the first
  // refresh token is "refresh_token#1".
  const int n = ++counters_[kind];
  std::string label = kind + "#" + std::to_string(n);
  // The index maps a value to its position in list_, which is only ever appended to, so label_of
  // can recover the label from the value alone.
  index_.emplace(value, list_.size());
  list_.push_back({std::move(kind), label, std::move(value)});
  return label;
}

void Secrets::receive(std::string kind, std::string value) {
  std::lock_guard lock(mutex_);
  // A linear scan means a value already received, under any kind, is kept once with its first
  // label.
  for (const auto& r : received_) {
    if (r.value == value) return;
  }
  // The "received " prefix keeps these counters apart from the issued ones, so the first state
  // received is "state#1" whatever the server issued.
  std::string label = kind + "#" + std::to_string(++counters_["received " + kind]);
  received_.push_back({std::move(kind), std::move(label), std::move(value)});
}

std::vector<IssuedSecret> Secrets::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<std::string> Secrets::label_of(std::string_view value) const {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(value);
  if (it == index_.end()) return std::nullopt;
  return list_[it->second].label;
}

std::vector<IssuedSecret> Secrets::all() const {
  std::lock_guard lock(mutex_);
  return list_;
}

// "***" alone for a value the server never issued; "***:kind#n" names an issued one, so that a
// test can tell which token the client presented without the journal holding it.
std::string Journal::mask(std::string_view value) const {
  const auto label = secrets_.label_of(value);
  return label ? "***:" + *label : "***";
}

void Journal::record(const HttpRequest& request, std::optional<Endpoint> endpoint, int status) {
  JournalEntry entry;
  entry.received = Clock::now();
  entry.method = request.method;
  entry.path = request.path;
  for (const auto& [key, value] : request.query) {
    // Only the keys listed in secret_key are masked, and they must match exactly, so "Code" or
    // "state" pass through unchanged.
    entry.query.emplace_back(key, secret_key(key) ? mask(value) : value);
  }
  for (const auto& [key, value] : request.form) {
    entry.form.emplace_back(key, secret_key(key) ? mask(value) : value);
  }
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")) {
      // The scheme is kept and only the credential is masked, so "Bearer abc" becomes "Bearer
      // ***:access_token#1" when abc was issued under that label. A value with no blank is masked
      // whole.
      const auto blank = value.find(' ');
      const std::string scheme = blank == std::string::npos ? "" : value.substr(0, blank);
      const std::string credential = blank == std::string::npos ? value : value.substr(blank + 1);
      entry.headers.emplace_back(name, (scheme.empty() ? "" : scheme + " ") + mask(credential));
    } else if (iequals(name, "Cookie") || iequals(name, "Set-Cookie")) {
      // Cookies are not looked up among issued secrets; they always become "***".
      entry.headers.emplace_back(name, "***");
    } else {
      entry.headers.emplace_back(name, value);
    }
  }
  entry.content_length = request.content_length;
  entry.body_size = request.body.size();
  entry.status = status;
  entry.client_port = request.remote_port;
  entry.endpoint = endpoint;
  // mask takes the Secrets lock, so all masking is done above, before this lock is taken; only
  // numbering and appending need it.
  std::lock_guard lock(mutex_);
  // clear does not reset next_seq_, so entries recorded after a clear still number on from earlier
  // ones.
  entry.seq = next_seq_++;
  entries_.push_back(std::move(entry));
}

std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void write_leak_record(const Secrets& secrets, std::uint16_t port) {
  const char* folder = std::getenv("KRONVIK_LEAK_DIR");
  // An unset or empty variable turns the record off.
  if (folder == nullptr || *folder == '\0') return;
  // SHA-256 of the whole value and of its first and last 16 characters: enough to find them in
  // a log, not enough to get them back.
  Json list = Json::array();
  auto add = [&](const IssuedSecret& s) {
    // For a value shorter than 16 characters, both first and last hash the whole value.
    const std::size_t piece = std::min<std::size_t>(16, s.value.size());
    list.push_back(Json{{"kind", s.kind},
                        {"label", s.label},
                        {"length", s.value.size()},
                        {"whole", sha256_base64url(s.value)},
                        {"first", sha256_base64url(s.value.substr(0, piece))},
                        {"last", sha256_base64url(s.value.substr(s.value.size() - piece))}});
  };
  for (const auto& s : secrets.all()) add(s);
  for (const auto& s : secrets.received()) add(s);
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::path(folder) / "secrets";
  // A failure is left in error and not checked; the file write below then simply produces nothing.
  std::filesystem::create_directories(dir, error);
  // The pid, port and a random suffix keep file names apart when several servers write into the
  // same folder.
  const std::string name = "dev-server-" + std::to_string(::getpid()) + "-" + std::to_string(port) +
                           "-" + random_token(6) + ".json";
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << dump(Json{{"secrets", std::move(list)}}) << "\n";
}

Json journal_to_json(const JournalEntry& entry) {
  auto pairs = [](const Pairs& list) {
    Json out = Json::array();
    // Each pair becomes a two-element array, so order and repeated keys survive.
    for (const auto& [k, v] : list) out.push_back(Json::array({k, v}));
    return out;
  };
  Json json;
  json["seq"] = entry.seq;
  json["received"] = iso8601(entry.received);
  json["method"] = entry.method;
  json["path"] = entry.path;
  json["query"] = pairs(entry.query);
  json["headers"] = pairs(entry.headers);
  json["form"] = pairs(entry.form);
  // An absent Content-Length becomes null, which keeps it distinct from a length of zero.
  json["content_length"] = entry.content_length ? Json(*entry.content_length) : Json(nullptr);
  json["body_size"] = entry.body_size;
  json["status"] = entry.status;
  json["client_port"] = entry.client_port;
  json["endpoint"] = entry.endpoint ? Json(std::string(to_string(*entry.endpoint))) : Json(nullptr);
  return json;
}

std::optional<std::string> JournalEntry::header(std::string_view name) const {
  // Header names are compared case-insensitively, and the first match wins.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> JournalEntry::query_value(std::string_view name) const {
  return find_pair(query, name);
}

std::optional<std::string> JournalEntry::form_value(std::string_view name) const {
  return find_pair(form, name);
}

}  // namespace kronvik::dev
