/*
 * Turns pasted lines into new entries for an IP, User-Agent or URI list and merges them into the
 * list's file, and rewrites single groups in the IP group file. An import runs in three steps on
 * one batch: the lines are parsed and deduplicated, each stored entry is then shown to the batch
 * so that lines already in the file are dropped, and what remains is handed out as records while
 * the file is written. Batches and group members refer to their lines by number, so the
 * ImportLines object must outlive them. Both rewrites hold the file's lock from the read to the
 * write.
 */
#include "public/list_import.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "core/common/json.h"
#include "core/common/memory.h"
#include "core/common/streamed.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/language/format.h"
#include "public/convert.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/files_streamed.h"
#include "public/ip_forms.h"
#include "public/list_scan.h"

namespace pl::pub::lists {
namespace {

// Length of the random Index given to each new entry.
constexpr int kIndexLength = 20;
// A file this large leaves enough freed memory behind to hand back.
constexpr size_t kLargeFileBytes = 4 << 20;
// What follows the prefix on the line, trimmed, is the group's name.
constexpr std::string_view kGroupLinePrefix = "#ip_group:";

// n counts from 1; callers pass i + 1 for their loop index.
std::string LineError(size_t n, const std::string& reason) {
    return language::Format("第%d行：%s", static_cast<int64_t>(n), reason);
}

// The seed lets two texts be chained into one hash, as UrlHash does. The last step folds high bits
// into the low ones, which are what KeyIndex uses to pick a slot and to compare.
uint64_t HashBytes(std::string_view s, uint64_t seed = 1469598103934665603ull) {
    uint64_t h = seed;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h ^ (h >> 29);
}
// Both bounds fit side by side in 64 bits, and the odd multiplier and the shift lose nothing, so
// two different ranges get different 64-bit hashes. The table keeps just the low 32 bits, so keys
// still have to be compared.
uint64_t HashNumbers(uint32_t a, uint32_t b) {
    uint64_t x = (static_cast<uint64_t>(a) << 32 | b) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 31);
}

// An open-addressing table of entry numbers found by a key hash; the caller compares keys.
class KeyIndex {
public:
    // same(n) says whether entry n really has the key. Returning !found stops the probe at the
    // first match.
    template <class Same>
    bool Has(uint64_t hash, Same same) const {
        bool found = false;
        Each(hash, [&](uint32_t n) {
            if (same(n)) found = true;
            return !found;
        });
        return found;
    }
    // Calls fn for every number stored under the hash until fn gives false.
    template <class Fn>
    void Each(uint64_t hash, Fn fn) const {
        // Without slots the mask below would wrap to the largest size_t and the loop would read
        // past the vector.
        if (slots_.empty()) return;
        // The slot count is a power of two (64 doubled some number of times), so the mask works as
        // a modulo.
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            // An empty slot ends the run of colliding entries. This holds because nothing is ever
            // removed from the table, and the loop ends because Insert leaves at least half of the
            // slots empty.
            if (s.ref == 0) return;
            if (s.hash == static_cast<uint32_t>(hash) && !fn(s.ref - 1)) return;
        }
    }
    // Makes room so that this many inserts into an empty table cause no Grow: 100 entries go 64,
    // 128, 256, and the hundredth insert needs 200 slots. It does not shrink a table.
    void Reserve(size_t entries) {
        size_t n = 64;
        while (n < entries * 2) n *= 2;
        if (n > slots_.size()) {
            std::vector<Slot> old = std::move(slots_);
            slots_.assign(n, Slot{});
            for (const Slot& s : old)
                if (s.ref) Place(s);
        }
    }
    // Does not look for duplicates: several numbers may sit under one hash, and callers that want
    // unique keys call Has first. The number is stored plus one because 0 marks an empty slot.
    void Insert(uint64_t hash, uint32_t n) {
        if ((used_ + 1) * 2 > slots_.size()) Grow();
        Place({static_cast<uint32_t>(hash), n + 1});
        ++used_;
    }

private:
    struct Slot {
        uint32_t hash = 0, ref = 0;  // ref 0: empty
    };
    // Needs a free slot, or the loop would not end. It starts from the stored 32 bits while Each
    // starts from the full hash; both give the same slot as long as the mask fits in 32 bits.
    void Place(Slot s) {
        const size_t mask = slots_.size() - 1;
        size_t i = s.hash & mask;
        while (slots_[i].ref != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
    // Every entry is placed anew because its slot depends on the table's size. used_ stays as it
    // is, since the entries are the same.
    void Grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
        for (const Slot& s : old)
            if (s.ref) Place(s);
    }
    std::vector<Slot> slots_;
    // Numbers inserted, not distinct hashes.
    size_t used_ = 0;
};

enum class IpKindCode : uint8_t { kV4, kV6, kGroup };

struct IpNew {
    uint32_t start = 0, end = 0;  // kV4
    uint32_t off = 0, len = 0;    // kV6, kGroup: the text in the batch's own buffer
    IpKindCode kind = IpKindCode::kV4;
    // Set when the file already holds the entry. It is marked rather than erased, because the
    // index refers to entries by their place in the vector.
    bool dropped = false;
};
// A million lines make a million of these: they name their line instead of holding its texts.
struct UaNew {
    // Counted from 0, unlike the line numbers in error texts and in too_long.
    uint32_t line = 0;
    bool dropped = false;
};
struct UrlNew {
    uint32_t line = 0;
    uint32_t off = 0, len = 0;  // the stored form in the batch's own buffer, unless it is the URI as written
    bool as_written = false;
    bool dropped = false;
};

// The parts of a URI line "url||type" or "url||type||param" (anything after a third "||"
// dropped); nothing without a "||".
struct UrlParts {
    // Views into the line that was split, valid as long as its text is.
    std::string_view url, type, param;
};
// "/a||param||x||y" gives url "/a", type "param" and param "x". With a single "||" the param is
// empty.
std::optional<UrlParts> SplitUrlLine(std::string_view text) {
    const size_t sep = text.find("||");
    if (sep == std::string_view::npos) return std::nullopt;
    UrlParts p{text.substr(0, sep), text.substr(sep + 2), {}};
    if (const size_t sep2 = p.type.find("||"); sep2 != std::string_view::npos) {
        // Must come before the next statement, which cuts the type short while it still holds the
        // rest of the line.
        p.param = p.type.substr(sep2 + 2);
        p.type = p.type.substr(0, sep2);
        if (const size_t sep3 = p.param.find("||"); sep3 != std::string_view::npos) p.param = p.param.substr(0, sep3);
    }
    return p;
}

}  // namespace

struct ImportBatch::State {
    Family family;
    int64_t now;
    // Not owned. Ua, Parts and Stored read texts through it long after AddLines has returned.
    const ImportLines* lines = nullptr;
    std::function<Result<GroupMap>()> read_groups;
    // Filled at the first group line and kept for the later ones.
    std::optional<GroupMap> groups;
    std::string own;  // texts the lines do not hold as such
    std::vector<IpNew> ip;
    std::vector<UaNew> ua;
    std::vector<UrlNew> url;
    // For IP and User-Agent lists the number is the entry's place in its vector; for URI lists it
    // is twice that place, plus one for the stored form.
    KeyIndex index;
    std::vector<size_t> too_long;  // lines (from 1) skipped for a text over kMaxEntryBytes

    // Texts are named by offset because own may move as it grows; a view from here is good until
    // the next Keep.
    std::string_view Own(uint32_t off, uint32_t len) const { return std::string_view(own).substr(off, len); }
    // Offsets and lengths are 32 bits wide, so a text that would take the buffer past 4294967295
    // bytes is refused before anything is appended.
    Result<std::pair<uint32_t, uint32_t>> Keep(std::string_view text) {
        if (own.size() + text.size() > std::numeric_limits<uint32_t>::max()) return Err("import too large");
        const auto off = static_cast<uint32_t>(own.size());
        own.append(text);
        return std::make_pair(off, static_cast<uint32_t>(text.size()));
    }

    // ---- IP ----
    uint64_t IpHash(IpKindCode kind, uint32_t s, uint32_t e, std::string_view text) const {
        // The seeds 6 and 7 give a v6 text and a group of the same name different hashes; IpSame
        // compares the kind as well.
        if (kind == IpKindCode::kV4) return HashNumbers(s, e);
        return HashBytes(text, kind == IpKindCode::kV6 ? 6 : 7);
    }
    bool IpSame(const IpNew& n, IpKindCode kind, uint32_t s, uint32_t e, std::string_view text) const {
        if (n.kind != kind) return false;
        if (kind == IpKindCode::kV4) return n.start == s && n.end == e;
        return Own(n.off, n.len) == text;
    }
    // Adds the entry unless an earlier line named it.
    Err AddIp(IpKindCode kind, uint32_t s, uint32_t e, std::string_view text) {
        const uint64_t h = IpHash(kind, s, e, text);
        // A repeated line is no error: the first one stands and this one adds nothing.
        if (index.Has(h, [&](uint32_t n) { return IpSame(ip[n], kind, s, e, text); })) return {};
        IpNew entry{s, e, 0, 0, kind, false};
        if (kind != IpKindCode::kV4) {
            auto kept = Keep(text);
            if (!kept.ok()) return kept.err();
            entry.off = kept->first;
            entry.len = kept->second;
        }
        // The number is the place the entry takes in the next statement, so this comes before
        // push_back. It also comes after Keep, so a refused text leaves no number in the index
        // without an entry.
        index.Insert(h, static_cast<uint32_t>(ip.size()));
        ip.push_back(entry);
        return {};
    }
    // Stops at the first line that cannot be used. Entries from earlier lines stay in the batch,
    // so after an error the batch is to be thrown away, as ImportIntoFile does before it touches
    // the file.
    Err IpLines(const ImportLines& lines) {
        const std::vector<types::Group>* members = nullptr;  // of the group line just read
        size_t next_member = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string_view text = lines.Text(i);
            // After a group line, lines equal to the group's members in the same order are passed
            // over. With members A, B, C and lines A, B, D, the lines A and B are skipped, while D
            // ends the run and is parsed as a line of its own. A blank line ends the run too.
            if (members) {
                // The group's members follow as the export wrote them; they belong to the group entry.
                if (next_member < members->size() && text == (*members)[next_member].Ip) {
                    ++next_member;
                    continue;
                }
                members = nullptr;
            }
            if (text.empty()) continue;
            if (text.substr(0, kGroupLinePrefix.size()) == kGroupLinePrefix) {
                const std::string name = common::TrimSpace(text.substr(kGroupLinePrefix.size()));
                const std::string missing = LineError(i + 1, "IP组【" + name + "】不存在");
                // A prefix with no name after it gets the same error as an unknown group.
                if (name.empty()) return Err(missing);
                if (!groups) {
                    // Read only now: a damaged group file does not stop an import that names no group.
                    auto read = read_groups ? read_groups() : Result<GroupMap>(GroupMap());
                    if (!read.ok()) return Err(kReadFailed);
                    groups = std::move(*read);
                }
                auto g = groups->find(name);
                if (g == groups->end()) return Err(missing);
                // Points into groups, which is not changed once filled, so the pointer stays good
                // for the following lines.
                members = &g->second;
                next_member = 0;
                // A group named twice is entered once, but the member lines after the second
                // mention are still skipped.
                if (auto e = AddIp(IpKindCode::kGroup, 0, 0, name)) return e;
                continue;
            }
            auto line = ParseIpImportLine(text);
            if (!line.ok()) return Err(LineError(i + 1, line.err().Error()));
            // v4 lines are compared by their numeric bounds, so two lines that parse to the same
            // range become one entry. v6 lines are compared by the text the parser returns.
            Err e = line->kind == IpLine::kV6 ? AddIp(IpKindCode::kV6, 0, 0, line->text)
                                              : AddIp(IpKindCode::kV4, line->start, line->end, {});
            if (e) return e;
        }
        return {};
    }

    // ---- User-Agent ----
    Err UaLines(const ImportLines& lines) {
        for (size_t i = 0; i < lines.size(); ++i) {
            // Null is refused here, while UrlLines takes it as a blank line.
            if (!lines.IsText(i)) return Err(LineError(i + 1, "不是文本"));
            const std::string_view ua = lines.Text(i);
            if (ua.empty()) continue;
            // A text over the limit does not fail the import: the line is left out and its number,
            // from 1, is reported through TooLong.
            if (CheckEntryLength(ua)) {
                too_long.push_back(i + 1);
                continue;
            }
            const uint64_t h = HashBytes(ua);
            // The member this->ua is the vector of entries; the plain name is the text of this
            // line.
            if (index.Has(h, [&](uint32_t n) { return Ua(this->ua[n]) == ua; })) continue;
            index.Insert(h, static_cast<uint32_t>(this->ua.size()));
            this->ua.push_back({static_cast<uint32_t>(i), false});
        }
        return {};
    }

    std::string_view Ua(const UaNew& n) const { return lines->Text(n.line); }

    // ---- URI: every entry is found under its type with the URI as written (ref 2n) and as
    // stored (2n + 1; only this one when the two are the same) ----
    UrlParts Parts(const UrlNew& n) const { return *SplitUrlLine(lines->Text(n.line)); }
    // An entry stored as written has no text in own, so its URI is cut from the line again. Parts
    // can dereference the split without a check because UrlLines keeps just the lines that split.
    std::string_view Stored(const UrlNew& n) const { return n.as_written ? Parts(n).url : Own(n.off, n.len); }
    // The type's hash seeds the URI's, so one URI under two types is found separately.
    static uint64_t UrlHash(std::string_view type, std::string_view url) { return HashBytes(url, HashBytes(type)); }
    Err UrlLines(const ImportLines& lines) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!lines.IsText(i) && !lines.IsNull(i)) return Err(LineError(i + 1, "不是文本"));
            const std::string_view text = lines.IsNull(i) ? std::string_view() : lines.Text(i);
            if (text.empty()) continue;
            const auto parts = SplitUrlLine(text);
            if (!parts) return Err(LineError(i + 1, "格式应为 URI||匹配方式 或 URI||匹配方式||参数"));
            const std::string_view u = parts->url, type = parts->type, param = parts->param;
            // Compares the URI as written, before PrepareUrl, and fails the whole import rather
            // than skipping the line.
            if (u == "/") return Err(LineError(i + 1, "根目录不能添加"));
            if (CheckEntryLength(u) || CheckEntryLength(param)) {
                too_long.push_back(i + 1);
                continue;
            }
            // The form that goes into the file; it depends on the type as well as on the URI.
            const std::string stored = PrepareUrl(u, type);
            // A line is known when an earlier line's stored URI is this one as written or as stored.
            auto known = [&](std::string_view form) {
                return index.Has(UrlHash(type, form), [&](uint32_t ref) {
                    const UrlNew& n = url[ref / 2];
                    // Odd refs stand for stored forms, and ref / 2 is the entry: entry 3 has refs
                    // 6 and 7. Refs for URIs as written are passed over here; they are there for
                    // SeeUrl.
                    return ref % 2 == 1 && Parts(n).type == type && Stored(n) == form;
                });
            };
            const bool as_written = stored == u;
            // The second lookup is needed just when the two forms differ.
            if (known(u) || (!as_written && known(stored))) continue;
            const auto n = static_cast<uint32_t>(url.size());
            UrlNew entry{static_cast<uint32_t>(i), 0, 0, as_written, false};
            if (!as_written) {
                auto kept = Keep(stored);
                if (!kept.ok()) return kept.err();
                entry.off = kept->first;
                entry.len = kept->second;
                // Comes after Keep has succeeded, so a refused text leaves no ref to an entry that
                // is not there.
                index.Insert(UrlHash(type, u), 2 * n);
            }
            url.push_back(entry);
            index.Insert(UrlHash(type, stored), 2 * n + 1);
        }
        return {};
    }
};

// Counts bytes, not characters; a text of exactly kMaxEntryBytes passes.
Err CheckEntryLength(std::string_view text) {
    if (text.size() <= kMaxEntryBytes) return {};
    return Err(language::Format("内容过长：最多%d字节", static_cast<int64_t>(kMaxEntryBytes)));
}

// Takes the size of the JSON text the lines come from. Both reservations are estimates, and the
// buffers grow if they fall short.
void ImportLines::Reserve(size_t bytes) {
    text_.reserve(bytes);
    refs_.reserve(bytes / 4);  // a line takes at least 3 bytes of a JSON list ("",)
}

// Keeps the line's kind beside its text, because the readers differ: User-Agent lines must be
// text, URI lines may also be null, and group members may also be numbers. Null gets an empty
// text; other values that are not strings are turned into text.
void ImportLines::Add(const Json& line) {
    const Kind kind = line.is_string() ? kText : line.is_null() ? kNull : line.is_number() ? kNumber : kOther;
    const size_t off = text_.size();
    if (kind == kText) text_.append(line.get_ref<const std::string&>());
    else if (kind != kNull) text_.append(InterfaceToString(line));
    refs_.push_back({off, static_cast<uint32_t>(text_.size() - off), kind});
}

// The groups function is not called here but at the first group line, if there is one. When it is
// empty, no group exists for the import.
ImportBatch::ImportBatch(Family family, int64_t now, std::function<Result<GroupMap>()> groups)
    : s_(std::make_unique<State>()) {
    s_->family = family;
    s_->now = now;
    s_->read_groups = std::move(groups);
}
// Defined here because the unique_ptr needs the complete State to destroy it.
ImportBatch::~ImportBatch() = default;

// To be called once per batch: entries hold line numbers, and a second call would make them refer
// to other lines. URI lists reserve two index places per line, one for each form.
Err ImportBatch::AddLines(const ImportLines& lines) {
    s_->lines = &lines;
    // Sized once: growing by steps would hold the old and the new table at the same time.
    s_->index.Reserve(lines.size() * (s_->family == Family::kUrl ? 2 : 1));
    if (s_->family == Family::kIp) s_->ip.reserve(lines.size());
    else if (s_->family == Family::kUa) s_->ua.reserve(lines.size());
    else s_->url.reserve(lines.size());
    if (s_->family == Family::kIp) return s_->IpLines(lines);
    if (s_->family == Family::kUa) return s_->UaLines(lines);
    return s_->UrlLines(lines);
}

const std::vector<size_t>& ImportBatch::TooLong() const { return s_->too_long; }

// Drops the new entry that equals this stored one, so the stored entry stays with its own time and
// index. Call it after AddLines and before EachIp.
void ImportBatch::SeeIp(const Json& entry) {
    State& s = *s_;
    const std::string kind = IpKind(entry);
    IpKindCode code;
    uint32_t a = 0, b = 0;
    std::string text;
    if (kind == "v4") {
        code = IpKindCode::kV4;
        a = IpNumber(entry, kStart);
        b = IpNumber(entry, kEnd);
    } else if (kind == "v6" || kind == "ip_group") {
        code = kind == "v6" ? IpKindCode::kV6 : IpKindCode::kGroup;
        text = IpText(entry, kStart);
    } else {
        // An entry of another kind can match no new line, so nothing is dropped for it.
        return;
    }
    s.index.Each(s.IpHash(code, a, b, text), [&](uint32_t n) {
        // Numbers found under the hash may belong to other keys, so the comparison decides.
        if (s.IpSame(s.ip[n], code, a, b, text)) s.ip[n].dropped = true;
        return true;
    });
}

void ImportBatch::SeeUa(const types::UARule& entry) {
    State& s = *s_;
    s.index.Each(HashBytes(entry.Ua), [&](uint32_t n) {
        if (s.Ua(s.ua[n]) == entry.Ua) s.ua[n].dropped = true;
        return true;
    });
}

void ImportBatch::SeeUrl(const types::URLRule& entry) {
    State& s = *s_;
    // Lines whose URI, as written or as stored, is the entry's.
    s.index.Each(State::UrlHash(entry.Type, entry.Url), [&](uint32_t ref) {
        UrlNew& n = s.url[ref / 2];
        const UrlParts parts = s.Parts(n);
        // An even ref is compared with the URI as written and an odd one with the stored form, so
        // a file entry holding either of them drops the line.
        if (parts.type == entry.Type && (ref % 2 == 0 ? parts.url : s.Stored(n)) == entry.Url) n.dropped = true;
        return true;
    });
}

// Goes through the entries in line order, skipping dropped ones, and stops at the first error from
// fn. Each call draws new random indexes, so two calls do not give the same records.
Err ImportBatch::EachIp(const std::function<Err(Json&&)>& fn) const {
    for (const IpNew& n : s_->ip) {
        if (n.dropped) continue;
        Json e;
        // A v4 entry carries its two bounds as numbers; v6 and group entries carry their text as
        // the start and an empty end.
        if (n.kind == IpKindCode::kV4)
            e = NewIpEntry(static_cast<int64_t>(n.start), static_cast<int64_t>(n.end), "", s_->now, "v4", RandomStr(kIndexLength));
        else
            e = NewIpEntry(std::string(s_->Own(n.off, n.len)), "", "", s_->now,
                           n.kind == IpKindCode::kV6 ? "v6" : "ip_group", RandomStr(kIndexLength));
        if (auto err = fn(std::move(e))) return err;
    }
    return {};
}

Err ImportBatch::EachUa(const std::function<Err(types::UARule&&)>& fn) const {
    for (const UaNew& n : s_->ua) {
        if (n.dropped) continue;
        types::UARule r;
        r.Ua = s_->Ua(n);
        r.Open = 1;
        r.Time = s_->now;
        r.Index = RandomStr(kIndexLength);
        if (auto err = fn(std::move(r))) return err;
    }
    return {};
}

Err ImportBatch::EachUrl(const std::function<Err(types::URLRule&&)>& fn) const {
    for (const UrlNew& n : s_->url) {
        if (n.dropped) continue;
        types::URLRule r;
        const UrlParts parts = s_->Parts(n);
        r.Url = s_->Stored(n);
        r.Type = parts.type;
        // The third part of the line is kept for this type alone. For other types it is left out
        // of the record, though UrlLines has checked its length.
        if (parts.type == "param") r.Param = parts.param;
        r.Open = 1;
        r.Time = s_->now;
        r.Index = RandomStr(kIndexLength);
        if (auto err = fn(std::move(r))) return err;
    }
    return {};
}

// ---- IP groups ----

struct GroupMembers::State {
    struct Member {
        uint32_t line;
        bool v6, network;
    };
    // Not owned. ChangeGroup reads the members' texts through it, so the lines must live until the
    // group is written.
    const ImportLines* lines = nullptr;
    int64_t now = 0;
    std::vector<Member> members;
    KeyIndex index;
    // The last error of Add with its line number, which the error Add returns does not carry.
    std::string line_named;
};

GroupMembers::GroupMembers() : s_(std::make_unique<State>()) {}
GroupMembers::~GroupMembers() = default;
// True also when every line was blank; ChangeGroup then takes the group out of the file.
bool GroupMembers::empty() const { return s_->members.empty(); }
const std::string& GroupMembers::LineNamed() const { return s_->line_named; }

// Meant for one call per object, since members hold line numbers of these lines. It stops at the
// first bad line, with the members before it already added.
Err GroupMembers::Add(const ImportLines& lines, int64_t now) {
    State& s = *s_;
    s.lines = &lines;
    s.now = now;
    s.index.Reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // A number stands for its decimal text; a list, object or switch names no address.
        if (!lines.IsText(i) && !lines.IsNull(i) && !lines.IsNumber(i)) {
            s.line_named = LineError(i + 1, "data参数错误");
            return Err("data参数错误");
        }
        const std::string_view text = lines.Text(i);
        if (text.empty()) continue;
        const uint64_t h = HashBytes(text);
        // Compares texts as written and before parsing, so a repeated line is not parsed again,
        // and two spellings of one address stay two members.
        if (s.index.Has(h, [&](uint32_t n) { return lines.Text(s.members[n].line) == text; })) continue;
        auto form = ParseGroupMember(text);
        if (!form.ok()) {
            s.line_named = LineError(i + 1, form.err().Error());
            return form.err();
        }
        s.index.Insert(h, static_cast<uint32_t>(s.members.size()));
        s.members.push_back({static_cast<uint32_t>(i), form->v6, form->network});
    }
    return {};
}

namespace {

// A member in the group file's byte form (a Group record, compact, "<", ">", "&" escaped).
Err PutMember(std::string& out, std::string_view ip, bool network, std::string_view type, int64_t time) {
    // Both texts are encoded before out is touched, so an error leaves out as it was.
    auto ip_text = JsonEncode(Json(std::string(ip)));
    auto type_text = JsonEncode(Json(std::string(type)));
    if (!ip_text.ok()) return ip_text.err();
    if (!type_text.ok()) return type_text.err();
    // The order of the fields is fixed here: {"ip":"x","Network":false,"type":"v4","time":5}.
    out += "{\"ip\":";
    out += *ip_text;
    out += network ? ",\"Network\":true,\"type\":" : ",\"Network\":false,\"type\":";
    out += *type_text;
    out += ",\"time\":";
    out += std::to_string(time);
    out += '}';
    return {};
}

}  // namespace

// Hands the members to fn one at a time. An error can come after fn has seen earlier members, so
// callers must not act on what fn gathered until the result is ok.
Result<GroupMap> ReadGroupsStreamed(std::string_view text,
                                    const std::function<Err(const std::string& group, const types::Group&)>& fn) {
    // Optional rather than an empty string, so that a first group with an empty name also counts
    // as a new group.
    std::optional<std::string> last_group;
    size_t n = 0;  // the member's place in its group, for the error's name
    auto decoded = JsonDecodeMemberItems(text, [&](const std::string& group, Json& item) -> Err {
        if (last_group != group) {
            last_group = group;
            n = 0;
        }
        types::Group g;
        // The third member of group "office" is named "office[2]" in the error.
        if (auto e = FromJson(item, g, group + "[" + std::to_string(n++) + "]")) return e;
        return fn(group, g);
    });
    if (!decoded.ok()) return decoded.err();
    return GroupsOf(*decoded);
}

// A file that cannot be read gives an empty list, while one that is read but does not decode gives
// an error.
Result<std::vector<std::string>> GroupNames(const std::string& path) {
    auto text = ReadFileBytes(path);
    if (!text.ok()) return std::vector<std::string>();  // unreadable: no groups
    auto groups = ReadGroupsStreamed(*text, [](const std::string&, const types::Group&) { return Err(); });
    if (text->size() >= kLargeFileBytes) {
        // The text is released first, so its memory is among what can be handed back.
        text = std::string();
        common::GiveMemoryBack();
    }
    if (!groups.ok()) return groups.err();
    std::vector<std::string> names;
    for (const auto& [name, members] : *groups) names.push_back(name);
    return names;
}

// Puts the given members in place of the group, adds the group when it is new, or removes it when
// there are no members. Failures are recorded in out while the locked function returns no error,
// so that a read, a refusal and a write can be told apart; an error it does return is reported as
// kWrite.
Update ChangeGroup(const std::string& path, const std::string& name, const GroupMembers& members,
                   const std::function<Err(bool exists)>& decide) {
    Update out;
    size_t file_bytes = 0;
    Err locked = WithFileLock(path, [&]() -> Err {
        // The other groups' members in the byte form, one after another; where each group's lie.
        struct Part {
            size_t off, len;
        };
        std::string kept;
        // The map's order is the order of the groups in the written file.
        std::map<std::string, std::vector<Part>, std::less<>> groups;
        auto keep = [&](std::vector<Part>& parts, const types::Group& g) -> Err {
            // A member that directly follows its group's last one in kept extends that part. With
            // two members of 50 bytes, the first makes {0, 50}; the second adds a comma at 50,
            // starts at 51 and makes the part {0, 101}. A group met again after another one starts
            // a new part.
            const bool joins = !parts.empty() && parts.back().off + parts.back().len == kept.size();
            if (joins) kept += ',';
            const size_t off = kept.size();
            if (auto e = PutMember(kept, g.Ip, g.Network, g.Type, g.Time)) return e;
            if (joins) parts.back().len = kept.size() - parts.back().off;
            else parts.push_back({off, kept.size() - off});
            return {};
        };
        bool exists = false;
        if (auto text = ReadFileBytes(path); text.ok()) {  // unreadable: no groups
            file_bytes = text->size();
            kept.reserve(text->size());
            // Remember the map entry of the group being read, to save a lookup per member.
            // Pointers into a std::map stay good when other keys are added.
            std::vector<Part>* last = nullptr;
            const std::string* last_name = nullptr;
            auto rest = ReadGroupsStreamed(*text, [&](const std::string& group, const types::Group& g) -> Err {
                // Whether the group exists is found from the decoded result below, not here.
                if (group == name) return {};  // replaced or removed
                if (!last_name || *last_name != group) {
                    auto it = groups.try_emplace(group).first;
                    last = &it->second;
                    last_name = &it->first;
                }
                return keep(*last, g);
            });
            // Text that does not decode ends the change before decide and before any write, so the
            // file stays as it is.
            if (!rest.ok()) {
                out = {Update::kRead, Err(kReadFailed)};
                return {};
            }
            for (const auto& [group, held] : *rest) {
                if (group == name) {
                    exists = true;
                    continue;
                }
                // Also makes the entry of a group that gave the callback no member; with no parts,
                // it is written as an empty list.
                auto& parts = groups[group];
                for (const auto& g : held)
                    if (auto e = keep(parts, g)) return e;
            }
        }
        // Asked under the lock and before the write, so its answer rests on the state that is
        // about to be replaced. An error from it leaves the file unchanged.
        if (auto e = decide(exists)) {
            out = {Update::kChange, e};
            return {};
        }
        const GroupMembers::State& m = *members.s_;
        // Without this entry the loop below does not write the group, and that is how it is
        // removed.
        if (!m.members.empty()) groups.try_emplace(name);
        Err written = WriteEngineFileStreamed(path, [&](const std::function<Err(std::string_view)>& sink) -> Err {
            if (auto e = sink("{")) return e;
            bool first = true;
            std::string piece;
            for (const auto& [group, parts] : groups) {
                auto key = JsonEncode(Json(group));
                if (!key.ok()) return key.err();
                if (auto e = sink(first ? "" : ",")) return e;
                first = false;
                if (auto e = sink(*key)) return e;
                if (auto e = sink(":[")) return e;
                // The named group has no parts, since its old members were skipped in the read;
                // its new members are encoded straight from the lines.
                if (group == name) {
                    for (size_t i = 0; i < m.members.size(); ++i) {
                        const auto& n = m.members[i];
                        piece.clear();
                        if (i) piece += ',';
                        if (auto e = PutMember(piece, m.lines->Text(n.line), n.network, n.v6 ? "v6" : "v4", m.now)) return e;
                        if (auto e = sink(piece)) return e;
                    }
                } else {
                    for (size_t i = 0; i < parts.size(); ++i) {
                        // Commas inside a part are already in kept; this one separates two parts.
                        if (i)
                            if (auto e = sink(",")) return e;
                        if (auto e = sink(std::string_view(kept).substr(parts[i].off, parts[i].len))) return e;
                    }
                }
                if (auto e = sink("]")) return e;
            }
            return sink("}");
        });
        if (written) out = {Update::kWrite, written};
        return {};
    });
    // An error from the lock or from the locked function replaces whatever out held.
    if (locked) out = {Update::kWrite, locked};
    // The file's text and the other groups were held while it was written.
    if (file_bytes >= kLargeFileBytes) common::GiveMemoryBack();
    return out;
}

// ---- the merge with the file ----

namespace {

// The list's entries in their stored bytes, one buffer, with their times for the sort.
struct Held {
    // The sort moves these small records and leaves the texts where they are.
    struct Ref {
        uint64_t off;
        uint32_t len;
        int64_t time;
    };
    std::string bytes;
    std::vector<Ref> refs;
    void Add(std::string_view text, int64_t time) {
        // The offset is the buffer's size before the text is appended, so the order of the two
        // statements matters.
        refs.push_back({bytes.size(), static_cast<uint32_t>(text.size()), time});
        bytes.append(text);
    }
    std::string_view At(const Ref& r) const { return std::string_view(bytes).substr(r.off, r.len); }
};

// URI lists are written with "<", ">" and "&" as they are; the other families use the default
// options.
JsonWriteOptions FormOf(Family f) {
    JsonWriteOptions o;
    if (f == Family::kUrl) o.escape_html = false;  // the import's plain form
    return o;
}

}  // namespace

// Checks all the lines before it takes the lock, so a bad line costs no file access through the
// lock and changes nothing. Under the lock it reads every stored entry, which drops the known
// lines, then sorts and writes old and new entries together.
Update ImportIntoFile(const ListInfo& list, const ImportLines& lines, int64_t now,
                      const std::function<Result<GroupMap>()>& groups, std::vector<size_t>* too_long) {
    ImportBatch batch(list.family, now, groups);
    if (auto e = batch.AddLines(lines)) return {Update::kChange, e};
    // Set before the file is touched, so the caller has it even when the read or the write then
    // fails.
    if (too_long) *too_long = batch.TooLong();
    const std::string path = PathOf(list);
    const JsonWriteOptions form = FormOf(list.family);
    Update out;
    Err locked = WithFileLock(path, [&]() -> Err {
        Held held;
        // Every entry is decoded and written again, as a whole-list write would.
        Err read = ForEachStoredEntry(path, [&](std::string_view text) -> Err {
            // An entry that does not decode fails the whole read, and the file is left alone.
            auto j = JsonDecode(text);
            if (!j.ok()) return j.err();
            Json canonical;
            int64_t time = 0;
            if (list.family == Family::kIp) {
                if (!j->is_array()) return Err("entry not a list");
                // Must come before the move below, which empties the decoded entry.
                batch.SeeIp(*j);
                time = InterfaceToInt(IpAt(*j, kTime));
                canonical = std::move(*j);
            } else if (list.family == Family::kUa) {
                types::UARule r;
                if (auto e = FromJson(*j, r)) return e;
                batch.SeeUa(r);
                time = r.Time;
                canonical = ToJson(r);
            } else {
                types::URLRule r;
                if (auto e = FromJson(*j, r)) return e;
                batch.SeeUrl(r);
                time = r.Time;
                canonical = ToJson(r);
            }
            auto bytes = JsonEncode(canonical, form);
            if (!bytes.ok()) return bytes.err();
            // Just the encoded bytes and the time outlast this call; the decoded entry is freed
            // before the next one is read.
            held.Add(*bytes, time);
            return {};
        });
        if (read) {
            out = {Update::kRead, Err(kReadFailed)};
            return {};
        }
        // Newest first; the new entries (all of this import's time) after the older ones of the same time.
        std::stable_sort(held.refs.begin(), held.refs.end(),
                         [](const Held::Ref& a, const Held::Ref& b) { return a.time > b.time; });
        // Set aside so that a failure to encode an entry can be told from a failure to write.
        Err encode_err;
        Err written = WriteEngineFileStreamed(path, [&](const std::function<Err(std::string_view)>& sink) -> Err {
            bool first = true;
            auto put = [&](std::string_view bytes) -> Err {
                // Shared by old and new entries, so the commas come out right whichever is first.
                if (auto e = sink(first ? "[" : ",")) return e;
                first = false;
                return sink(bytes);
            };
            auto put_value = [&](const Json& v) -> Err {
                auto bytes = JsonEncode(v, form);
                if (!bytes.ok()) return encode_err = bytes.err();
                return put(*bytes);
            };
            auto put_new = [&]() -> Err {
                if (list.family == Family::kIp) return batch.EachIp([&](Json&& e) { return put_value(e); });
                if (list.family == Family::kUa) return batch.EachUa([&](types::UARule&& r) { return put_value(ToJson(r)); });
                return batch.EachUrl([&](types::URLRule&& r) { return put_value(ToJson(r)); });
            };
            // Makes sure the new entries are put once.
            bool added = false;
            for (const auto& r : held.refs) {
                // With now = 100 and stored times 120, 100 and 90, the new entries go between 100
                // and 90. Stored entries with a later time stay ahead of them.
                if (!added && r.time < now) {
                    if (auto e = put_new()) return e;
                    added = true;
                }
                if (auto e = put(held.At(r))) return e;
            }
            // Reached when the list was empty or no stored entry is older than this import.
            if (!added)
                if (auto e = put_new()) return e;
            // If nothing was put, the opening bracket is still missing and both are written here.
            if (auto e = sink(first ? "[]" : "]")) return e;
            return list.family == Family::kUrl ? sink("\n") : Err();
        });
        // Looked at first, so that an encoding failure is not reported as kWrite.
        if (encode_err) out = {Update::kEncode, encode_err};
        else if (written) out = {Update::kWrite, written};
        return {};
    });
    if (locked) out = {Update::kWrite, locked};
    return out;
}

}  // namespace pl::pub::lists
