#pragma once
// Errors are values: a function that can fail returns Err (empty on success) or Result<T>.
// Unrecoverable faults (a "panic") are C++ exceptions, caught at task and request boundaries.
#include <string>
#include <utility>

namespace pl {

class Err {
public:
    Err() = default;
    Err(std::string message) : msg_(std::move(message)), set_(true) {}  // NOLINT: implicit on purpose
    Err(const char* message) : msg_(message), set_(true) {}             // NOLINT

    explicit operator bool() const noexcept { return set_; }
    bool ok() const noexcept { return !set_; }
    const std::string& Error() const noexcept { return msg_; }

    // Errno text of the last failed system call, with an optional lead ("open x: ...").
    static Err FromErrno(const std::string& lead = {});
    static Err FromErrno(int errnum, const std::string& lead = {});

private:
    std::string msg_;
    bool set_ = false;
};

template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT
    Result(Err err) : err_(std::move(err)) {}      // NOLINT
    Result(T value, Err err) : value_(std::move(value)), err_(std::move(err)) {}

    bool ok() const noexcept { return !err_; }
    explicit operator bool() const noexcept { return ok(); }
    const Err& err() const noexcept { return err_; }
    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    T& operator*() & { return value_; }
    const T& operator*() const& { return value_; }

private:
    T value_{};
    Err err_;
};

}  // namespace pl
