// Result<T>: a value or the text of the failure that prevented it. Every step of the run
// returns one of these and the caller tests it at once; nothing in the run's flow throws.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace roomchat {

struct Failure {
    std::string text;
    // The stream ended cleanly (the input closed, or the peer's close_notify): callers that
    // treat the end as normal test this rather than the text.
    bool endOfStream = false;
};

inline Failure fail(std::string text) {
    return Failure{std::move(text)};
}

// The failure of a read that found the end of its stream; its text is "EOF".
inline Failure endOfStream() {
    return Failure{"EOF", true};
}

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_).text; }
    bool atEnd() const { return !ok() && std::get<1>(state_).endOfStream; }
    const Failure& failure() const { return std::get<1>(state_); }

  private:
    std::variant<T, Failure> state_;
};

struct Done {};
// For steps that yield nothing but may fail.
using Status = Result<Done>;
inline Status success() {
    return Done{};
}

}  // namespace roomchat
