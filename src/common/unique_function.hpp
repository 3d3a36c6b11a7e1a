#pragma once
// A move-only callable wrapper (what std::move_only_function is in C++23):
// jobs own what they capture, reply senders included, so they cannot be copied.

#include <memory>
#include <type_traits>
#include <utility>

namespace quorvel {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
    UniqueFunction(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

    R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }
    explicit operator bool() const { return impl_ != nullptr; }

    // The callable held, when it is an F (as std::function::target); else null.
    template <class F>
    F* target() noexcept {
        auto* model = dynamic_cast<Model<F>*>(impl_.get());
        return model ? &model->fn : nullptr;
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual R call(Args... args) = 0;
    };
    template <class F>
    struct Model final : Concept {
        explicit Model(F f) : fn(std::move(f)) {}
        R call(Args... args) override { return fn(std::forward<Args>(args)...); }
        F fn;
    };
    std::unique_ptr<Concept> impl_;
};

}  // namespace quorvel
