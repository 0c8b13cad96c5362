#ifndef ORVEX_OPTIONAL_H
#define ORVEX_OPTIONAL_H

#include <utility>

// Nullable value holder of result getters and fields. An empty Optional still holds T's
// default value, and value() hands it out without a check: callers test is_initialized().
//
// Copies and moves are the defaulted member-wise ones, so Optional<T> is trivially copyable
// whenever T is: a getter's Optional<int64_t> or Optional<double> comes back in registers.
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
    Optional(Optional&&) = default;
    Optional& operator=(Optional&&) = default;
    ~Optional() = default;

    static Optional none() { return Optional(); }

    bool is_initialized() const { return initialized_; }
    T& value() { return value_; }
    const T& value() const { return value_; }

private:
    bool initialized_;
    T value_;
};

#endif  // ORVEX_OPTIONAL_H
