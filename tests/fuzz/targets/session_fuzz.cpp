// The content of session.bin once unprotected: the StoredSession record.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "server/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto stored = kronvik::deserialize_stored_session(fuzz::as_text(data, size));
  if (!stored) {
    FUZZ_CHECK(fuzz::valid_utf8(stored.error().text()));  // it is logged
    return 0;
  }
  // The program writes session.bin with the same record: what it writes, it reads back.
  const auto again =
      kronvik::deserialize_stored_session(kronvik::serialize_stored_session(*stored));
  FUZZ_CHECK(again && *again == *stored);
  return 0;
}
