#pragma once
// Force-included into the fuzz build: libc++ 16 lacks std::move_only_function, which the
// runtime's headers use. A minimal stand-in with the same call semantics; the program itself
// is built with libstdc++, which has the real one.
#include <version>

#if defined(_LIBCPP_VERSION) && !defined(__cpp_lib_move_only_function)
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

template <class Signature>
class move_only_function;

template <class R, class... Args>
class move_only_function<R(Args...)> {
 public:
  move_only_function() noexcept = default;
  move_only_function(nullptr_t) noexcept {}
  template <class F, class = enable_if_t<!is_same_v<decay_t<F>, move_only_function> &&
                                         is_invocable_r_v<R, decay_t<F>&, Args...>>>
  move_only_function(F&& f) {
    if constexpr (is_pointer_v<decay_t<F>> || is_member_pointer_v<decay_t<F>>) {
      if (f == nullptr) return;
    }
    callable_ = make_unique<Model<decay_t<F>>>(std::forward<F>(f));
  }
  move_only_function(move_only_function&&) noexcept = default;
  move_only_function& operator=(move_only_function&&) noexcept = default;
  move_only_function& operator=(nullptr_t) noexcept {
    callable_.reset();
    return *this;
  }

  explicit operator bool() const noexcept { return callable_ != nullptr; }
  R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  unique_ptr<Concept> callable_;
};

}  // namespace std
#endif
