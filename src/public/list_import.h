#pragma once
// Imports into the allow and deny lists at any size. The lines are kept as read (ImportLines),
// checked and turned into compact new entries (ImportBatch: hashing for the duplicate checks, so
// the work grows with the number of lines, not with its square), and merged with the list file's
// entries a piece at a time (ImportIntoFile): neither the file nor the lines are ever held
// decoded whole. The merge rules are those of ImportIpLines, ImportUaLines and ImportUrlLines.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "public/rule_lists.h"

namespace pl::pub::lists {

// The longest text of a list entry (a User-Agent, a URI, its parameter, notes, a group name).
inline constexpr size_t kMaxEntryBytes = 4096;
// The refusal of a longer text; nothing when it fits.
Err CheckEntryLength(std::string_view text);

// The lines of an import as they were read: their texts in one buffer.
class ImportLines {
public:
    // A line as the request reader gave it (texts trimmed): a text, null, a number or another
    // value (kept as its text).
    void Add(const Json& line);
    // Room for lines of that many bytes of text in all, taken at once (pages never written
    // stay out of the resident set, while growing by steps holds the old and new copy).
    void Reserve(size_t bytes);
    size_t size() const { return refs_.size(); }
    bool IsText(size_t i) const { return refs_[i].kind == kText; }
    bool IsNull(size_t i) const { return refs_[i].kind == kNull; }
    bool IsNumber(size_t i) const { return refs_[i].kind == kNumber; }
    std::string_view Text(size_t i) const { return std::string_view(text_).substr(refs_[i].off, refs_[i].len); }

private:
    enum Kind : uint8_t { kText, kNull, kNumber, kOther };
    struct Ref {
        uint64_t off;
        uint32_t len;
        Kind kind;
    };
    std::string text_;
    std::vector<Ref> refs_;
};

// The new entries of one import into a list of one family.
class ImportBatch {
public:
    // `groups` is read only when a line names a group (IP lists).
    ImportBatch(Family family, int64_t now, std::function<Result<GroupMap>()> groups = {});
    ~ImportBatch();
    ImportBatch(const ImportBatch&) = delete;
    ImportBatch& operator=(const ImportBatch&) = delete;

    // Checks the lines in order; the first bad one gives "第N行：" and the reason, and nothing of
    // the import is kept. A line naming what an earlier line named is skipped, and so is a line
    // whose text is longer than an entry may hold (an export of entries stored before there was
    // a limit stays importable; TooLong() names them). The lines must outlive the batch.
    Err AddLines(const ImportLines& lines);
    // The lines (from 1) skipped for a text longer than kMaxEntryBytes, in order.
    const std::vector<size_t>& TooLong() const;
    // An entry the list holds already: the lines that name it are skipped.
    void SeeIp(const Json& entry);
    void SeeUa(const types::UARule& entry);
    void SeeUrl(const types::URLRule& entry);
    // The entries to add, in line order, each made (with its own index) as it is handed out.
    Err EachIp(const std::function<Err(Json&&)>& fn) const;
    Err EachUa(const std::function<Err(types::UARule&&)>& fn) const;
    Err EachUrl(const std::function<Err(types::URLRule&&)>& fn) const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The members an import gives one IP group, kept as references to its lines.
class GroupMembers {
public:
    GroupMembers();
    ~GroupMembers();
    GroupMembers(const GroupMembers&) = delete;
    GroupMembers& operator=(const GroupMembers&) = delete;

    // Checks the lines in order (ParseGroupMember); a line that is a list, an object or a switch
    // is "data参数错误", the first bad line's error is given back. Empty lines and repeats are
    // skipped. The lines must outlive the members.
    Err Add(const ImportLines& lines, int64_t now);
    bool empty() const;
    // The error of Add as the panel is given it: "第N行：" and the reason, N the bad line from 1.
    // Empty when Add found nothing wrong.
    const std::string& LineNamed() const;

    struct State;

private:
    std::unique_ptr<State> s_;
    friend Update ChangeGroup(const std::string&, const std::string&, const GroupMembers&,
                              const std::function<Err(bool)>&);
};

// The text of an IP-group file read member by member: each member of a group's list is checked
// as DecodeGroups checks it and handed to fn, never all held decoded; gives the other groups
// (a group that is null is empty) and every listed group with no members. fn's error ends it.
Result<GroupMap> ReadGroupsStreamed(std::string_view text,
                                    const std::function<Err(const std::string& group, const types::Group&)>& fn);
// The names of the groups of the file in byte order (ReadGroups' errors; an unreadable file has none).
Result<std::vector<std::string>> GroupNames(const std::string& path);

// Changes one group of the IP-group file under its lock, a piece at a time: the other groups
// are checked and re-encoded member by member as the file is read (never held decoded whole)
// and the file is written in its one byte form, the group holding `members` (gone without
// any). `decide` is told whether the file holds the group; its error (stage kChange) leaves the
// file as it is. A file that is not the group form is stage kRead.
Update ChangeGroup(const std::string& path, const std::string& name, const GroupMembers& members,
                   const std::function<Err(bool exists)>& decide);

// Imports the lines into the list file: checked first, then merged under the file's lock and
// written sorted newest first in the byte form of an import. A line error is stage kChange.
// The lines skipped as too long are put in `too_long`.
Update ImportIntoFile(const ListInfo& list, const ImportLines& lines, int64_t now,
                      const std::function<Result<GroupMap>()>& groups, std::vector<size_t>* too_long = nullptr);

}  // namespace pl::pub::lists
