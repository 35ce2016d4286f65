#pragma once
// Time limits of the server fixtures. A limit here only tells "works" from "hangs": it leaves
// room for a TLS handshake under ASan or TSan on a busy 2-core machine. Speeds are measured by
// the benchmarks, never asserted here.
#include <chrono>

namespace kronvik::testing {

// The fixtures' HTTPS client limit, standing in for the program's 30 s one.
inline constexpr std::chrono::milliseconds FIXTURE_CLIENT_LIMIT{5000};
// A server delay that the fixture client gives up on, with a clear margin.
inline constexpr std::chrono::milliseconds SLOWER_THAN_CLIENT_LIMIT{8000};

}  // namespace kronvik::testing
