// CSV lines of the exports: fields taken from the input (split at NUL bytes) are written as one
// line and read back with a plain RFC 4180 reader; every field comes back unchanged, and a line
// holds a line break only inside quotes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../check.h"
#include "public/csv.h"

using pl::fuzz::Check;

namespace {

// Reads one record of a line (without its final line feed).
std::vector<std::string> ReadRecord(std::string_view s) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            Check(c != '\n' && c != '\r');
            out.back() += c;
        }
    }
    Check(!quoted);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == '\0') fields.emplace_back();
        else fields.back() += c;
    }
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string f = pl::pub::CsvField(fields[i]);
        // A field that begins with white space is always quoted.
        if (!fields[i].empty() && (fields[i][0] == ' ' || fields[i][0] == '\t')) Check(f.front() == '"');
        line += (i ? "," : "") + f;
    }
    Check(ReadRecord(line) == fields);
    return 0;
}
