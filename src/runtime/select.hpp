#pragma once
// select_first: runs several awaitables at once and gives the result of the first to finish;
// the others are cancelled and awaited before select_first returns, so nothing of them runs
// on afterwards.
//
//   auto r = co_await rt::select_first(receiver.wait(), time.sleep(5min));
//   if (r.index() == 1) { /* timed out */ }
//
// The result is std::variant<R0, R1, ...> (std::monostate for awaitable<void>), with the
// index telling which branch won; the same type may appear more than once. When the first
// branch to finish threw, select_first rethrows its exception. There is no fixed priority:
// among branches that are ready at the same moment, the one the runtime completes first wins.
//
// Every branch must react to cancellation (asio operations and this library's primitives do,
// except run_blocking's function itself, which runs to its end but is no longer waited for).
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace kronvik::rt {

namespace detail {
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<std::optional<SelectValue<T>>> select_branch(
    boost::asio::awaitable<T> branch) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(branch);
  }
}
}  // namespace detail

template <class... T>
boost::asio::awaitable<std::variant<detail::SelectValue<T>...>> select_first(
    boost::asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 2, "select_first needs at least two branches");
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Built as named locals: g++ 12 may destroy temporaries of a co_await expression twice.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, detail::select_branch<T>(std::move(branches)), asio::deferred)...);
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto results = co_await std::move(wait);

  using Result = std::variant<detail::SelectValue<T>...>;
  const std::size_t winner = std::get<0>(results)[0];
  std::optional<Result> result;
  std::exception_ptr error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (I != winner) return;
          if (auto& e = std::get<1 + 2 * I>(results)) {
            error = e;
          } else {
            result.emplace(std::in_place_index<I>, std::move(*std::get<2 + 2 * I>(results)));
          }
        }(),
        ...);
  }
  (std::index_sequence_for<T...>{});
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace kronvik::rt
