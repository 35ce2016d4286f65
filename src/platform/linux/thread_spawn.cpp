/*
 * Runs a function on a new pthread with a chosen stack size and name, then waits for it to finish,
 * so the caller blocks until body returns.
 */
#include "platform/ports/thread_spawn.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "platform/ports/panic.hpp"

namespace kronvik::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

extern "C" void* thread_main(void* data) {
  // Taking ownership here frees the Start once body returns.
  std::unique_ptr<Start> start(static_cast<Start*>(data));
  set_thread_name(start->name);
  start->body();
  return nullptr;
}

std::string error_text(int code) {
  char buffer[256] = {};
  // The GNU strerror_r gives its own pointer, which may or may not be the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::expected<void, std::string> run_on_thread(std::string_view name, std::size_t stack_size,
                                               std::function<void()> body) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return std::unexpected(error_text(rc));
  struct AttrGuard {
    pthread_attr_t* attributes;
    ~AttrGuard() { pthread_attr_destroy(attributes); }
  } guard{&attributes};
  if (int rc = pthread_attr_setstacksize(&attributes, stack_size); rc != 0)
    return std::unexpected(error_text(rc));
  auto start = std::make_unique<Start>(Start{std::string(name), std::move(body)});
  pthread_t thread{};
  // If creation fails, start still owns the Start and frees it on return.
  if (int rc = pthread_create(&thread, &attributes, thread_main, start.get()); rc != 0)
    return std::unexpected(error_text(rc));
  start.release();  // the thread owns it now
  // Joining makes the end of body the end of this call.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kronvik::platform
