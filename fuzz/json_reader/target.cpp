// The JSON reader over any text, and the request-parameter road that hands it a body: no
// crash, no unbounded recursion, and whatever is read writes back to text that reads the same;
// the strict reads of the parameters accept a value only of the kind asked for (never a null, nor
// a number beyond 64 bits where a whole number is read); the reading that hands out list members
// item by item agrees with the whole read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "../check.h"
#include "core/common/json.h"
#include "core/common/streamed.h"
#include "core/http_types.h"
#include "core/common/record.h"
#include "core/request.h"
#include "public/convert.h"
#include "public/params.h"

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

    // Read with every list member handed out item by item: the same verdict, the rest of the
    // value as the whole read gives it, and each member's items ending with its list (a name given
    // twice keeps the later list).
    std::map<std::string, pl::Json> handed;
    auto items = pl::JsonDecodeMemberItems(text, [&](const std::string& member, pl::Json& item) {
        pl::Json& list = handed[member];
        if (list.is_null()) list = pl::Json::array();
        list.push_back(item);
        return pl::Err();
    });
    Check(items.ok() == whole.ok());
    if (whole.ok() && !whole->is_object()) Check(*items == *whole);
    if (whole.ok() && whole->is_object()) {
        Check(items->is_object() && items->size() == whole->size());
        for (const auto& [key, value] : whole->items()) {
            if (!value.is_array()) {
                Check((*items)[key] == value);
                continue;
            }
            Check((*items)[key] == pl::Json::array());
            const pl::Json got = handed.count(key) ? handed[key] : pl::Json::array();
            Check(got.size() >= value.size() &&
                  std::equal(value.begin(), value.end(), got.begin() + static_cast<std::ptrdiff_t>(got.size() - value.size())));
        }
    }

    pl::core::Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", "application/json");
    r.body = std::string(text);
    auto params = pl::core::GetParamsFromRequest(r);
    Check(params.ok() || params.err().Error().rfind("解析请求参数JSON失败：", 0) == 0);
    if (params.ok() && params->is_object()) {
        for (const auto& [key, value] : params->items()) {
            pl::pub::ParamReader text(*params), number(*params), flag(*params), list(*params);
            (void)text.Text(key);
            Check(text.bad() == !value.is_string());
            const int64_t n = number.Int(key);
            const bool whole = value.is_number() && pl::detail::NumberFits<int64_t>(value);
            Check(number.bad() ? n == 0 && !whole : !value.is_null() && (!value.is_number() || n == pl::pub::InterfaceToInt64(value)));
            (void)flag.Switch(key);
            Check(flag.bad() ? !value.is_boolean() && !whole : !value.is_null() && !value.is_structured());
            (void)list.Texts(key);
            Check(list.bad() == !(value.is_array() && std::all_of(value.begin(), value.end(), [](const pl::Json& e) {
                                      return e.is_string();
                                  })));
        }
    }
    return 0;
}
