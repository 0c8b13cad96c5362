#ifndef ORVEX_OPTIONAL_H
#define ORVEX_OPTIONAL_H

#include <utility>

// Nullable value holder of result getters and fields. An empty Optional still holds T's
// default value, and value() hands it out without a check: callers test is_initialized().
template <typename T>
class Optional {
public:
    Optional() : initialized_(false), value_() {}
    Optional(T&& v) : initialized_(true), value_(std::move(v)) {}  // NOLINT: implicit by design
    Optional(const T& v) : initialized_(true), value_(v) {}        // NOLINT: implicit by design

    Optional(const Optional&) = default;
    Optional& operator=(const Optional&) = default;
    // A moved-from Optional keeps its flag; its value is left in T's moved-from state
    // (the empty string for std::string).
    Optional(Optional&& other) noexcept(noexcept(T(std::move(other.value_))))
        : initialized_(other.initialized_), value_(std::move(other.value_)) {}
    Optional& operator=(Optional&& other) noexcept(
        noexcept(std::declval<T&>() = std::move(other.value_))) {
        initialized_ = other.initialized_;
        value_ = std::move(other.value_);
        return *this;
    }

    static Optional none() { return Optional(); }

    bool is_initialized() const { return initialized_; }
    T& value() { return value_; }
    const T& value() const { return value_; }

private:
    bool initialized_;
    T value_;
};

#endif  // ORVEX_OPTIONAL_H
