#include "platform/ports/panic.hpp"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "platform/ports/files.hpp"

namespace kronvik::platform {

namespace {
thread_local std::string full_thread_name;

// The same name for the signal handler, in a table keyed by thread id rather than in
// thread_local storage (see the port). A named thread holds one slot while it runs; only that
// thread writes it, and a handler reads only the slot of the thread it runs on, so a signal
// fence is all the ordering needed. A thread named while the table is full has no name in a
// signal's record.
constexpr std::size_t SIGNAL_NAME_CAPACITY = 64;
constexpr std::size_t NAME_SLOTS = 256;
struct NameSlot {
  std::atomic<pid_t> owner{0};
  std::atomic<std::size_t> size{0};
  char name[SIGNAL_NAME_CAPACITY];
};
NameSlot g_name_slots[NAME_SLOTS];

pid_t current_tid() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The calling thread's slot, given back when the thread ends.
struct OwnSlot {
  NameSlot* slot = nullptr;
  ~OwnSlot() {
    if (slot == nullptr) return;
    slot->size.store(0, std::memory_order_relaxed);
    slot->owner.store(0, std::memory_order_release);
  }
};
thread_local OwnSlot t_own_slot;

NameSlot* claim_name_slot() noexcept {
  if (t_own_slot.slot != nullptr) return t_own_slot.slot;
  const pid_t me = current_tid();
  for (NameSlot& slot : g_name_slots) {
    pid_t free = 0;
    if (slot.owner.compare_exchange_strong(free, me, std::memory_order_acq_rel)) {
      t_own_slot.slot = &slot;
      return &slot;
    }
  }
  return nullptr;
}

// A child of fork has one thread, with a new id: its slot follows it, the others' are freed
// (their ids may be given to the child's next threads).
void rekey_name_slots_in_child() noexcept {
  const pid_t me = current_tid();
  for (NameSlot& slot : g_name_slots) {
    if (&slot == t_own_slot.slot) {
      slot.owner.store(me, std::memory_order_relaxed);
    } else {
      slot.size.store(0, std::memory_order_relaxed);
      slot.owner.store(0, std::memory_order_relaxed);
    }
  }
}

// SIGSTKSZ leaves no room for the unwinder and the record.
constexpr std::size_t ALT_STACK_SIZE = 64 * 1024;
constexpr int MAX_FRAMES = 64;

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

std::atomic<FatalSignalWriter> g_writer{nullptr};
std::atomic<int> g_exit_code{1};
std::atomic<bool> g_handler_installed{false};
// backtrace_symbols_fd only writes to a descriptor; the handler reads its lines back through
// this pipe (both ends non-blocking) to write the whole record at once.
int g_symbols_pipe[2] = {-1, -1};

// Rethrowing inside a noexcept frame calls std::terminate with the exception still in flight,
// so the terminate handler can read it with std::current_exception().
[[noreturn]] void raise_fatal(std::exception_ptr error) noexcept { std::rethrow_exception(error); }

// At most `limit` bytes, cut only before the start of a UTF-8 sequence.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string truncate_utf8(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, utf8_cut(text, limit)));
}

struct AltStack {
  char* mapping = nullptr;
  std::size_t mapping_size = 0;
  std::size_t guard = 0;

  ~AltStack() {
    if (mapping == nullptr) return;
    stack_t current{};
    // Someone may have put their own stack in place since: then ours stays mapped, as it may
    // still be referred to.
    if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != mapping + guard) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(mapping, mapping_size);
  }
};
thread_local AltStack t_alt_stack;

void on_fatal_signal(int signal) {
  if (const FatalSignalWriter writer = g_writer.load(std::memory_order_acquire)) writer(signal);
  ::_exit(g_exit_code.load(std::memory_order_relaxed));
}

void put(std::span<char> out, std::size_t& used, std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), out.size() - used);
  std::memcpy(out.data() + used, text.data(), n);
  used += n;
}

void put_address(std::span<char> out, std::size_t& used, const void* address) noexcept {
  char text[2 + 2 * sizeof(std::uintptr_t)];
  text[0] = '0';
  text[1] = 'x';
  auto value = reinterpret_cast<std::uintptr_t>(address);
  for (std::size_t k = sizeof text - 1; k >= 2; --k, value >>= 4)
    text[k] = "0123456789abcdef"[value & 0xF];
  put(out, used, std::string_view(text, sizeof text));
}

// Reads everything waiting in the pipe into `out`, dropping what does not fit.
void drain_symbols(std::span<char> out, std::size_t& used) noexcept {
  for (;;) {
    char scratch[512];
    const ssize_t n = ::read(g_symbols_pipe[0], scratch, sizeof scratch);
    if (n > 0) {
      put(out, used, std::string_view(scratch, static_cast<std::size_t>(n)));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void discard_symbols() noexcept {
  char nowhere[1];
  std::size_t used = sizeof nowhere;
  drain_symbols(nowhere, used);
}

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int open_for_append(const char* path) noexcept {
  int fd;
  do {
    // Never through a link put where the log file was.
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                static_cast<mode_t>(PRIVATE_FILE_MODE));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void panic(std::string_view message, std::source_location where) {
  raise_fatal(std::make_exception_ptr(Panic(std::string(message), where)));
}

void set_thread_name(std::string_view name) {
  full_thread_name = std::string(name);
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { ::pthread_atfork(nullptr, nullptr, rekey_name_slots_in_child); });
  if (NameSlot* slot = claim_name_slot()) {
    // The handler may interrupt this thread at any point: it sees no name rather than half a
    // one.
    slot->size.store(0, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const std::size_t size = utf8_cut(name, SIGNAL_NAME_CAPACITY - 1);
    std::memcpy(slot->name, name.data(), size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot->size.store(size, std::memory_order_relaxed);
  }
  // The kernel keeps 15 bytes plus the terminator.
  const std::string short_name = truncate_utf8(name, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  prepare_thread_for_fatal_signals();
}

std::string current_thread_name() { return full_thread_name; }

bool is_main_thread() noexcept { return current_tid() == ::getpid(); }

bool install_fatal_signal_handler(FatalSignalWriter writer, int exit_code) {
  g_exit_code.store(exit_code, std::memory_order_relaxed);
  g_writer.store(writer, std::memory_order_release);
  // The first backtrace loads the unwinder library; after this one, the handler's is safe.
  void* frames[4];
  (void)::backtrace(frames, 4);
  if (g_symbols_pipe[0] < 0 && ::pipe2(g_symbols_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_symbols_pipe[0] = g_symbols_pipe[1] = -1;
  }
  bool installed = false;
  for (const int signal : FATAL_SIGNALS) {
    // Queried first, so that a handler installed by someone else stays exactly as it was.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    const bool ours = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == on_fatal_signal;
    const bool default_action = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
    if (ours) installed = true;
    if (!default_action) continue;
    struct sigaction handler {};
    handler.sa_handler = on_fatal_signal;
    sigemptyset(&handler.sa_mask);
    // On the alternate stack, to survive a stack overflow; not deferred, so a fault inside
    // the writer reaches the handler again (which then ends at once) instead of killing the
    // process without the exit code.
    handler.sa_flags = SA_ONSTACK | SA_NODEFER;
    if (::sigaction(signal, &handler, nullptr) == 0) installed = true;
  }
  if (!installed) return false;
  g_handler_installed.store(true, std::memory_order_release);
  prepare_thread_for_fatal_signals();
  return true;
}

void prepare_thread_for_fatal_signals() {
  if (!g_handler_installed.load(std::memory_order_acquire) || t_alt_stack.mapping != nullptr)
    return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t size = guard + ALT_STACK_SIZE;
  void* mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // A guard page below: overrunning this stack faults instead of writing over other memory.
  (void)::mprotect(mapping, guard, PROT_NONE);
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(mapping) + guard;
  ours.ss_size = ALT_STACK_SIZE;
  if (::sigaltstack(&ours, nullptr) != 0) {
    ::munmap(mapping, size);
    return;
  }
  t_alt_stack.mapping = static_cast<char*>(mapping);
  t_alt_stack.mapping_size = size;
  t_alt_stack.guard = guard;
}

namespace signal_safe {

std::string_view signal_name(int signal) noexcept {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "?";
  }
}

int thread_id() noexcept { return current_tid(); }

std::string_view thread_name() noexcept {
  const pid_t me = current_tid();
  for (const NameSlot& slot : g_name_slots) {
    if (slot.owner.load(std::memory_order_relaxed) != me) continue;
    return std::string_view(slot.name, slot.size.load(std::memory_order_relaxed));
  }
  return {};
}

std::size_t render_backtrace(std::span<char> out, std::string_view line_prefix) noexcept {
  void* frames[MAX_FRAMES];
  const int count = ::backtrace(frames, MAX_FRAMES);
  std::size_t used = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) put(out, used, "\n");
    put(out, used, line_prefix);
    const std::size_t start = used;
    if (g_symbols_pipe[1] >= 0) {
      discard_symbols();  // anything left over from an interrupted frame
      ::backtrace_symbols_fd(&frames[i], 1, g_symbols_pipe[1]);
      drain_symbols(out, used);
      while (used > start && out[used - 1] == '\n') --used;
    }
    if (used == start) put_address(out, used, frames[i]);
  }
  return used;
}

bool append_file(const char* path, std::string_view bytes) noexcept {
  if (path == nullptr || *path == '\0') return false;
  int fd = open_for_append(path);
  if (fd < 0 && errno == ENOENT) {
    // The folders are gone (or never were): create them one by one from the root.
    char folder[PATH_MAX];
    const std::size_t length = std::strlen(path);
    if (length >= sizeof folder) return false;
    std::memcpy(folder, path, length + 1);
    for (std::size_t i = 1; i < length; ++i) {
      if (folder[i] != '/') continue;
      folder[i] = '\0';
      (void)::mkdir(folder, static_cast<mode_t>(PRIVATE_DIR_MODE));
      folder[i] = '/';
    }
    fd = open_for_append(path);
  }
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  ::close(fd);
  return written;
}

void write_stderr(std::string_view bytes) noexcept { (void)write_all(STDERR_FILENO, bytes); }

}  // namespace signal_safe

}  // namespace kronvik::platform
