/*
 * These handlers manage the DNS vendor accounts kept in the dns_info table and relay record and
 * domain operations to Aliyun or to Tencent's DNSPod. Each one decodes its request into a struct
 * first and answers with Fail when that or a later check fails. Creating an account tries the key
 * at the vendor, wraps it and inserts the row in a transaction; vendor routes then load the key by
 * vendor name, make the call and pass on or reshape the reply. The domain check runs CheckDomainIp
 * to reject malformed entries before GetDomainAndIp splits the rest. The handler object holds no
 * state, so the account table and the vendors carry everything between requests.
 */
#include "modules/wafmaster.h"

#include <algorithm>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/registry.h"
#include "core/request.h"
#include "modules/dns_vendor.h"
#include "modules/wafmastersite.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/database.h"
#include "public/db_helpers.h"
#include "public/root_domain.h"
#include "public/validate/validate.h"
#include "types/dns.h"

namespace pl::modules {
namespace {

using core::Fail;
using core::ResponsePtr;
using core::Success;
using dns::DisplayName;

// The dns_name values DeleteDnsRecord removes. They go through the checks first and then through
// one transaction, in list order.
struct NameListParams {
    std::vector<std::string> name_list;
    PL_RECORD(NameListParams, PL_FIELD(name_list, "name_list"))
};

// Filters and paging of GetDnsList. An empty keyword or an id of 0 means no filter. The struct is
// turned back into JSON for SimplePage, so the field names given here are the ones the pager sees.
struct ListParams {
    std::string keyword;
    int64_t p = 0;
    int64_t p_size = 0;
    int64_t id = 0;
    PL_RECORD(ListParams, PL_FIELD(keyword, "keyword"), PL_FIELD(p, "p"), PL_FIELD(p_size, "p_size"), PL_FIELD(id, "id"))
};

// The value picks the source of the choice list: "dns" gives the fixed pair, anything else reads
// the stored accounts.
struct TypesParams {
    std::string types;
    PL_RECORD(TypesParams, PL_FIELD(types, "types"))
};

// The domain and its grade are forwarded to DNSPod, while types only decides whether the call is
// made at all.
struct AllowLineParams {
    std::string domain;
    std::string domain_grade;
    std::string types;
    PL_RECORD(AllowLineParams, PL_FIELD(domain, "domain"), PL_FIELD(domain_grade, "domain_grade"),
              PL_FIELD(types, "types"))
};

// For GetDnsDomainList, types selects both the account row and the vendor branch, and keyword
// narrows the domains by substring.
struct DomainListParams {
    int64_t p = 0;
    int64_t p_size = 0;
    std::string keyword;
    std::string types;
    PL_RECORD(DomainListParams, PL_FIELD(p, "p"), PL_FIELD(p_size, "p_size"), PL_FIELD(keyword, "keyword"),
              PL_FIELD(types, "types"))
};

// The entries of domains may mix host names, wildcard names and addresses, each with or without a
// port. The types field names the vendor whose account is consulted.
struct CheckParams {
    std::vector<std::string> domains;
    std::string types;
    PL_RECORD(CheckParams, PL_FIELD(domains, "domains"), PL_FIELD(types, "types"))
};

using dns::At;

// Database rows and vendor replies are both read through this helper. The conversion is left to
// InterfaceToString, because a typed get on a value of another JSON type would throw.
std::string Text(const Json& row, const char* key) { return pub::InterfaceToString(At(row, key)); }

// An account is keyed by its vendor name, not by its id. A failed count comes back as an error and
// not as false, so a database failure is not mistaken for a missing account.
Result<bool> AccountExists(const std::string& name) {
    auto n = pub::M("dns_info").Where("dns_name = ?", name).Count(true);
    if (!n.ok()) return n.err();
    return *n > 0;
}

// The wrapped pair as the JSON of api_key.
Result<std::string> WrappedJson(const types::ApiKey& key) {
    // Encryption comes before encoding, so the column holds the wrapped form. GetDnsList and
    // GetDnsDomainList undo this in the opposite order: JsonDecode, FromJson, then DecryptApiKey.
    // A change to one side needs the same change on the other.
    auto wrapped = dns::EncryptApiKey(key);
    if (!wrapped.ok()) return wrapped.err();
    return JsonEncode(ToJson(*wrapped));
}

// What a DNSPod route answers: the vendor's response, its API error as a refusal, any other
// failure as a fault (500).
ResponsePtr TencentRoute(const std::string& action, const Json& params, bool other_as_fail = false) {
    // A key that cannot be loaded is an ordinary refusal, and no vendor call is made.
    auto key = dns::GetApiKey("tencent");
    if (!key.ok()) return Fail(key.err());
    auto r = dns::TencentCall(*key, action, params);
    if (r.ok()) return Success(r.body);
    // Without api_error the failure is not DNSPod's own answer. Passing other_as_fail turns this
    // case into a refusal as well, which DeleteRecord uses.
    if (!r.api_error && !other_as_fail) ThrowPanic(r.err.Error());
    return Fail(r.err);
}

// Unlike TencentRoute, this makes each failure a refusal and raises no panic. Reads set pass_body
// to hand over the vendor's reply; the writes clear it and answer with a bare success.
ResponsePtr AliyunRoute(const std::string& action, const std::map<std::string, std::string>& params, bool pass_body) {
    auto key = dns::GetApiKey("aliyun");
    if (!key.ok()) return Fail(key.err());
    auto r = dns::AliyunCall(*key, action, params);
    if (!r.ok()) return Fail(r.err);
    return pass_body ? Success(r.body) : Success();
}

// Maps an Aliyun record to the keys the domain list uses for both vendors. TencentParse builds the
// same shape from DNSPod's field names, so a key renamed here must be renamed there too.
Json AliyunParse(const Json& rec) {
    Json p = JsonRecord();
    std::string address = Text(rec, "Value");
    // An MX record carries its priority in the address text: the value mx.example.com with
    // priority 10 becomes "mx.example.com | 10". The is_number test comes first because get would
    // throw on a null or string priority.
    if (Text(rec, "Type") == "MX" && At(rec, "Priority").is_number())
        address += " | " + std::to_string(At(rec, "Priority").get<int64_t>());
    p["host"] = Text(rec, "RR");
    p["address"] = address;
    p["ttl"] = pub::InterfaceToInt64(At(rec, "TTL"));
    p["line"] = Text(rec, "Line");
    p["type"] = Text(rec, "Type");
    // The status is reduced to a number: the exact text ENABLE gives 1 and any other text gives 0.
    p["status"] = Text(rec, "Status") == "ENABLE" ? 1 : 0;
    return p;
}

// DNSPod calls the host part Name where Aliyun has RR. This form adds a weight and leaves the
// address as the plain value, without the MX priority suffix of AliyunParse.
Json TencentParse(const Json& rec) {
    Json p = JsonRecord();
    p["host"] = Text(rec, "Name");
    p["address"] = Text(rec, "Value");
    p["ttl"] = pub::InterfaceToInt64(At(rec, "TTL"));
    p["line"] = Text(rec, "Line");
    // A weight that is not a number, such as null, is shown as 0 instead of making get throw.
    p["weight"] = At(rec, "Weight").is_number() ? At(rec, "Weight").get<int64_t>() : 0;
    p["type"] = Text(rec, "Type");
    p["status"] = Text(rec, "Status") == "ENABLE" ? 1 : 0;
    return p;
}

// The result refers into body, so the caller must keep the reply alive while it loops. When the
// reply holds no record array, the static empty array gives a reference that stays valid and a
// loop that does nothing.
const Json& Records(const Json& body) {
    static const Json empty = Json::array();
    const Json& list = At(At(body, "DomainRecords"), "Record");
    if (list.is_array()) return list;
    return empty;
}

// Used both as the requested page size and in the test for further pages. The two must stay equal,
// or pages would be skipped or asked for beyond the end.
constexpr int64_t kAliyunPage = 500;
// Bounds the vendor calls for one domain. With 500 records a page the listing stops at 100 * 500 =
// 50000 records, whatever total the vendor reports.
constexpr int64_t kAliyunMaxPages = 100;

// Collects a domain's records page by page on a best-effort basis. If the first page fails the
// list is empty; if a later page fails it is skipped, so the result can be partial and the caller
// is not told.
Json AliyunDomainRecords(const types::ApiKey& key, const std::string& domain) {
    Json out = Json::array();
    auto first = dns::GetAliyunDomainParseList(key, domain, kAliyunPage, 1);
    if (!first.ok()) return out;
    for (const auto& rec : Records(*first)) out.push_back(AliyunParse(rec));
    const int64_t total = pub::InterfaceToInt64(At(*first, "TotalCount"));
    // Pages before k cover (k - 1) * 500 records, so page k is needed only while that is below the
    // total. A total of 1200 asks for page 2 (500 < 1200) and page 3 (1000 < 1200) and stops at 4
    // (1500). A total of exactly 500 needs no second page.
    for (int64_t k = 2; k <= kAliyunMaxPages && (k - 1) * kAliyunPage < total; ++k) {
        auto page = dns::GetAliyunDomainParseList(key, domain, kAliyunPage, k);
        if (!page.ok()) continue;
        for (const auto& rec : Records(*page)) out.push_back(AliyunParse(rec));
    }
    return out;
}

// Builds the part of a domain entry both vendors share. Subdomain and ParseList start as an empty
// object and an empty array, so a domain without fetched records still has containers of the right
// kind. The callers then add version, dns_server and the records.
Json DomainInfo(const std::string& name, const std::string& vendor, const std::string& chinese) {
    types::DnsDomainInfo d;
    d.RootDomain = name;
    d.Subdomain = Json::object();
    d.DnsName = vendor;
    d.ChineseName = chinese;
    d.ParseList = Json::array();
    return ToJson(d);
}

// The total is the length of the list handed in, so it counts entries after the caller's
// filtering.
Json ListReply(const Json& list) {
    Json out = JsonRecord();
    out["total"] = list.size();
    out["list"] = list;
    return out;
}

}  // namespace

// Both branches give entries of one shape under "name", so a form can read either without knowing
// its source. Only the stored-account branch can fail, since the fixed pair needs no query.
Result<Json> GetDnsManufacturerListV2(const std::string& types) {
    // Each choice carries a method array with one element. With vendor false both method names are
    // empty, which is the form of the "not set" choice.
    auto entry = [](const std::string& label, const std::string& value, bool vendor) {
        Json e = JsonRecord();
        e["label"] = label;
        e["value"] = value;
        Json m = JsonRecord();
        m["name"] = vendor ? "dns" : "";
        m["chinese_name"] = vendor ? "DNS轮询" : "";
        e["method"] = Json::array({m});
        return e;
    };
    Json names = Json::array();
    if (types == "dns") {
        names.push_back(entry("阿里云", "aliyun", true));
        names.push_back(entry("腾讯云", "tencent", true));
    } else {
        // Only accounts with status 1 are offered, so a disabled account disappears from the
        // choices without being deleted.
        auto rows = pub::M("dns_info").Field({"dns_name", "ps"}).Where("status = 1").Select();
        if (!rows.ok()) return Err("获取DNS托管商列表失败：" + rows.err().Error());
        for (const auto& row : *rows) {
            const std::string name = Text(row, "dns_name"), ps = Text(row, "ps");
            // Only the two known vendors get a label. A row with another dns_name keeps an empty
            // label and is left out of the choices.
            std::string label = name == "aliyun" ? "阿里云" : name == "tencent" ? "腾讯云" : "";
            if (label.empty()) continue;
            // The remark follows the label in brackets, so an aliyun account with the remark main
            // reads 阿里云(main).
            if (!ps.empty()) label += "(" + ps + ")";
            names.push_back(entry(label, name, true));
        }
        // The choice with the empty value comes last and is there even when no account is enabled,
        // so this branch does not return an empty list.
        names.push_back(entry("不设置", "", false));
    }
    Json out = JsonRecord();
    out["name"] = names;
    return out;
}

// The first malformed entry ends the check and its code is returned. "3" is no error: it is
// remembered while the loop goes on, so a list with one host name among addresses gives "3" unless
// a later entry is bad. An empty list gives "".
std::string CheckDomainIp(const std::vector<std::string>& entries) {
    std::string code;
    for (const auto& raw : entries) {
        std::string text = pub::ReplaceHttp(raw);
        // Searching backwards from position 0 tests the prefix only, so *.example.com becomes
        // example.com while a mark further in stays and is left to the host check.
        if (text.size() > 1 && text.rfind("*.", 0) == 0) text.erase(0, 2);
        if (!validate::IsHost(text)) return "2";
        std::string host = text;
        if (auto colon = text.find(':'); colon != std::string::npos) {
            host = text.substr(0, colon);
            std::string rest = text.substr(colon + 1);
            std::string port = rest.substr(0, rest.find(':'));
            // A dotted quad that is no address is caught before the host name test, so it gets its
            // own code "1" and not the general "2". The port is checked last, so an entry with a
            // bad host and a bad port reports the host.
            if (pub::IsStringValid(host) && !pub::CheckIp(host)) return "1";
            if (!pub::IsHostName(host)) return "2";
            if (!validate::IsPort(port)) return "0";
        }
        // Nothing resets the code to empty, so one host name settles it for the whole list.
        if (!pub::IsStringValid(host)) code = "3";
    }
    return code;
}

// Strips entries the same way as CheckDomainIp but reports no errors, so callers that need valid
// input run that check first. It inserts into the given sets without clearing them, and the sets
// drop duplicates among roots and addresses.
void GetDomainAndIp(const std::vector<std::string>& entries, std::set<std::string>& roots, std::set<std::string>& ips) {
    for (const auto& raw : entries) {
        std::string text = pub::ReplaceHttp(raw);
        if (text.size() > 1 && text.rfind("*.", 0) == 0) text.erase(0, 2);
        // Without a colon find returns npos, and substr then keeps the whole text.
        text = text.substr(0, text.find(':'));
        if (pub::IsStringValid(text) && pub::CheckIp(text)) {
            ips.insert(text);
            continue;
        }
        // An entry that yields no root domain is dropped silently, so the two sets together can be
        // smaller than the input.
        if (auto root = pub::GetRootDomain(text); !root.empty()) roots.insert(root);
    }
}

// The checks run from cheap to costly: empty fields, an existing account, the vendor's verdict on
// the key, then the wrapping. Nothing is written until all of them pass.
ResponsePtr Wafmaster::CreateApiKey(core::Request& r) {
    types::ApiKey in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // Trimming comes before the vendor check and the wrapping, so the pair that is tested is
    // exactly the pair that is stored, and a value made only of blanks counts as empty.
    in.SecretId = common::TrimSpace(in.SecretId);
    in.SecretKey = common::TrimSpace(in.SecretKey);
    if (in.SecretId.empty() || in.SecretKey.empty()) return Fail("SecretId和SecretKey都不有为空，请检查输入信息");
    // Built up front because two places answer with it: the check just below and the duplicate-key
    // case after the insert.
    const std::string exists_text = "规则名称[" + DisplayName(in.Types) + "]已存在";
    auto exists = AccountExists(in.Types);
    if (!exists.ok()) return Fail(exists.err());
    if (*exists) return Fail(exists_text);
    // The vendor is asked before the transaction opens, so a refused key is not stored and no
    // transaction stays open during a remote call.
    if (Err e = dns::CheckKeyAtVendor(in)) return Fail(e);
    auto json = WrappedJson(in);
    if (!json.ok()) return Fail(json.err());
    auto done = pub::MySqlWithClose([&](db::MySql& tx) -> Result<Json> {
        if (Err e = tx.Begin()) return e;
        Json row = JsonRecord();
        row["api_key"] = *json;
        row["dns_name"] = in.Types;
        // A new account starts with no domains. UpdateDnsRecord fills the column when a request
        // brings a domain list.
        row["domains"] = "";
        row["ps"] = in.Ps;
        row["create_time"] = clock::Unix();
        row["status"] = 1;
        auto id = tx.NewQuery().Table("dns_info").Insert(row);
        if (!id.ok()) {
            (void)tx.Rollback();
            return id.err();
        }
        if (Err e = tx.Commit()) return e;
        return Json(nullptr);
    });
    if (!done.ok()) {
        // The unique index turns a second, concurrent creation into a duplicate-key refusal.
        if (done.err().Error().find("Duplicate") != std::string::npos) return Fail(exists_text);
        return Fail(done.err());
    }
    (void)pub::WriteOptLog(DisplayName(in.Types) + "接管添加成功", 8, pub::GetUid(r));
    return Success("添加成功");
}

// Works in two modes. A request with both halves of a key replaces the pair after a vendor check;
// any other request keeps the stored pair and edits only status, domains and remark. Either way
// the whole row is written again, so fields not sent are taken from the row read first.
ResponsePtr Wafmaster::UpdateDnsRecord(core::Request& r) {
    types::ApiKey in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto exists = AccountExists(in.Types);
    if (!exists.ok()) return Fail(exists.err());
    if (!*exists) return Fail("规则名称[" + DisplayName(in.Types) + "]不存在");
    auto row = pub::M("dns_info")
                   .Field({"id", "dns_name", "status", "api_key", "domains", "ps", "create_time"})
                   .Where("dns_name = ?", in.Types)
                   .Order("create_time", "DESC")
                   .Find();
    if (!row.ok()) return Fail(row.err());
    types::ApiKey key = in;
    int64_t status = in.Status;
    if (!in.SecretId.empty() && !in.SecretKey.empty()) {
        // With a new pair the row's status stays as it is and the requested one is ignored. The
        // request's status counts only when the pair is left alone.
        status = pub::InterfaceToInt64(At(*row, "status"));
        if (Err e = dns::CheckKeyAtVendor(in)) return Fail(e);
    } else {
        // One filled half is not enough to replace the pair: both halves are overwritten with the
        // stored ones, so an old id is not combined with a new secret.
        auto stored = dns::GetApiKey(in.Types);
        if (!stored.ok()) return Fail(stored.err());
        key.SecretId = stored->SecretId;
        key.SecretKey = stored->SecretKey;
    }
    std::string domains = Text(*row, "domains");
    if (in.DomainList && !in.DomainList->empty()) {
        // The set sorts the names and removes duplicates, and each name gets a trailing comma:
        // b.com, a.com, b.com is stored as "a.com,b.com,". An absent or empty list leaves the
        // stored text unchanged.
        std::set<std::string> distinct(in.DomainList->begin(), in.DomainList->end());
        domains.clear();
        for (const auto& d : distinct) domains += d + ",";
    }
    // An empty remark means no change, not an erased remark.
    const std::string ps = in.Ps.empty() ? Text(*row, "ps") : in.Ps;
    // Set before wrapping, so that the wrapped record is built from the same status that goes into
    // the column.
    key.Status = status;
    auto json = WrappedJson(key);
    if (!json.ok()) return Fail(json.err());
    auto done = pub::MySqlWithClose([&](db::MySql& tx) -> Result<Json> {
        if (Err e = tx.Begin()) return e;
        Json set = JsonRecord();
        set["api_key"] = *json;
        set["dns_name"] = in.Types;
        set["domains"] = domains;
        set["ps"] = ps;
        // The original time is written back because GetDnsList sorts by it; a new value would move
        // the account to the top.
        set["create_time"] = pub::InterfaceToInt64(At(*row, "create_time"));
        set["status"] = status;
        auto n = tx.NewQuery().Table("dns_info").Where("dns_name = ?", in.Types).Update(set);
        if (!n.ok()) {
            (void)tx.Rollback();
            return Err("编辑规则失败：数据库更新失败 " + n.err().Error());
        }
        if (Err e = tx.Commit()) return Err("编辑规则失败：数据库更新失败 " + e.Error());
        return Json(nullptr);
    });
    if (!done.ok()) return Fail(done.err());
    (void)pub::WriteOptLog(DisplayName(in.Types) + "接管更新成功", 8, pub::GetUid(r));
    return Success("更新成功");
}

// Every name is checked before any row is deleted, so one unknown or used account refuses the
// whole request.
ResponsePtr Wafmaster::DeleteDnsRecord(core::Request& r) {
    NameListParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    if (in.name_list.empty()) return Fail("规则名称不能为空");
    for (const auto& name : in.name_list) {
        auto exists = AccountExists(name);
        if (!exists.ok()) return Fail(exists.err());
        if (!*exists) return Fail("规则名称[" + DisplayName(name) + "]不存在");
        // Load-balancing groups refer to an account by dns_name. Deleting one still in use would
        // leave those groups naming an account that no longer exists.
        auto used = pub::M("load_balance").Where("dns_name = ?", name).Count(true);
        if (!used.ok()) return Fail(used.err());
        if (*used > 0)
            return Fail("规则名称[" + DisplayName(name) + "]正在被使用，请解除与负载均衡分组的绑定后再删除！");
    }
    // All deletions share one transaction, so a failure at one name also takes back those already
    // done.
    auto done = pub::MySqlWithClose([&](db::MySql& tx) -> Result<Json> {
        if (Err e = tx.Begin()) return e;
        for (const auto& name : in.name_list) {
            auto n = tx.NewQuery().Table("dns_info").Where("dns_name = ?", name).Delete();
            if (!n.ok()) {
                (void)tx.Rollback();
                return Err("删除规则失败：从数据库删除数据失败 " + n.err().Error());
            }
        }
        if (Err e = tx.Commit()) return Err("删除规则失败：从数据库删除数据失败 " + e.Error());
        return Json(nullptr);
    });
    if (!done.ok()) return Fail(done.err());
    return Success("删除成功");
}

// Lists accounts with a live domain count from the vendor. The stored key has to be unwrapped for
// each row, and a single row that does not decode or decrypt fails the whole reply.
ResponsePtr Wafmaster::GetDnsList(core::Request& r) {
    ListParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto q = pub::M("dns_info").Field({"id", "dns_name", "status", "api_key", "domains", "ps", "create_time"});
    // The keyword matches the remark only. The vendor name is not searched.
    if (!in.keyword.empty()) q.Where("ps LIKE ?", "%" + in.keyword + "%");
    if (in.id != 0) q.Where("id = ?", in.id);
    q.Order("create_time", "DESC");
    auto page = pub::SimplePage(q, ToJson(in));
    if (!page.ok()) return Fail("获取列表失败：" + page.err().Error());
    Json list = Json::array();
    for (const auto& row : (*page)["list"]) {
        types::ListDnsData item;
        item.DnsName = Text(row, "dns_name");
        item.NameChinese = DisplayName(item.DnsName);
        item.Domains = Text(row, "domains");
        item.Ps = Text(row, "ps");
        item.CreateTime = pub::InterfaceToInt64(At(row, "create_time"));
        item.Status = pub::InterfaceToInt64(At(row, "status"));
        auto parsed = JsonDecode(Text(row, "api_key"));
        types::ApiKey stored;
        if (!parsed.ok()) return Fail("获取列表失败：" + parsed.err().Error());
        if (Err e = FromJson(*parsed, stored)) return Fail("获取列表失败：" + e.Error());
        auto key = dns::DecryptApiKey(stored);
        if (!key.ok()) return Fail(key.err());
        if (item.DnsName == "aliyun") {
            item.DomainTotal = dns::GetAliyunDnsList(*key);
        } else if (item.DnsName == "tencent") {
            auto n = dns::GetTencentDnsList();
            // A count that cannot be fetched is shown as 0, so a vendor failure does not hide the
            // account.
            item.DomainTotal = n.ok() ? *n : 0;
        }
        // The reply carries at most the first ten characters of SecretId followed by a fixed mask.
        // SecretKey is tested for being present but not copied into the item.
        if (!key->SecretId.empty() && !key->SecretKey.empty()) item.ApiKey = key->SecretId.substr(0, 10) + "**********";
        list.push_back(ToJson(item));
    }
    return Success(ListReply(list));
}

// A thin route over GetDnsManufacturerListV2, which takes a plain string and so can be called
// without a request.
ResponsePtr Wafmaster::GetDnsManufacturerList(core::Request& r) {
    TypesParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto out = GetDnsManufacturerListV2(in.types);
    if (!out.ok()) return Fail(out.err());
    return Success(*out);
}

ResponsePtr Wafmaster::GetAllowLine(core::Request& r) {
    AllowLineParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // Only tencent leads to a vendor call. Any other type gets this fixed text as a success,
    // before a key is loaded.
    if (in.types != "tencent") return Success("22");
    return TencentRoute("DescribeRecordLineList", Json{{"Domain", in.domain}, {"DomainGrade", in.domain_grade}});
}

// Creates a record at DNSPod only; CreateAliyunRecord is the counterpart. The JSON keys are the
// vendor's parameter names, so they must not follow a rename of the struct's fields.
ResponsePtr Wafmaster::CreateRecord(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    Json p = JsonRecord();
    p["Domain"] = in.Domain;
    p["SubDomain"] = in.SubDomain;
    p["RecordType"] = in.RecordType;
    p["RecordLine"] = in.RecordLine;
    p["Value"] = in.Value;
    return TencentRoute("CreateRecord", p);
}

// RecordId selects the record to change. The other fields are sent as given, so the request must
// bring the full record and not just the changed part.
ResponsePtr Wafmaster::ModifyRecord(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    Json p = JsonRecord();
    p["Domain"] = in.Domain;
    p["RecordId"] = in.RecordId;
    p["RecordType"] = in.RecordType;
    p["SubDomain"] = in.SubDomain;
    // Without a status the parameter is left out altogether instead of being sent as an empty
    // string.
    if (!in.Status.empty()) p["Status"] = in.Status;
    p["RecordLine"] = in.RecordLine;
    p["Value"] = in.Value;
    return TencentRoute("ModifyRecord", p);
}

ResponsePtr Wafmaster::DeleteRecord(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    // The last argument makes any failed call a refusal, where the other DNSPod routes raise a
    // fault for a failure that is not an API error.
    return TencentRoute("DeleteRecord", Json{{"Domain", in.Domain}, {"RecordId", in.RecordId}}, true);
}

// Sends no offset or limit, so how many records come back is up to DNSPod's defaults.
ResponsePtr Wafmaster::GetDnsRecord(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    return TencentRoute("DescribeRecordList", Json{{"Domain", in.Domain}});
}

// Adds a domain to the DNSPod account through CreateDomain; no record is created.
ResponsePtr Wafmaster::CreateDomainDnsRecord(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    return TencentRoute("CreateDomain", Json{{"Domain", in.Domain}});
}

// Returns the vendor's reply unchanged and asks for the first page only, so at most 500 records
// come back. AliyunDomainRecords is the variant that follows further pages.
ResponsePtr Wafmaster::GetAliyunDnsRecord(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    return AliyunRoute("DescribeDomainRecords", {{"DomainName", in.Domain}, {"PageNumber", "1"}, {"PageSize", "500"}},
                       true);
}

// The TTL is fixed at 600 and any TTL in the request is not used. SubDomain becomes Aliyun's RR,
// the host part without the domain.
ResponsePtr Wafmaster::CreateAliyunRecord(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    return AliyunRoute("AddDomainRecord",
                       {{"DomainName", in.Domain}, {"RR", in.SubDomain}, {"Type", in.RecordType}, {"Value", in.Value},
                        {"TTL", "600"}, {"Line", in.RecordLine}},
                       false);
}

// Aliyun finds the record by RecordId alone, so the domain name is not sent. In contrast to
// creation, the TTL is taken from the request.
ResponsePtr Wafmaster::ModifyAliyunRecord(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    int64_t ttl = 0;
    (void)common::ParseInt64(in.TTL, ttl);
    return AliyunRoute("UpdateDomainRecord",
                       {{"RecordId", std::to_string(in.RecordId)}, {"RR", in.SubDomain}, {"Type", in.RecordType},
                        {"Value", in.Value}, {"TTL", std::to_string(ttl)}, {"Line", in.RecordLine}},
                       false);
}

// Only the id is needed. It is turned into text because AliyunRoute takes its parameters as a map
// of strings.
ResponsePtr Wafmaster::DeleteAliyunRecord(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    return AliyunRoute("DeleteDomainRecord", {{"RecordId", std::to_string(in.RecordId)}}, false);
}

// Reads the account row itself, unwraps the key and then lists the vendor's domains with their
// records. Failing to get the domain list fails the request, while failing to get one domain's
// records only leaves that domain with fewer or none.
ResponsePtr Wafmaster::GetDnsDomainList(core::Request& r) {
    DomainListParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto row = pub::M("dns_info").Field({"dns_name", "status", "api_key"}).Where("dns_name = ?", in.types).Find();
    if (!row.ok()) return Fail(row.err());
    // A null row means no account for this vendor, which gets its own hint instead of a decoding
    // error further down.
    if (row->is_null()) return Fail("请先配置该厂商DNS接管");
    auto parsed = JsonDecode(Text(*row, "api_key"));
    if (!parsed.ok()) return Fail("获取列表失败：" + parsed.err().Error());
    types::ApiKey stored;
    if (Err e = FromJson(*parsed, stored)) return Fail("获取列表失败：" + e.Error());
    auto key = dns::DecryptApiKey(stored);
    if (!key.ok()) return Fail(key.err());
    const std::string chinese = DisplayName(in.types);
    // A case-sensitive substring test, with an empty keyword keeping everything. Both branches
    // apply it before the calls made for a single domain, so filtered domains cost no extra
    // requests.
    auto keep = [&](const std::string& name) { return in.keyword.empty() || name.find(in.keyword) != std::string::npos; };
    Json list = Json::array();
    if (in.types == "aliyun") {
        auto domains = dns::GetAliyunDomains(*key);
        if (!domains.ok()) return Fail(domains.err());
        const Json& all = At(At(*domains, "Domains"), "Domain");
        if (all.is_array()) {
            for (const auto& d : all) {
                const std::string name = Text(d, "DomainName");
                if (!keep(name)) continue;
                Json info = DomainInfo(name, "aliyun", chinese);
                info["version"] = Label(AliyunEditionChinese(), Text(d, "VersionCode"));
                // An edition code without a label is shown as the raw code, so a new edition at
                // the vendor does not appear blank.
                if (info["version"].get<std::string>().empty()) info["version"] = Text(d, "VersionCode");
                const bool ns = dns::GetAliyunDomainDns(*key, name);
                info["dns_server"] = ns;
                // Records are fetched only when the domain's DNS check holds. Otherwise parse_list
                // stays empty and up to 100 page requests are saved.
                if (ns) info["parse_list"] = AliyunDomainRecords(*key, name);
                list.push_back(std::move(info));
            }
        }
        return Success(ListReply(list));
    }
    if (in.types == "tencent") {
        auto takeover = dns::GetTencentTakeoverMap();
        auto reply = dns::TencentCall(*key, "DescribeDomainList", Json::object());
        // An API error is replaced by the fixed key-refused message, while any other failure keeps
        // its own text.
        if (!reply.ok()) return Fail(reply.api_error ? Err(dns::kTencentKeyRefused) : reply.err);
        const Json& fields = reply.Fields();
        // An account without domains is answered here with an empty list, before DomainList is
        // looked at.
        if (pub::InterfaceToInt64(At(At(fields, "DomainCountInfo"), "DomainTotal")) == 0) return Success(ListReply(list));
        if (At(fields, "DomainList").is_array()) {
            for (const auto& d : At(fields, "DomainList")) {
                const std::string name = Text(d, "Name");
                if (!keep(name)) continue;
                Json info = DomainInfo(name, "tencent", chinese);
                info["version"] = Text(d, "GradeTitle");
                auto it = takeover->find(name);
                // The flag is true only if the domain is in the map and marked there. An unknown
                // domain counts as false.
                info["dns_server"] = it != takeover->end() && it->second;
                // A domain that reports no records is not queried, which saves one vendor call for
                // each such domain.
                if (pub::InterfaceToInt64(At(d, "RecordCount")) != 0) {
                    auto recs = dns::TencentCall(*key, "DescribeRecordList", Json{{"Domain", name}});
                    const Json& rl = At(recs.Fields(), "RecordList");
                    // Records whose value contains "dnspod" are left out, so an NS record pointing
                    // to ns1.dnspod.net does not appear. When the call fails the domain is still
                    // listed, with an empty parse_list.
                    if (recs.ok() && rl.is_array())
                        for (const auto& rec : rl)
                            if (Text(rec, "Value").find("dnspod") == std::string::npos)
                                info["parse_list"].push_back(TencentParse(rec));
                }
                list.push_back(std::move(info));
            }
        }
        return Success(ListReply(list));
    }
    // Reached when the account exists but its type has no branch above; the answer is an empty
    // list and not an error.
    return Success(ListReply(list));
}

ResponsePtr Wafmaster::GetDnsStatusByDomain(core::Request& r) {
    types::DnsRecord in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto key = dns::GetApiKey("tencent");
    if (!key.ok()) return Fail(key.err());
    auto reply = dns::TencentCall(*key, "DescribeDomain", Json{{"Domain", in.Domain}});
    // The reverse of the domain list: here the vendor's own message is passed on for an API error
    // and a generic text covers every other failure.
    if (!reply.ok()) return Fail(reply.api_error ? reply.err : Err("获取域名信息失败"));
    return Success(reply.Fields());
}

// Works as a probe. For tencent the package query must succeed but its reply is not returned; for
// any other type it is enough that the key loads.
ResponsePtr Wafmaster::GetFreeInfo(core::Request& r) {
    types::ApiKey in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    auto key = dns::GetApiKey(in.Types);
    if (!key.ok()) return Fail(key.err());
    if (in.Types == "tencent") {
        auto reply = dns::TencentCall(*key, "DescribePackageDetail", Json::object());
        if (!reply.ok()) {
            // Splits failures the way TencentRoute does: a refusal for an API error, a fault for
            // the rest.
            if (!reply.api_error) ThrowPanic(reply.err.Error());
            return Fail(reply.err);
        }
    }
    return Success("");
}

// Tells for each root domain whether the vendor account has it and whether its DNS flag is set.
// The entries are validated first because GetDomainAndIp drops what it cannot use without
// reporting it.
ResponsePtr Wafmaster::CheckDnsDomain(core::Request& r) {
    CheckParams in;
    if (Err e = core::GetParamsFromRequestToStruct(r, in)) return Fail(e);
    const std::string code = CheckDomainIp(in.domains);
    // Codes "0", "1" and "2" stop here. "3" and the empty code both go on, since host names and
    // addresses are equally accepted.
    if (code == "0") return Fail("防护域名端口不正确,端口范围为1-65535");
    if (code == "1" || code == "2") return Fail("防护域名地址不正确，请参考如下正确填写：<br />192.168.10.10:8080");
    std::set<std::string> roots, ips;
    GetDomainAndIp(in.domains, roots, ips);
    // Addresses are only logged. They have no root domain, so the reply holds no entry for them.
    for (const auto& ip : ips) logging::Debug("域名检测地址：", ip);
    auto key = dns::GetApiKey(in.types);
    if (!key.ok()) return Fail(key.err());
    Json out = Json::object();
    // The root is the key of the reply object, so each root has one entry: add for being in the
    // account, ns for the DNS flag.
    auto put = [&](const std::string& root, bool add, bool ns) {
        Json v = JsonRecord();
        v["add_status"] = add;
        v["dns_status"] = ns;
        out[root] = v;
    };
    if (in.types == "tencent") {
        auto takeover = dns::GetTencentTakeoverMap();
        for (const auto& root : roots) {
            auto it = takeover->find(root);
            // A root missing from the map gets false for both, so dns_status is not true unless
            // add_status is.
            put(root, it != takeover->end(), it != takeover->end() && it->second);
        }
    } else if (in.types == "aliyun") {
        auto domains = dns::GetAliyunDomains(*key);
        if (!domains.ok()) return Fail(domains.err());
        // Maps every domain of the account to its DNS flag before the roots are matched, so the
        // lookup below follows the same pattern as the tencent branch.
        std::map<std::string, bool> held;
        const Json& all = At(At(*domains, "Domains"), "Domain");
        if (all.is_array())
            for (const auto& d : all) held[Text(d, "DomainName")] = dns::GetAliyunDomainDns(*key, Text(d, "DomainName"));
        for (const auto& root : roots) {
            auto it = held.find(root);
            put(root, it != held.end(), it != held.end() && it->second);
        }
    }
    // A type with no branch above, but with a key that loads, gives an empty object.
    return Success(out);
}

// The registry keeps a pointer, hence the static instance that lives until the program ends. A new
// handler also needs its own PL_METHOD entry here, since declaring it in the struct does not
// register it.
void RegisterWafmaster() {
    static Wafmaster instance;
    core::RegisterModule(
        &instance, "Wafmaster",
        {PL_METHOD(Wafmaster, CreateApiKey), PL_METHOD(Wafmaster, UpdateDnsRecord), PL_METHOD(Wafmaster, DeleteDnsRecord),
         PL_METHOD(Wafmaster, GetDnsList), PL_METHOD(Wafmaster, GetDnsManufacturerList),
         PL_METHOD(Wafmaster, GetAllowLine), PL_METHOD(Wafmaster, CreateRecord), PL_METHOD(Wafmaster, ModifyRecord),
         PL_METHOD(Wafmaster, DeleteRecord), PL_METHOD(Wafmaster, GetDnsRecord),
         PL_METHOD(Wafmaster, CreateDomainDnsRecord), PL_METHOD(Wafmaster, GetAliyunDnsRecord),
         PL_METHOD(Wafmaster, CreateAliyunRecord), PL_METHOD(Wafmaster, ModifyAliyunRecord),
         PL_METHOD(Wafmaster, DeleteAliyunRecord), PL_METHOD(Wafmaster, GetDnsDomainList),
         PL_METHOD(Wafmaster, GetDnsStatusByDomain), PL_METHOD(Wafmaster, GetFreeInfo),
         PL_METHOD(Wafmaster, CheckDnsDomain)});
}

}  // namespace pl::modules
