// The engine's allow and deny lists: adding, listing and removing IP entries, and emptying any
// of the six lists. Each command reads, changes and writes its file in one pass, only after
// every check has passed, then asks the engine to re-read its rules.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/language/format.h"
#include "core/logging/logging.h"
#include "public/checks.h"
#include "public/convert.h"
#include "public/db_helpers.h"
#include "public/engine_control.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/ip_search.h"
#include "types/paths.h"

namespace pl::cli::detail {
namespace {

struct ListKind {
    const char* name;  // in messages and the operation log
    const char* file;  // under the engine's rule folder
    int64_t log_type;
    const char* write_failed;  // what delete_ip prints when the write fails
};

constexpr ListKind kLists[] = {
    {"IP白名单", "ip_white.json", 12, "写入IP白名单配置失败"},
    {"IP黑名单", "ip_black.json", 13, "写入IP黑名单配置失败"},
    {"UA白名单", "ua_white.json", 14, ""},
    {"UA黑名单", "ua_black.json", 15, ""},
    {"URI白名单", "url_white.json", 16, ""},
    {"URI黑名单", "url_black.json", 17, ""},
};

// Positions of the values of an IP list entry.
enum : size_t { kStart = 0, kEnd = 1, kNotes = 2, kTime = 3, kOpen = 4, kCount = 5, kKind = 6, kIndex = 7 };

constexpr int kEngineTimeoutSeconds = 2;
constexpr int kIndexLength = 20;

constexpr const char* kEmptyArgs = "参数不能为空";
constexpr const char* kBadArgs = "参数不合法!";
constexpr const char* kReadFailed = "读取文件失败!";
constexpr const char* kBadIp = "IP格式不合法";

std::string ListPath(const ListKind& k) { return types::WafRuleDir() + k.file; }

// The list for an argument that must be exactly one of the digits "0" to the last kind.
const ListKind* ListFor(const std::string& arg, size_t kinds) {
    if (arg.size() != 1 || arg[0] < '0' || static_cast<size_t>(arg[0] - '0') >= kinds) return nullptr;
    return &kLists[arg[0] - '0'];
}

// The entries of an IP list: a missing file is an empty list; nullopt when the file cannot be
// read or is no JSON array of arrays.
std::optional<Json> ReadIpList(const std::string& path) {
    auto data = pub::ReadFileBytes(path);
    if (!data.ok()) {
        if (pub::IsNotExist(data.err())) return Json::array();
        return std::nullopt;
    }
    auto list = JsonDecode(*data);
    if (!list.ok()) return std::nullopt;
    if (list->is_null()) return Json::array();
    if (!list->is_array()) return std::nullopt;
    for (const auto& e : *list)
        if (!e.is_array()) return std::nullopt;
    return std::move(*list);
}

Err WriteIpList(const std::string& path, const Json& list) {
    auto text = JsonEncode(list);
    if (!text.ok()) return text.err();
    return pub::WriteEngineFile(path, *text);
}

// Asks the engine to re-read its rule files. Its answer does not change the command's result;
// a failure is logged by the call itself.
void NotifyEngine() { (void)pub::EngineNotify(pub::kUpdateRule, kEngineTimeoutSeconds); }

void OptLog(const std::string& text, int64_t log_type) {
    if (auto e = pub::WriteOptLog(text, log_type, 1)) logging::Error("写入操作日志失败", e);
}

const Json& At(const Json& entry, size_t i) {
    static const Json null;
    return i < entry.size() ? entry[i] : null;
}

std::string TextAt(const Json& entry, size_t i) {
    const Json& v = At(entry, i);
    return v.is_string() ? v.get<std::string>() : pub::InterfaceToString(v);
}

std::string KindOf(const Json& entry) {
    const Json& v = At(entry, kKind);
    return v.is_string() ? v.get<std::string>() : std::string();
}

uint32_t NumberAt(const Json& entry, size_t i) { return static_cast<uint32_t>(pub::InterfaceToInt(At(entry, i))); }

// A decimal integer with an optional sign; the error reads like the parser's own.
Result<int64_t> ParseInt(const std::string& text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || (s.front() == '-' && s.size() == 1) || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
        p != s.data() + s.size())
        return Err("parsing \"" + text + "\": invalid syntax");
    if (ec == std::errc::result_out_of_range) return Err("parsing \"" + text + "\": value out of range");
    return n;
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// A number as the list printer writes it: the shortest text that reads back to the same value,
// in exponent form (at least two exponent digits) when the exponent is below -4 or 6 or more.
std::string FormatNumber(double v) {
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
    const size_t e = text.find('e');
    if (e == std::string_view::npos) return std::string(text);  // inf, nan
    int exp = 0;
    const char* from = text.data() + e + 1;
    if (*from == '+') ++from;
    std::from_chars(from, text.data() + text.size(), exp);
    if (exp < -4 || exp >= 6) return std::string(text);
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

// A value on the printed list line: texts bare, lists in brackets with blanks between items.
void PrintValue(std::ostream& out, const Json& v) {
    if (v.is_string()) {
        out << v.get_ref<const std::string&>();
    } else if (v.is_number()) {
        out << FormatNumber(v.get<double>());
    } else if (v.is_boolean()) {
        out << (v.get<bool>() ? "true" : "false");
    } else if (v.is_array()) {
        out << '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out << ' ';
            first = false;
            PrintValue(out, item);
        }
        out << ']';
    } else if (v.is_object()) {
        out << "map[";
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            if (!first) out << ' ';
            first = false;
            out << k << ':';
            PrintValue(out, item);
        }
        out << ']';
    } else {
        out << "<nil>";
    }
}

}  // namespace

int addIpList(std::ostream& out, const Args& args) {
    if (args.empty()) return kFailed;
    const std::string kind = Arg(args, 0);
    const std::string list_arg = Arg(args, 1);
    const std::string start = Arg(args, 2);
    std::string end = Arg(args, 3);
    if (start.empty()) {
        Println(out, "起始IP不能为空");
        return kFailed;
    }

    const bool v4 = kind == "0";
    uint32_t start_n = 0, end_n = 0;
    std::string address;
    if (v4) {
        // The number form must read back: an IPv4-mapped IPv6 text passes the address test
        // but has no IPv4 number.
        auto s = pub::IpToLong(start);
        if (!pub::IsIpv4(start) || !s.ok()) {
            Println(out, kBadIp);
            return kFailed;
        }
        start_n = *s;
        if (!end.empty()) {
            auto e = pub::IpToLong(end);
            if (!pub::IsIpv4(end) || !e.ok()) {
                Println(out, kBadIp);
                return kFailed;
            }
            end_n = *e;
            if (end_n < start_n) {
                Println(out, "起始IP不能大于结束IP");
                return kFailed;
            }
        } else {
            end = start;
            end_n = start_n;
        }
        address = end == start ? start : start + "-" + end;
    } else if (kind == "1") {
        const auto pieces = Split(start, '/');
        if (pieces.size() >= 2 && pub::IsIpv6(pieces[0])) {
            // One prefix length only: anything after a second "/" is no address.
            if (pieces.size() > 2) {
                Println(out, kBadIp);
                return kFailed;
            }
            auto bits = ParseInt(pieces[1]);
            if (!bits.ok()) {
                Println(out, bits.err().Error());
                return kFailed;
            }
            if (*bits < 5 || *bits > 128) {
                Println(out, kBadIp);
                return kFailed;
            }
        } else if (!pub::IsIpv6(pieces[0])) {
            Println(out, "IP格式不正确");
            return kFailed;
        }
        address = start;
    } else {
        Println(out, kBadArgs);
        return kFailed;
    }

    if (list_arg != "0" && list_arg != "1") {
        Println(out, kBadArgs);
        return kFailed;
    }
    const ListKind& lk = kLists[list_arg[0] - '0'];
    const std::string path = ListPath(lk);
    // Held from the read to the write: the console edits the same file.
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) {
        Println(out, lock.err().Error());
        return kFailed;
    }
    auto list = ReadIpList(path);
    if (!list) {
        Println(out, kReadFailed);
        return kFailed;
    }

    for (const auto& entry : *list) {
        const std::string entry_kind = KindOf(entry);
        const bool dup = v4 ? entry_kind == "v4" && NumberAt(entry, kStart) == start_n && NumberAt(entry, kEnd) == end_n
                            : entry_kind == "v6" && TextAt(entry, kStart).find(start) != std::string::npos;
        if (dup) {
            Println(out, "IP已添加");
            return kFailed;
        }
    }

    Json entry = Json::array();
    if (v4) {
        entry.push_back(static_cast<int64_t>(start_n));
        entry.push_back(static_cast<int64_t>(end_n));
    } else {
        entry.push_back(start);
        entry.push_back("");
    }
    entry.push_back("");
    entry.push_back(clock::Unix());
    entry.push_back(1);
    entry.push_back(0);
    entry.push_back(v4 ? "v4" : "v6");
    entry.push_back(pub::RandomStr(kIndexLength));
    list->push_back(std::move(entry));

    auto& items = list->get_ref<Json::array_t&>();
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
        return pub::InterfaceToInt(At(a, kTime)) > pub::InterfaceToInt(At(b, kTime));
    });

    if (WriteIpList(path, *list)) {
        Println(out, "err");
        return kFailed;
    }
    NotifyEngine();
    OptLog(language::Format("%s设置【%s】成功", lk.name, address), lk.log_type);
    Println(out, "设置成功!");
    return kOk;
}

int clearList(std::ostream& out, const Args& args) {
    if (args.empty()) {
        Println(out, kEmptyArgs);
        return kFailed;
    }
    const ListKind* lk = ListFor(args[0], std::size(kLists));
    if (!lk) {
        Println(out, kBadArgs);
        return kFailed;
    }
    if (auto e = pub::WriteEngineFile(ListPath(*lk), "[]")) {
        Println(out, e.Error());
        return kFailed;
    }
    NotifyEngine();
    const std::string text = language::Format("清空%s成功", lk->name);
    OptLog(text, lk->log_type);
    Println(out, text);
    return kOk;
}

int getIp(std::ostream& out, const Args& args) {
    if (args.empty()) {
        Println(out, kEmptyArgs);
        return kFailed;
    }
    const ListKind* lk = ListFor(args[0], 2);
    if (!lk) {
        Println(out, kBadArgs);
        return kFailed;
    }
    auto list = ReadIpList(ListPath(*lk));
    if (!list) {
        Println(out, kReadFailed);
        return kFailed;
    }
    Json shown = Json::array();
    for (auto entry : *list) {
        const std::string kind = KindOf(entry);
        if (kind == "ip_group") continue;
        if (kind != "v6") {
            for (size_t i : {kStart, kEnd})
                if (i < entry.size()) entry[i] = pub::LongToIp(NumberAt(entry, i));
        }
        shown.push_back(std::move(entry));
    }
    PrintValue(out, shown);
    out << '\n';
    return kOk;
}

int deleteIp(std::ostream& out, const Args& args) {
    if (args.empty()) {
        Println(out, kEmptyArgs);
        return kFailed;
    }
    const ListKind* lk = ListFor(args[0], 2);
    if (!lk) return kFailed;
    if (args.size() < 2) {
        Println(out, kEmptyArgs);
        return kFailed;
    }
    const std::string& index = args[1];
    const std::string path = ListPath(*lk);
    auto lock = pub::EngineFileLock::Acquire(path);
    if (!lock.ok()) {
        Println(out, lock.err().Error());
        return kFailed;
    }
    auto list = ReadIpList(path);
    if (!list) {
        Println(out, kReadFailed);
        return kFailed;
    }

    auto& items = list->get_ref<Json::array_t&>();
    std::vector<std::string> removed;
    for (size_t i = items.size(); i-- > 0;) {
        const Json& v = At(items[i], kIndex);
        if (!v.is_string() || v.get_ref<const std::string&>() != index) continue;
        const Json& entry = items[i];
        const std::string kind = KindOf(entry);
        if (kind == "v4") {
            const uint32_t s = NumberAt(entry, kStart), e = NumberAt(entry, kEnd);
            removed.push_back(s == e ? pub::LongToIp(s) : pub::LongToIp(s) + "-" + pub::LongToIp(e));
        } else {
            removed.push_back(TextAt(entry, kStart));
        }
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::string described;
    for (const auto& d : removed) {
        if (!described.empty()) described += ",";
        described += d;
    }

    if (WriteIpList(path, *list)) {
        Println(out, lk->write_failed);
        return kFailed;
    }
    NotifyEngine();
    OptLog(language::Format("%s删除【%s】", lk->name, described), lk->log_type);
    Println(out, "删除成功");
    return kOk;
}

}  // namespace pl::cli::detail
