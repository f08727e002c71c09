/*
 * Reads typed values out of a JSON parameter object and remembers the first one that does not fit.
 * Each typed read returns an empty, zero or false value both for an absent name and for a misfit;
 * only the latter sets problem_. A caller therefore makes its reads, tests bad(), and answers with
 * Refuse before acting on the values.
 */
#include "public/params.h"

#include <array>

#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "public/convert.h"

namespace pl::pub {
namespace {

// Checks the form only, not the range: " -12 " and "+7" pass, "-" and "1.5" do not.
bool IsDecimal(std::string_view t) {
    t = common::TrimSpaceView(t);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsBoolWord(std::string_view t) {
    static constexpr std::array<std::string_view, 12> kWords = {"1", "t", "T", "TRUE", "true", "True",
                                                                "0", "f", "F", "FALSE", "false", "False"};
    for (auto w : kWords)
        if (t == w) return true;
    return false;
}

}  // namespace

bool ParamReader::Has(std::string_view key) const { return p_->is_object() && p_->contains(key); }

// An absent name and a stored null look the same here; Has tells them apart. The reference points
// into the parameter object or to a shared static null, so nothing is copied.
const Json& ParamReader::Get(std::string_view key) const {
    static const Json null;
    if (!p_->is_object()) return null;
    auto it = p_->find(key);
    return it == p_->end() ? null : *it;
}

// Later problems are dropped, so the order of a caller's reads decides which field is reported.
void ParamReader::Mark(std::string_view key, std::string_view want, const Json& got) {
    if (problem_.empty()) problem_ = detail::KindError(key, want, got);
}

void ParamReader::MarkRange(std::string_view key) {
    if (problem_.empty()) problem_ = detail::RangeError(key, "int");
}

// Absent reads as empty; a null given is a value of the wrong kind like any other.
bool ParamReader::Absent(std::string_view key) const { return !Has(key); }

std::string ParamReader::Text(std::string_view key) {
    if (Absent(key)) return {};
    const Json& v = Get(key);
    if (!v.is_string()) {
        Mark(key, "string", v);
        return {};
    }
    return v.get<std::string>();
}

int64_t ParamReader::Int(std::string_view key) {
    if (Absent(key)) return 0;
    const Json& v = Get(key);
    if (v.is_number()) {
        if (detail::NumberFits<int64_t>(v)) return InterfaceToInt64(v);
        MarkRange(key);
        return 0;
    }
    if (v.is_string() && IsDecimal(v.get_ref<const std::string&>())) {
        int64_t n = 0;
        // "99999999999999999999" has the form of a number but exceeds 64 bits, so it ends as a
        // range error rather than a wrong kind.
        if (common::ParseInt64(common::TrimSpace(v.get_ref<const std::string&>()), n)) return n;
        MarkRange(key);
        return 0;
    }
    Mark(key, "int", v);
    return 0;
}

bool ParamReader::Bool(std::string_view key) {
    if (Absent(key)) return false;
    const Json& v = Get(key);
    if (v.is_boolean() || v.is_number() || (v.is_string() && IsBoolWord(v.get_ref<const std::string&>())))
        return InterfaceToBool(v);
    Mark(key, "bool", v);
    return false;
}

int64_t ParamReader::Switch(std::string_view key) {
    if (Absent(key)) return 0;
    const Json& v = Get(key);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Tested before the boolean words, so "1" and "0" go through Int and "2" stays 2, while "true"
    // falls to the next line and gives 1.
    if (v.is_number() || (v.is_string() && IsDecimal(v.get_ref<const std::string&>()))) return Int(key);
    if (v.is_string() && IsBoolWord(v.get_ref<const std::string&>())) return InterfaceToBool(v) ? 1 : 0;
    Mark(key, "bool", v);
    return 0;
}

std::vector<std::string> ParamReader::Texts(std::string_view key) {
    std::vector<std::string> out;
    if (Absent(key)) return out;
    const Json& v = Get(key);
    if (!v.is_array()) {
        Mark(key, "slice", v);
        return out;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) {
            // The index goes into the field name, as in "ips[1]" for a bad second element. The
            // texts gathered so far are discarded, so no partial list is returned.
            Mark(std::string(key) + "[" + std::to_string(i) + "]", "string", v[i]);
            return {};
        }
        out.push_back(v[i].get<std::string>());
    }
    return out;
}

core::ResponsePtr ParamReader::Refuse() const { return core::Fail("获取请求参数失败：" + problem_); }

}  // namespace pl::pub
