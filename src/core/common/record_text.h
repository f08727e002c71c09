/*
 * One recursive template picks its branch from the static type of the value at compile time and
 * appends to a string the caller owns. Optionals, lists, maps and records call it again for what
 * they hold, passing escape_html down, and the first error travels back up through the same calls.
 * Text appended before an error stays in the string, so the caller must check the result before
 * using it.
 */
#pragma once
// A record written straight to JSON text: the bytes JsonEncode(ToJson(v)) gives in the compact
// form, without building the Json value first. For large replies, where building and freeing a
// value per row costs more than the rows themselves.
#include <string>
#include <tuple>
#include <type_traits>

#include "core/common/json_text.h"
#include "core/common/record.h"

namespace pl {

// The order of the branches matters: bool is itself an integral type and has to be caught before
// the integer branches, or true would come out as 1. A plain char does count as an integer here,
// so 'A' is written as 65.
template <class T>
Err AppendJsonText(std::string& out, const T& v, bool escape_html = true) {
    if constexpr (std::is_same_v<T, Json>) {
        JsonWriteOptions opt;
        opt.escape_html = escape_html;
        return JsonAppend(out, v, opt);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
        return {};
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        JsonAppendInt(out, static_cast<int64_t>(v));
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        JsonAppendUint(out, static_cast<uint64_t>(v));
        return {};
    } else if constexpr (std::is_floating_point_v<T>) {
        return JsonAppendFloat(out, static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        JsonAppendText(out, std::string_view(v), escape_html);
        return {};
    } else if constexpr (detail::IsOptional<T>::value) {
        if (!v) {
            out += "null";
            return {};
        }
        return AppendJsonText(out, *v, escape_html);
    } else if constexpr (detail::IsVector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            if (Err err = AppendJsonText(out, e, escape_html)) return err;
        }
        out += ']';
        return {};
    } else if constexpr (detail::IsStrMap<T>::value) {
        // std::map keeps its keys in byte order, as a Json map does.
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out += ',';
            first = false;
            JsonAppendText(out, k, escape_html);
            out += ':';
            if (Err err = AppendJsonText(out, e, escape_html)) return err;
        }
        out += '}';
        return {};
    } else if constexpr (Record<T>) {
        out += '{';
        bool first = true;
        // Shared by all the field lambdas below. A return inside one leaves only that field, so
        // once err is set the remaining fields are passed over one by one, and the closing brace
        // is still appended.
        Err err;
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     if (err) return;
                     const auto& m = v.*(f.ptr);
                     // Tested before the comma and the key: with an omitted empty first field and
                     // a second field b = 1, the result is {"b":1} with no stray comma.
                     if ((f.flags & kOmitEmpty) && IsEmptyValue(m)) return;
                     if (!first) out += ',';
                     first = false;
                     JsonAppendText(out, f.json, escape_html);
                     out += ':';
                     // Unlike an omitted field, this one keeps its key, so an empty list under "a"
                     // gives "a":null instead of "a":[].
                     if ((f.flags & kNullEmpty) && IsEmptyValue(m)) {
                         out += "null";
                         return;
                     }
                     err = AppendJsonText(out, m, escape_html);
                 }()),
                 ...);
            },
            T::RecordFields());
        out += '}';
        return err;
    } else {
        // The condition depends on T, so it fails only when the template is instantiated for an
        // unsupported type, not when the header is read.
        static_assert(sizeof(T) == 0, "type cannot be written as JSON");
    }
}

}  // namespace pl
