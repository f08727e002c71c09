#pragma once
// Records: plain structs with a declared field list, written as JSON objects in declared
// order and filled from maps by name (case-insensitive), as handlers and stored files need.
//
//   struct ManData {
//       double open = 0;
//       int64_t sort = 0;
//       std::string key;
//       PL_RECORD(ManData, PL_FIELD(open, "open"), PL_FIELD(sort, "sort"), PL_FIELD(key, "key"))
//   };
//
// Field kinds: bool, integers, double, std::string, Json (any value), nested records,
// std::vector<X> (always an array, [] when empty), std::optional<X> (null when empty, so
// an absent list can be told from []), std::map<std::string, X> (keys in byte order).
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/common/json.h"
#include "core/common/record_fields.h"

namespace pl {

namespace detail {
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsStrMap : std::false_type {};
template <class T, class C, class A> struct IsStrMap<std::map<std::string, T, C, A>> : std::true_type {};

bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string KindError(std::string_view field, std::string_view want, const Json& got);
std::string RangeError(std::string_view field, std::string_view want);

// Whether the number fits T once its fraction is dropped (NaN and infinities never do): a cast
// of one that does not is undefined.
template <class T>
bool NumberFits(const Json& in) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!in.is_number_float() || sizeof(T) >= sizeof(double)) return true;
        const double d = in.get<double>();
        return !std::isfinite(d) || std::fabs(d) <= static_cast<double>(std::numeric_limits<T>::max());
    } else if (in.is_number_float()) {
        const double t = std::trunc(in.get<double>());
        const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
        const double lo = std::is_signed_v<T> ? -hi : 0.0;
        return t >= lo && t < hi;
    } else if (in.is_number_unsigned()) {
        return in.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    } else {
        const int64_t i = in.get<int64_t>();
        if constexpr (std::is_signed_v<T>)
            return i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                   i <= static_cast<int64_t>(std::numeric_limits<T>::max());
        else
            return i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
}

// The kind name a field of type T is read as, for the errors.
template <class T>
constexpr std::string_view KindWord() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_integral_v<T>) return "int";
    else if constexpr (std::is_floating_point_v<T>) return "float";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (IsVector<T>::value) return "slice";
    else if constexpr (IsStrMap<T>::value) return "map";
    else return "struct";
}
}  // namespace detail

// ---- writing ----

template <class T>
Json ToJson(const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_arithmetic_v<T>) return v == T{};
    else if constexpr (std::is_same_v<T, std::string>) return v.empty();
    else if constexpr (std::is_same_v<T, Json>) return v.is_null() || (v.is_structured() && v.empty()) || (v.is_string() && v.template get_ref<const std::string&>().empty());
    else if constexpr (detail::IsVector<T>::value || detail::IsStrMap<T>::value) return v.empty();
    else if constexpr (detail::IsOptional<T>::value) return !v.has_value();
    else return false;
}

template <class T>
Json ToJson(const T& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (std::is_same_v<T, bool>) {
        return Json(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return Json(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return Json(static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return Json(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Json(std::string(std::string_view(v)));
    } else if constexpr (detail::IsOptional<T>::value) {
        return v ? ToJson(*v) : Json(nullptr);
    } else if constexpr (detail::IsVector<T>::value) {
        Json a = Json::array();
        auto& arr = a.get_ref<Json::array_t&>();
        arr.reserve(v.size());
        for (const auto& e : v) arr.push_back(ToJson(e));
        return a;
    } else if constexpr (detail::IsStrMap<T>::value) {
        Json o = Json::object();
        for (const auto& [k, e] : v) o[k] = ToJson(e);
        return o;
    } else if constexpr (Record<T>) {
        Json o = JsonRecord();
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     const auto& m = v.*(f.ptr);
                     if ((f.flags & kOmitEmpty) && IsEmptyValue(m)) return;
                     if ((f.flags & kNullEmpty) && IsEmptyValue(m)) {
                         o[std::string(f.json)] = nullptr;
                         return;
                     }
                     o[std::string(f.json)] = ToJson(m);
                 }()),
                 ...);
            },
            T::RecordFields());
        return o;
    } else {
        static_assert(sizeof(T) == 0, "type cannot be written as JSON");
    }
}

// A map (keys in byte order) with one entry per field of the record, as handlers pass on.
template <Record T>
Json StructToMap(const T& v) {
    Json j = ToJson(v);
    JsonSetRecord(j, false);
    return j;
}

// ---- reading ----

// What a null does where a value is read.
//  - kKeep: it leaves the target as it is (stored files and rows, where null stands for nothing);
//  - kRefuse: it is a decoding error like any other kind (request parameters), except where null
//    has a meaning: an optional (empty), a Json field (kept as null) and a list or map field
//    written as null when empty (kNullEmpty: read as empty).
enum class NullRule { kKeep, kRefuse };

// Fills `out` from `in`. Numbers fill integer fields with the fraction dropped; a number outside
// the field's range is an error; texts are never turned into numbers or booleans; null as
// `nulls` says; keys that match no field are ignored; fields the input does not name keep their
// values. The error names the field.
template <class T>
Err FromJson(const Json& in, T& out, std::string_view field = {}, NullRule nulls = NullRule::kKeep);

template <class T>
Err FromJson(const Json& in, T& out, std::string_view field, NullRule nulls) {
    if constexpr (std::is_same_v<T, Json>) {
        out = in;
        return {};
    } else if constexpr (detail::IsOptional<T>::value) {
        if (in.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type v{};
        if (out) v = *out;
        if (auto e = FromJson(in, v, field, nulls)) return e;
        out = std::move(v);
        return {};
    } else {
        if (in.is_null()) {
            if (nulls == NullRule::kRefuse) return detail::KindError(field, detail::KindWord<T>(), in);
            return {};
        }
        if constexpr (std::is_same_v<T, bool>) {
            if (!in.is_boolean()) return detail::KindError(field, "bool", in);
            out = in.get<bool>();
        } else if constexpr (std::is_arithmetic_v<T>) {
            if (!in.is_number()) return detail::KindError(field, std::is_integral_v<T> ? "int" : "float", in);
            if (!detail::NumberFits<T>(in)) return detail::RangeError(field, detail::KindWord<T>());
            if constexpr (std::is_integral_v<T>) {
                if (in.is_number_float()) out = static_cast<T>(in.get<double>());
                else if (in.is_number_unsigned()) out = static_cast<T>(in.get<uint64_t>());
                else out = static_cast<T>(in.get<int64_t>());
            } else {
                out = in.get<T>();
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (in.is_binary()) {
                const auto& b = in.get_binary();
                out.assign(b.begin(), b.end());
            } else if (!in.is_string()) {
                return detail::KindError(field, "string", in);
            } else {
                out = in.get_ref<const std::string&>();
            }
        } else if constexpr (detail::IsVector<T>::value) {
            if (!in.is_array()) return detail::KindError(field, "slice", in);
            T tmp;
            tmp.reserve(in.size());
            size_t i = 0;
            for (const auto& e : in) {
                typename T::value_type v{};
                std::string name = std::string(field) + "[" + std::to_string(i++) + "]";
                if (auto err = FromJson(e, v, name, nulls)) return err;
                tmp.push_back(std::move(v));
            }
            out = std::move(tmp);
        } else if constexpr (detail::IsStrMap<T>::value) {
            if (!in.is_object()) return detail::KindError(field, "map", in);
            for (const auto& [k, e] : in.items()) {
                typename T::mapped_type v{};
                std::string name = field.empty() ? std::string(k) : std::string(field) + "[" + std::string(k) + "]";
                if (auto err = FromJson(e, v, name, nulls)) return err;
                out[k] = std::move(v);
            }
        } else if constexpr (Record<T>) {
            if (!in.is_object()) return detail::KindError(field, "struct", in);
            Err err;
            const auto fields = T::RecordFields();
            // A field the record writes as null when empty reads null as empty.
            auto fill = [&](const Json& e, const auto& f) -> Err {
                auto& member = out.*(f.ptr);
                using M = std::remove_reference_t<decltype(member)>;
                if constexpr (detail::IsVector<M>::value || detail::IsStrMap<M>::value) {
                    if (e.is_null() && nulls == NullRule::kRefuse && (f.flags & kNullEmpty)) {
                        member.clear();
                        return {};
                    }
                }
                return FromJson(e, member, f.json, nulls);
            };
            for (const auto& [k, e] : in.get_ref<const Json::object_t&>()) {
                if (err) break;
                // An exact name wins over a case-insensitive one.
                bool done = false;
                std::apply([&](const auto&... f) { ((!done && f.json == k ? (done = true, err = fill(e, f), 0) : 0), ...); },
                           fields);
                if (done) continue;
                std::apply(
                    [&](const auto&... f) {
                        ((!done && detail::EqualFoldAscii(f.json, k) ? (done = true, err = fill(e, f), 0) : 0), ...);
                    },
                    fields);
            }
            return err;
        } else {
            static_assert(sizeof(T) == 0, "type cannot be read from JSON");
        }
        return {};
    }
}

// MapToStruct: fills a record from a map (or a record's JSON) by name.
template <class T>
Err MapToStruct(const Json& in, T& out) {
    return FromJson(in, out);
}

// ParamsToStruct: fills a record from a request's parameter map, where null is refused.
template <class T>
Err ParamsToStruct(const Json& in, T& out) {
    return FromJson(in, out, {}, NullRule::kRefuse);
}

}  // namespace pl
