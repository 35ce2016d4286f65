#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace kronvik::http {

boost::asio::awaitable<Outcome> Client::send(Request request) {
  // The client lives as long as the process; the shared handle keeps it alive should the
  // awaiting task be dropped while curl still runs. The job is built before the co_await:
  // g++ 12 mishandles temporaries that own coroutine parameters inside an await expression.
  auto job = [self = shared_from_this(),
              owned = std::make_shared<Request>(std::move(request))]() { return self->perform(*owned); };
  Outcome outcome = co_await runtime_.run_blocking(std::move(job));
  co_return outcome;
}

}  // namespace kronvik::http
