// What administrators type into site routes, over any text: domain and origin lists, certificate
// pairs and stored site records. No crash; an accepted domain or origin list holds nothing that
// could end an nginx directive; an accepted pair names a plain folder; a stored record that
// decodes renders. The first byte picks the input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../check.h"
#include "core/common/common.h"
#include "core/common/json.h"
#include "modules/certificates.h"
#include "modules/site_checks.h"
#include "modules/site_nginx.h"
#include "modules/site_record.h"
#include "public/checks.h"
#include "types/site.h"

using pl::fuzz::Check;

namespace {

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t nl = text.find('\n', from);
        out.emplace_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
        if (nl == std::string_view::npos) return out;
        from = nl + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
        case 1: {
            const bool origins = data[0] % 4 == 1;
            const auto entries = Lines(text);
            auto [bad, code] = pl::modules::CheckDomainPort(entries, origins, false);
            if (code != pl::modules::kDomainPortOk) break;
            for (const auto& e : entries) {
                const std::string t = pl::pub::ReplaceHttp(e);
                Check(pl::pub::IsNginxValue(t));
                Check(origins || t.find(':') == std::string::npos);
            }
            break;
        }
        case 2: {
            const size_t cut = text.find('\0');
            auto name = pl::modules::CheckCertPair(std::string(text.substr(0, cut)),
                                                   cut == std::string_view::npos ? "" : std::string(text.substr(cut + 1)));
            if (name.ok()) Check(pl::common::IsPlainComponent(*name));
            break;
        }
        default: {
            pl::Json row = pl::Json::object();
            row["server"] = pl::ValidUtf8(text);
            row["site_id"] = "fuzz_0";
            auto site = pl::modules::SiteJsonToBack(row);
            if (site.ok()) (void)pl::modules::RenderSiteConf(*site);
            break;
        }
    }
    return 0;
}
