/*
 * Turns a format text and a list of typed values into one string in a single pass from left to
 * right. Each verb takes the next value by position, and what does not fit is written into the
 * result as a marker, so the caller gets no error to check. Text values are only views, so their
 * strings must live until the call returns.
 */
#include "core/language/format.h"

#include <charconv>

namespace pl::language {
namespace {

std::string FloatText(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero, so the end pointer sets the length; 0.1 comes out as
    // "0.1".
    return std::string(buf, r.ptr);
}

const char* KindName(FmtArg::Kind k) {
    switch (k) {
        case FmtArg::Kind::kText: return "string";
        case FmtArg::Kind::kInt: return "int";
        case FmtArg::Kind::kUint: return "uint";
        case FmtArg::Kind::kFloat: return "float64";
        case FmtArg::Kind::kBool: return "bool";
    }
    return "?";
}

}  // namespace

std::string FmtArg::Text() const {
    switch (kind_) {
        case Kind::kText: return std::string(text_);
        case Kind::kInt: return std::to_string(i_);
        case Kind::kUint: return std::to_string(u_);
        case Kind::kFloat: return FloatText(f_);
        // A bool has no field of its own: the constructor keeps it in i_ as 1 or 0.
        case Kind::kBool: return i_ ? "true" : "false";
    }
    return {};
}

std::string FmtArg::Tagged() const { return std::string(KindName(kind_)) + "=" + Text(); }

std::string Sprintf(std::string_view format, std::span<const FmtArg> args) {
    std::string out;
    out.reserve(format.size() + 16);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        const char verb = format[i + 1];
        if (static_cast<unsigned char>(verb) >= 0x80) {
            // Not a verb: keep the percent sign and the character that follows as they are.
            out += '%';
            // i stays on the percent sign, so the next round copies the following byte as plain
            // text and no value is used up.
            continue;
        }
        ++i;
        if (verb == '%') {
            out += '%';
            continue;
        }
        // No flags, widths or precisions are parsed: "%5d" with 7 takes '5' as the verb and gives
        // "%!5(int=7)d".
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FmtArg& a = args[next++];
        // A bool is no integer here: true under %d gives "%!d(bool=true)", and the value still
        // counts as used.
        if (verb == 's' || verb == 'v' || (verb == 'd' && a.IsInteger())) {
            out += a.Text();
        } else {
            out += "%!";
            out += verb;
            out += '(';
            out += a.Tagged();
            out += ')';
        }
    }
    // Also reached after a lone percent at the end: "a%" with 1 gives "a%!(NOVERB)%!(EXTRA
    // int=1)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            out += args[k].Tagged();
        }
        out += ")";
    }
    return out;
}

}  // namespace pl::language
