/*
 * Builds the fixed list of places offered for regional rules and stores it as JSON when no
 * catalogue file exists yet. InitRegionCatalogue checks for the file, encodes what
 * DefaultRegionCatalogue returns and writes it.
 */
#include "providers/region_catalogue.h"

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/logging/logging.h"

namespace pl::providers {
namespace {

Json Names(std::initializer_list<const char*> names) {
    Json a = Json::array();
    for (const char* n : names) a.push_back(n);
    return a;
}

}  // namespace

Json DefaultRegionCatalogue() {
    Json c = JsonRecord();
    // Whole-area choices; "中国" is mainland China, "海外" everything outside it.
    c["common"] = Names({"中国", "海外", "全中国", "香港", "澳门", "台湾"});
    // A flat array of 31 names. Hong Kong, Macao and Taiwan are not among them; they are choices
    // under "common".
    c["province"] = Names({"北京", "天津", "河北", "山西", "内蒙古", "辽宁", "吉林", "黑龙江", "上海", "江苏", "浙江",
                           "安徽", "福建", "江西", "山东", "河南", "湖北", "湖南", "广东", "广西", "海南", "重庆",
                           "四川", "贵州", "云南", "西藏", "陕西", "甘肃", "青海", "宁夏", "新疆"});
    // One level deeper than the other two keys: "world" maps a continent to its array of
    // countries.
    Json world = JsonRecord();
    world["亚洲"] = Names({"日本", "韩国", "朝鲜", "蒙古", "新加坡", "马来西亚", "泰国", "越南", "菲律宾", "印度尼西亚",
                          "柬埔寨", "老挝", "缅甸", "印度", "巴基斯坦", "孟加拉国", "斯里兰卡", "尼泊尔", "哈萨克斯坦",
                          "乌兹别克斯坦", "伊朗", "伊拉克", "以色列", "沙特阿拉伯", "阿联酋", "卡塔尔", "土耳其"});
    world["欧洲"] = Names({"英国", "法国", "德国", "意大利", "西班牙", "葡萄牙", "荷兰", "比利时", "瑞士", "奥地利",
                          "瑞典", "挪威", "丹麦", "芬兰", "爱尔兰", "波兰", "捷克", "匈牙利", "罗马尼亚", "希腊",
                          "乌克兰", "俄罗斯"});
    world["北美洲"] = Names({"美国", "加拿大", "墨西哥", "古巴", "巴拿马", "哥斯达黎加"});
    world["南美洲"] = Names({"巴西", "阿根廷", "智利", "哥伦比亚", "秘鲁", "委内瑞拉", "乌拉圭"});
    world["非洲"] = Names({"埃及", "南非", "尼日利亚", "肯尼亚", "埃塞俄比亚", "摩洛哥", "阿尔及利亚", "加纳"});
    world["大洋洲"] = Names({"澳大利亚", "新西兰", "斐济", "巴布亚新几内亚"});
    c["world"] = std::move(world);
    return c;
}

void InitRegionCatalogue() {
    const std::string path = common::AbsPath("./config/citys.json");
    if (common::PathExists(path)) return;
    auto text = JsonEncodeIndent(DefaultRegionCatalogue());
    // Nothing has been written at this point, so the next start tries again.
    if (!text.ok()) return;
    (void)common::MkdirAll(common::AbsPath("./config"));
    // The write is atomic because a half-written file would count as existing and be kept by the
    // check above.
    if (Err e = common::WriteFileAtomic(path, *text, 0644)) logging::Error("写入地区配置文件失败：", e);
}

}  // namespace pl::providers
