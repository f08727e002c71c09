#pragma once
// Strict reads of a hand-read parameter map (the request's parameters as one JSON object): the
// kind each value is read as, and the first value of another kind as the decoding error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_fwd.h"
#include "core/response.h"

namespace pl::pub {

// Reads a hand-read parameter map strictly: a value of another JSON type than the one read is
// a decoding error, never an empty value that acts. An absent name reads as empty; a null is a
// value of the wrong kind, and so is a number beyond the 64-bit range. The first problem is
// kept; the route answers it (Refuse(), or its own text) before it changes anything.
class ParamReader {
public:
    explicit ParamReader(const Json& p) : p_(&p) {}

    const Json& Raw() const { return *p_; }
    bool Has(std::string_view key) const;
    const Json& Get(std::string_view key) const;

    // A text.
    std::string Text(std::string_view key);
    // A whole number: a JSON number (fraction dropped) or a decimal text, within 64 bits.
    int64_t Int(std::string_view key);
    // A flag: true/false, a number (1 is on) or a text of the boolean words ("1", "true", "0", ...).
    bool Bool(std::string_view key);
    // A switch read as a number: true/false (1/0), a number, a decimal text or a boolean word.
    int64_t Switch(std::string_view key);
    // A list of texts.
    std::vector<std::string> Texts(std::string_view key);

    bool bad() const { return !problem_.empty(); }
    // The first problem, naming the field and both kinds.
    const std::string& problem() const { return problem_; }
    // "获取请求参数失败：" followed by the problem.
    core::ResponsePtr Refuse() const;

    // Records a problem of a value read elsewhere (the first one counts).
    void Mark(std::string_view key, std::string_view want, const Json& got);

private:
    bool Absent(std::string_view key) const;
    void MarkRange(std::string_view key);

    const Json* p_;
    std::string problem_;
};

}  // namespace pl::pub
