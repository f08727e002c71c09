#pragma once
// A small printf-style formatter for message texts: %s (any value as text), %d (integer),
// %v (any value), %% (a percent sign). A wrong number of values never fails: a verb without
// a value is written "%!d(MISSING)", values left over are listed as "%!(EXTRA kind=value)",
// and a value of the wrong kind for %d is written "%!d(kind=value)".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace pl::language {

class FmtArg {
public:
    enum class Kind { kText, kInt, kUint, kFloat, kBool };

    FmtArg(std::string_view v) : kind_(Kind::kText), text_(v) {}  // NOLINT: implicit on purpose
    FmtArg(const std::string& v) : kind_(Kind::kText), text_(v) {}  // NOLINT
    FmtArg(const char* v) : kind_(Kind::kText), text_(v ? v : "") {}  // NOLINT
    FmtArg(bool v) : kind_(Kind::kBool), i_(v ? 1 : 0) {}  // NOLINT
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    FmtArg(T v) {  // NOLINT
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::kInt;
            i_ = static_cast<int64_t>(v);
        } else {
            kind_ = Kind::kUint;
            u_ = static_cast<uint64_t>(v);
        }
    }
    template <class T>
        requires std::is_floating_point_v<T>
    FmtArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}  // NOLINT

    Kind kind() const { return kind_; }
    // The value in its plain text form.
    std::string Text() const;
    // "kind=value", as error markers show it.
    std::string Tagged() const;
    bool IsInteger() const { return kind_ == Kind::kInt || kind_ == Kind::kUint; }

private:
    Kind kind_ = Kind::kText;
    std::string_view text_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double f_ = 0;
};

std::string Sprintf(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Format(std::string_view format, const A&... values) {
    if constexpr (sizeof...(A) == 0) {
        return Sprintf(format, {});
    } else {
        const FmtArg args[] = {FmtArg(values)...};
        return Sprintf(format, args);
    }
}

}  // namespace pl::language
