// A value or a typed failure, for steps whose caller decides what a failure means.
#pragma once
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vok {

/// Wraps a failure so that it can be returned where a Result<T, E> is expected.
template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

/// The value type of results that carry no value on success.
struct Unit {};

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class E2>
    requires std::is_constructible_v<E, E2> Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

/// How a step failed. A refusal carries a fixed text that the caller prints and then ends
/// the run normally; a fatal failure ends the program with a diagnostic on standard error.
struct Failure {
    enum class Kind { Refusal, Fatal };
    Kind kind;
    std::string text;

    static Failure refusal(std::string t) { return {Kind::Refusal, std::move(t)}; }
    static Failure fatal(std::string t) { return {Kind::Fatal, std::move(t)}; }
    bool is_fatal() const noexcept { return kind == Kind::Fatal; }
};

}  // namespace vok
