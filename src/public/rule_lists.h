#pragma once
// The engine's six global allow and deny lists (IP, User-Agent, URI) and its IP-group file:
// the list catalogue, the byte forms of the files, the texts that name entries, the import lines
// and the export text. Every change of a list file goes through UpdateIpList, UpdateUaList or
// UpdateUrlList: read, change and write under the file's lock, so the API and the command line
// never lose each other's changes, and hit counts the engine wrote before the lock are kept.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "types/rule_files.h"

namespace pl::pub::lists {

enum class Family { kIp, kUa, kUrl };

struct ListInfo {
    int number;          // 0-5 in the actions that name any list
    Family family;
    const char* name;    // in replies and the operation log
    const char* file;    // under the engine's rule folder
    int64_t log_type;    // operation-log kind
    const char* delete_write_failed;  // reply when a deletion cannot write the file
    const char* download;             // export file name
    int hit_type;        // type of the list's rows in cluster_rule_hit
};

// The list of a number 0-5; nullptr for any other.
const ListInfo* ByNumber(int64_t number);
// The allow (0) or deny (1) list of a family; nullptr for any other value.
const ListInfo* OfFamily(Family family, int64_t types);
std::string PathOf(const ListInfo& list);

inline constexpr const char* kReadFailed = "读取文件失败!";

// Positions of an IP entry (a JSON array of eight values).
enum IpPos : size_t { kStart = 0, kEnd, kNotes, kTime, kOpen, kCount, kKind, kIndex, kIpEntrySize };

using UaList = std::vector<types::UARule>;
using UrlList = std::vector<types::URLRule>;
using GroupMap = std::map<std::string, std::vector<types::Group>>;

// Decoders of the file texts: the list form or an error (an empty text is an error; null is an
// empty list). IP entries must be arrays; their values are kept as they are.
Result<Json> DecodeIpList(std::string_view text);
Result<UaList> DecodeUaList(std::string_view text);
Result<UrlList> DecodeUrlList(std::string_view text);
Result<GroupMap> DecodeGroups(std::string_view text);
// The group map of a decoded group file (null: no groups).
Result<GroupMap> GroupsOf(const Json& value);

// Readers: a missing file is an empty list (or map); another read failure or a text that is not
// the list form is an error.
Result<Json> ReadIpList(const std::string& path);
Result<UaList> ReadUaList(const std::string& path);
Result<UrlList> ReadUrlList(const std::string& path);
Result<GroupMap> ReadGroups(const std::string& path);

// The byte forms. IP and User-Agent lists (and every list written by a deletion, a switch or a
// hit reset): compact, "<", ">", "&" escaped, nothing after the closing bracket. URI lists
// written by an addition, an import or an edit: compact, unescaped, one line end.
enum class UrlForm { kEscaped, kPlain };
Result<std::string> EncodeIpList(const Json& list);
Result<std::string> EncodeUaList(const UaList& list);
Result<std::string> EncodeUrlList(const UrlList& list, UrlForm form);

// Outcome of a read-change-write. `stage` tells which step failed; err holds its text (the read
// step's text is kReadFailed).
struct Update {
    enum Stage { kDone, kRead, kChange, kEncode, kWrite } stage = kDone;
    Err err;
    bool ok() const { return stage == kDone; }
};
Update UpdateIpList(const std::string& path, const std::function<Err(Json& list)>& change);
Update UpdateUaList(const std::string& path, const std::function<Err(UaList& list)>& change);
Update UpdateUrlList(const std::string& path, UrlForm form, const std::function<Err(UrlList& list)>& change);
// Replaces the file with "[]" under its lock.
Err EmptyList(const std::string& path);

// Tells the engine to re-read its rule files (updateinfo?types=rule); the answer is not looked at.
void NotifyEngine(int timeout_seconds = 2);

// Runs fn while holding the engine file lock of path (one writer at a time, across the console's
// processes); the lock's own failure ("engine file busy") is returned without running fn.
Err WithFileLock(const std::string& path, const std::function<Err()>& fn);

// Values of an IP entry: the element at a position (null past the end), as text, a v4 number
// (integer, truncated to 32 bits) and the kind.
const Json& IpAt(const Json& entry, size_t pos);
std::string IpText(const Json& entry, size_t pos);
uint32_t IpNumber(const Json& entry, size_t pos);
std::string IpKind(const Json& entry);

// A new IP entry [start, end, notes, time, 1, 0, kind, index].
Json NewIpEntry(Json start, Json end, std::string notes, int64_t time, std::string kind, std::string index);

// Newest first by time.
void SortIpList(Json& list);
void SortUaList(UaList& list);
void SortUrlList(UrlList& list);

// Names of entries in operation-log texts: a v4 entry dotted ("10.0.0.1" or "10.0.0.1-10.0.0.9"),
// any other its first value; a URI match kind's label ("" for an unknown kind).
std::string IpEntryText(const Json& entry);
std::string UrlKindLabel(std::string_view type);

// The URI of a URI entry as stored: unless the type is "=", a "\" before every "?" and "&" that is
// not the first byte and not already after a "\" (EscapeUrl); then HTML references decoded.
std::string EscapeUrl(std::string_view url, std::string_view type);
std::string PrepareUrl(std::string_view url, std::string_view type);

// Whether a list already holds the URI of that type (the text as sent or as it would be stored).
bool HasUrl(const UrlList& list, std::string_view url, std::string_view type);

// Imports the lines (a JSON list; every line trimmed, empty lines skipped) into a list, all
// checked before anything changes: the first bad line's error ("第N行：" and the reason, N from
// 1) leaves the list as it was. A line that names an entry the list already holds, or one added
// earlier in the same import, is skipped. IP lists take the address forms of ParseIpImportLine
// and the group blocks of the export ("#ip_group:" and the name, then the group's members);
// URI lines are "url||type" or "url||type||param".
Err ImportIpLines(Json& list, const Json& lines, const GroupMap& groups, int64_t now);
Err ImportUaLines(UaList& list, const Json& lines, int64_t now);
Err ImportUrlLines(UrlList& list, const Json& lines, int64_t now);

// The export text: one line per entry joined by "\n", no final line end. A group entry whose
// group exists gives an empty line, "#ip_group:" and the name, then its members; one whose group
// is gone gives nothing.
std::string ExportIp(const Json& list, const GroupMap& groups);
std::string ExportUa(const UaList& list);
std::string ExportUrl(const UrlList& list);

}  // namespace pl::pub::lists
