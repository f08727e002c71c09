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
#include "public/convert.h"
#include "public/db_helpers.h"
#include "public/ip_forms.h"
#include "public/rule_lists.h"
#include "types/paths.h"

namespace pl::cli::detail {
namespace {

namespace lists = pub::lists;

// Length of the random index given to each new entry. deleteIp finds entries by this index, so it
// has to tell them apart.
constexpr int kIndexLength = 20;

constexpr const char* kEmptyArgs = "参数不能为空";
constexpr const char* kBadArgs = "参数不合法!";
constexpr const char* kBadIp = "IP格式不合法";

// The list for an argument that must be exactly one of the digits "0" to the last kind.
const lists::ListInfo* ListFor(const std::string& arg, size_t kinds) {
    // The length test refuses "" and "10". With kinds = 2, "1" gives 1 and passes, while "2" gives
    // 2 and is refused. The test against '0' comes before the cast, which would turn a negative
    // difference into a huge number.
    if (arg.size() != 1 || arg[0] < '0' || static_cast<size_t>(arg[0] - '0') >= kinds) return nullptr;
    return lists::ByNumber(arg[0] - '0');
}

// The engine's answer does not change the command's result; a failure is logged by the call.
void NotifyEngine() { lists::NotifyEngine(); }

// A log entry that cannot be written is only reported to the program's log; the list change it
// describes stands and the command still succeeds.
void OptLog(const std::string& text, int64_t log_type) {
    if (auto e = pub::WriteOptLog(text, log_type, 1)) logging::Error("写入操作日志失败", e);
}

// A number as the list printer writes it: the shortest text that reads back to the same value,
// in exponent form (at least two exponent digits) when the exponent is below -4 or 6 or more.
std::string FormatNumber(double v) {
    // Large enough for both forms: the shortest scientific text of a double is short, and the
    // fixed form is used only for exponents from -4 to 5.
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
    const size_t e = text.find('e');
    if (e == std::string_view::npos) return std::string(text);  // inf, nan
    int exp = 0;
    const char* from = text.data() + e + 1;
    // std::from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is
    // read as part of the number.
    if (*from == '+') ++from;
    std::from_chars(from, text.data() + text.size(), exp);
    // 123456 is first written as 1.23456e+05; its exponent 5 sends it on to the fixed form,
    // 123456. 1234567 has exponent 6 and stays 1.234567e+06. At the lower end 0.0001 is printed in
    // full, but 0.00001 as 1e-05.
    if (exp < -4 || exp >= 6) return std::string(text);
    // This overwrites buf, which text still points into, so text must not be read after this line.
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

// A value on the printed list line: texts bare, lists in brackets with blanks between items.
void PrintValue(std::ostream& out, const Json& v) {
    // Calls itself for the items of arrays and objects: ["a",[1,true]] is printed as [a [1 true]],
    // and {"k":2} as map[k:2]. Texts are neither quoted nor escaped.
    if (v.is_string()) {
        out << v.get_ref<const std::string&>();
    } else if (v.is_number()) {
        // Integers pass through double as well, so a Unix time of 1700000000 is printed as
        // 1.7e+09.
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
        // JSON null ends up here.
        out << "<nil>";
    }
}

}  // namespace

// Arguments in order: "0" for IPv4 or "1" for IPv6, the list ("0" or "1"), the start address and,
// for IPv4, an optional end address. All of them are checked before the list file is touched.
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
    // Set only for IPv4; the IPv6 path works with the text in start.
    uint32_t start_n = 0, end_n = 0;
    std::string address;
    if (v4) {
        auto s = pub::Ipv4Number(start);
        if (!s) {
            Println(out, kBadIp);
            return kFailed;
        }
        start_n = *s;
        if (!end.empty()) {
            auto e = pub::Ipv4Number(end);
            if (!e) {
                Println(out, kBadIp);
                return kFailed;
            }
            end_n = *e;
            if (end_n < start_n) {
                Println(out, "起始IP不能大于结束IP");
                return kFailed;
            }
        } else {
            // Without an end the range is one address long, so both ends are stored alike.
            end = start;
            end_n = start_n;
        }
        address = end == start ? start : start + "-" + end;
    } else if (kind == "1") {
        if (auto e = pub::CheckIpv6Entry(start)) {
            Println(out, e.Error());
            return kFailed;
        }
        address = start;
    } else {
        Println(out, kBadArgs);
        return kFailed;
    }

    // Has to come before the lookup below, which uses the character as a digit and dereferences
    // the result without a null check.
    if (list_arg != "0" && list_arg != "1") {
        Println(out, kBadArgs);
        return kFailed;
    }
    const lists::ListInfo& lk = *lists::ByNumber(list_arg[0] - '0');
    constexpr const char* kDuplicate = "IP已添加";
    // The search for a duplicate and the append share one callback, so both see the same list.
    auto r = lists::UpdateIpList(lists::PathOf(lk), [&](Json& list) -> Err {
        for (const auto& entry : list) {
            const std::string entry_kind = lists::IpKind(entry);
            const bool dup = v4 ? entry_kind == "v4" && lists::IpNumber(entry, lists::kStart) == start_n &&
                                      lists::IpNumber(entry, lists::kEnd) == end_n
                                : entry_kind == "v6" && lists::IpText(entry, lists::kStart).find(start) != std::string::npos;
            if (dup) return Err(kDuplicate);
        }
        // IPv4 ends are stored as numbers, an IPv6 address as text with an empty end. The kind
        // written here, "v4" or "v6", is what later tells the two forms apart.
        list.push_back(v4 ? lists::NewIpEntry(static_cast<int64_t>(start_n), static_cast<int64_t>(end_n), "",
                                              clock::Unix(), "v4", pub::RandomStr(kIndexLength))
                          : lists::NewIpEntry(start, "", "", clock::Unix(), "v6", pub::RandomStr(kIndexLength)));
        // The new entry was put at the end, so the list is sorted again before it is saved.
        lists::SortIpList(list);
        return {};
    });
    if (!r.ok()) {
        // Encoding and write failures print just "err"; other failures, the duplicate among them,
        // print their own text.
        Println(out, r.stage == lists::Update::kWrite || r.stage == lists::Update::kEncode ? "err" : r.err.Error());
        return kFailed;
    }
    // Reached only after the update succeeded, so the engine is not asked to re-read its rules for
    // a change that failed.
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
    // Accepts "0" to "5", where getIp and deleteIp stop at "1".
    const lists::ListInfo* lk = ListFor(args[0], 6);
    if (!lk) {
        Println(out, kBadArgs);
        return kFailed;
    }
    if (auto e = lists::EmptyList(lists::PathOf(*lk))) {
        Println(out, e.Error());
        return kFailed;
    }
    NotifyEngine();
    // The same text goes to the operation log and to the operator.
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
    // Only "0" and "1" are taken here: the code below expects a list of IP entries.
    const lists::ListInfo* lk = ListFor(args[0], 2);
    if (!lk) {
        Println(out, kBadArgs);
        return kFailed;
    }
    auto list = lists::ReadIpList(lists::PathOf(*lk));
    if (!list.ok()) {
        Println(out, lists::kReadFailed);
        return kFailed;
    }
    Json shown = Json::array();
    // Each entry is a copy, so rewriting its addresses for display leaves the list that was read
    // as it is.
    for (auto entry : *list) {
        const std::string kind = lists::IpKind(entry);
        // Entries of kind ip_group are left out of the output.
        if (kind == "ip_group") continue;
        if (kind != "v6") {
            // Entries other than IPv6 hold numbers, which are turned into address text for
            // printing. The size test skips a field that a short entry lacks, as assigning to it
            // would lengthen the entry.
            for (size_t i : {lists::kStart, lists::kEnd})
                if (i < entry.size()) entry[i] = pub::LongToIp(lists::IpNumber(entry, i));
        }
        shown.push_back(std::move(entry));
    }
    PrintValue(out, shown);
    out << '\n';
    return kOk;
}

// Removes every entry whose index text equals the second argument, then logs what was removed.
int deleteIp(std::ostream& out, const Args& args) {
    if (args.empty()) {
        Println(out, kEmptyArgs);
        return kFailed;
    }
    const lists::ListInfo* lk = ListFor(args[0], 2);
    if (!lk) return kFailed;
    if (args.size() < 2) {
        Println(out, kEmptyArgs);
        return kFailed;
    }
    const std::string& index = args[1];
    std::vector<std::string> removed;
    auto r = lists::UpdateIpList(lists::PathOf(*lk), [&](Json& list) -> Err {
        auto& items = list.get_ref<Json::array_t&>();
        // Goes from the back, so an erase shifts only entries already visited. The test happens
        // before the decrement: three items give 2, 1, 0, and an empty list gives no round at all.
        for (size_t i = items.size(); i-- > 0;) {
            const Json& v = lists::IpAt(items[i], lists::kIndex);
            if (!v.is_string() || v.get_ref<const std::string&>() != index) continue;
            // The description must be taken before the erase, which destroys the entry and leaves
            // v dangling.
            removed.push_back(lists::IpEntryText(items[i]));
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Finding no match is not an error: removed stays empty and the command carries on.
        return {};
    });
    if (!r.ok()) {
        // A failed read has one common message; for the other stages the text belongs to the
        // chosen list.
        Println(out, r.stage == lists::Update::kRead ? lists::kReadFailed : lk->delete_write_failed);
        return kFailed;
    }
    // Joined with commas in order of removal, so the entry that stood last in the list comes
    // first.
    std::string described;
    for (const auto& d : removed) {
        if (!described.empty()) described += ",";
        described += d;
    }
    NotifyEngine();
    OptLog(language::Format("%s删除【%s】", lk->name, described), lk->log_type);
    Println(out, "删除成功");
    return kOk;
}

}  // namespace pl::cli::detail
