// appsettings.json as the program reads it at start-up: the strict OAuth read with its
// validation, then the lenient log level read of the same file.
#include <cstddef>
#include <cstdint>

#include "core/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = fuzz::memory_file("appsettings.json");
  fuzz::write_file(file, fuzz::as_text(data, size));

  const auto config = kronvik::load_oauth_config(file);
  if (config) {
    FUZZ_CHECK(!kronvik::validate(*config));
  } else {
    // The text reaches a message box and the log, both of which need UTF-8.
    FUZZ_CHECK(fuzz::valid_utf8(config.error()));
  }
  (void)kronvik::read_log_level(file);
  return 0;
}
