#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace kronvik::http {

boost::asio::awaitable<Outcome> Client::send(Request request) {
  // The client lives as long as the process; the shared handle keeps it alive should the
  // awaiting task be dropped while curl still runs.
  auto self = shared_from_this();
  co_return co_await runtime_.run_blocking(
      [self, request = std::move(request)]() { return self->perform(request); });
}

}  // namespace kronvik::http
