// The scan of a stored list over any text: no crash; the elements do not depend on how the text
// is cut into pieces; a text the JSON reader takes as a list gives its elements, each decoding to
// the reader's element. The first byte picks where the text is cut.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../check.h"
#include "core/common/json.h"
#include "public/list_scan.h"

using pl::fuzz::Check;

namespace {

bool Cut(std::string_view text, size_t at, std::vector<std::string>& out) {
    pl::pub::lists::EntrySplitter split([&](std::string_view e) {
        out.emplace_back(e);
        return pl::Err();
    });
    at = text.empty() ? 0 : at % (text.size() + 1);
    return !split.Feed(text.substr(0, at)) && !split.Feed(text.substr(at)) && !split.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> whole, pieces;
    const bool ok = Cut(text, text.size(), whole);
    Check(Cut(text, data[0], pieces) == ok);
    if (!ok) return 0;
    Check(whole == pieces);
    auto decoded = pl::JsonDecode(text);
    if (!decoded.ok() || !(decoded->is_array() || decoded->is_null())) return 0;
    Check(whole.size() == (decoded->is_null() ? 0 : decoded->size()));
    for (size_t i = 0; i < whole.size(); ++i) {
        auto e = pl::JsonDecode(whole[i]);
        Check(e.ok() && *e == (*decoded)[i]);
    }
    return 0;
}
