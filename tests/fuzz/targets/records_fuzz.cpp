// The clock status answer of the attendance server (ClockInState with CheckIn and
// ClockInBlocked), in its object and its array form.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "server/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = kronvik::deserialize_clock_in_state(fuzz::as_text(data, size));
  if (!state) {
    FUZZ_CHECK(fuzz::valid_utf8(state.error()));  // it is logged
    return 0;
  }
  // The page receives the state as the same record writes it; that text reads back unchanged.
  const nlohmann::ordered_json object = kronvik::clock_in_state_json(*state);
  const auto again = kronvik::deserialize_clock_in_state(kronvik::json::write_text(object));
  FUZZ_CHECK(again && *again == *state);

  // The array form of the same value (its fields in declaration order) reads the same.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& field : object) array.push_back(field);
  const auto from_array = kronvik::deserialize_clock_in_state(kronvik::json::write_text(array));
  FUZZ_CHECK(from_array && *from_array == *state);
  return 0;
}
