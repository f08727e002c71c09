// multipart/form-data bodies from any text: the first line is the Content-Type, the rest the
// body. The reader never crashes or loops, and a file name it gives is one plain path element.
#include <cstdint>
#include <string_view>

#include "../check.h"
#include "core/multipart.h"

using pl::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t nl = in.find('\n');
    const std::string_view type = in.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto form = pl::core::ParseMultipartBody(type, body);
    if (!form.ok()) return 0;
    for (const auto& [field, files] : form->Files)
        for (const auto& f : files) {
            Check(f.Filename.find_first_of("/\\") == std::string::npos);
            Check(f.Content.size() <= body.size());
        }
    return 0;
}
