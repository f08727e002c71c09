#pragma once
// A panic is an unrecoverable fault of the code that runs: it unwinds to the nearest task or
// request boundary, which logs PanicTrace and carries on.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pl {

class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& value);
    // Stack at the point the panic was raised, one "func:line (0xaddr)" line per frame.
    const std::string& Stack() const noexcept { return stack_; }

private:
    std::string stack_;
};

[[noreturn]] void ThrowPanic(const std::string& value);

// The value's text, a newline, then one line per frame of the stack.
std::string PanicTrace(std::string_view value);
// For a caught exception: its text and the stack where it was raised when known.
std::string PanicTrace(const std::exception& e);
// Inside a catch block: the trace of the exception being handled (also non-std ones).
std::string CurrentPanicTrace();

// Current stack as trace lines, skipping `skip` innermost frames.
std::string StackLines(int skip);

}  // namespace pl
