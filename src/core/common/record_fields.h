#pragma once
// Declaring a record's field list (light: no JSON headers). Conversions live in record.h.
#include <string_view>
#include <tuple>

namespace pl {

// kNullEmpty writes an empty list or map as null, as stored records of the site model have it.
enum FieldFlag : unsigned { kFieldNone = 0, kOmitEmpty = 1, kNullEmpty = 2 };

template <class C, class M>
struct FieldDef {
    std::string_view json;  // key written and matched
    M C::*ptr;
    unsigned flags;
};

template <class C, class M>
constexpr FieldDef<C, M> MakeField(std::string_view json, M C::*ptr, unsigned flags = kFieldNone) {
    return {json, ptr, flags};
}

#define PL_FIELD(member, json) ::pl::MakeField(json, &PlSelf::member)
#define PL_FIELD_OMITEMPTY(member, json) ::pl::MakeField(json, &PlSelf::member, ::pl::kOmitEmpty)
#define PL_FIELD_NULLEMPTY(member, json) ::pl::MakeField(json, &PlSelf::member, ::pl::kNullEmpty)
// A field without a JSON name is keyed by its member name.
#define PL_FIELD_PLAIN(member) ::pl::MakeField(#member, &PlSelf::member)
#define PL_RECORD(Type, ...)                                                 \
    using PlSelf = Type;                                                     \
    static constexpr auto RecordFields() { return std::make_tuple(__VA_ARGS__); }

template <class T>
concept Record = requires { T::RecordFields(); };

}  // namespace pl
