// The JSON reader over any text, and the request-parameter road that hands it a body: no
// crash, no unbounded recursion, and whatever is read writes back to text that reads the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "../check.h"
#include "core/common/json.h"
#include "core/http_types.h"
#include "core/request.h"

using pl::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto whole = pl::JsonDecode(text);
    auto first = pl::JsonDecodeFirst(text);
    if (whole.ok()) {
        Check(first.ok() && first.value() == whole.value());
        for (int indent : {-1, 4}) {
            pl::JsonWriteOptions opt;
            opt.indent = indent;
            auto encoded = pl::JsonEncode(whole.value(), opt);
            Check(encoded.ok());
            auto again = pl::JsonDecode(encoded.value());
            Check(again.ok() && again.value() == whole.value());
            Check(pl::JsonEncode(again.value(), opt).value() == encoded.value());
        }
    }

    pl::core::Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", "application/json");
    r.body = std::string(text);
    auto params = pl::core::GetParamsFromRequest(r);
    Check(params.ok() || params.err().Error().rfind("解析请求参数JSON失败：", 0) == 0);
    return 0;
}
