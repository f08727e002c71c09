/*
 * Reads the per-site cache counters the engine leaves on disk and empties a site's cache folder.
 * Both functions build paths from the site id, so each first requires it to be a plain path
 * component.
 */
#include "public/speed_files.h"

#include <algorithm>

#include "core/common/common.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "public/convert.h"
#include "public/files.h"
#include "core/logging/logging.h"
#include "public/shell.h"
#include "types/paths.h"

namespace pl::pub {

std::string SpeedShowPath() { return types::WafRuleDir() + "speed_show.json"; }
std::string SpeedMapPath() { return types::WafRuleDir() + "speed.json"; }
std::string WwwRootDir() { return common::HostPath("/www/palisor/wwwroot"); }
std::string SpeedTotalDir() { return common::HostPath("/www/palisor/nginx/conf.d/waf/data/speed_total/"); }

namespace {

// The engine writes the number alone, sometimes with a line end after it.
int64_t CounterFile(const std::string& path) {
    auto text = ReadFileBytes(path);
    if (!text.ok()) return 0;
    int64_t n = 0;
    const std::string_view t = common::TrimSpaceView(*text);
    // Only digits are accepted, so a sign or stray text counts as 0, as do an absent file and a
    // number ParseInt64 refuses.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return common::ParseInt64(t, n) ? n : 0;
}

}  // namespace

Json SiteSpeedFigures(const std::string& site_id) {
    int64_t hit = 0, req = 0, today_hit = 0, today_req = 0;
    // Another id reads no file and gives four zeros.
    if (common::IsPlainComponent(site_id)) {
        const std::string dir = SpeedTotalDir() + site_id + "/";
        // The first ten characters are the date, which names the daily files.
        const std::string today = GetNowTimeStr().substr(0, 10);
        hit = CounterFile(dir + "hit.json");
        // The two files are read separately and may disagree; requests are never shown below hits:
        // 12 hits with a total of 10 give 12.
        req = std::max(hit, CounterFile(dir + "total.json"));
        today_hit = CounterFile(dir + "hit/" + today + ".json");
        today_req = std::max(today_hit, CounterFile(dir + "request/" + today + ".json"));
    }
    Json h = JsonRecord();
    h["hit"] = hit;
    h["req"] = req;
    h["today_hit"] = today_hit;
    h["today_req"] = today_req;
    return h;
}

bool EmptySiteCacheFolder(const std::string& site_id) {
    if (!common::IsPlainComponent(site_id)) {
        logging::Error("网站缓存目录不合法：", site_id);
        return false;
    }
    // Clears the folder's contents and passes ".well-known" as the name to spare, with the web
    // root as the permitted base.
    return DeleteFileAll(WwwRootDir() + "/" + site_id + "/*", {WwwRootDir()}, {".well-known"});
}

}  // namespace pl::pub
