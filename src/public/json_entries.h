#pragma once
// Engine JSON files that hold one entry per site (site.json: an object by site id; domains.json:
// a list of {"name": site id, ...}), read and changed one entry at a time. The file's top-level
// entries are found once per version of the file (its identity and modification time, so a
// change by the command line or the engine is never missed); a read then decodes only the bytes
// of the entry, and a change writes the file in one pass from the old file's bytes and the new
// entry, without decoding or encoding the rest.
//
//   auto f = pub::JsonEntriesFile::Open(path);          // under the file's lock when writing
//   auto entry = f->Member("a_com_0");                   // nullopt when absent
//   Err e = f->WriteWithMember("b_com_0", encoded, {engine_copy, mirror});
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::pub {

// Where each top-level entry of a JSON text lies.
struct JsonEntries {
    enum class Kind { kObject, kList, kNull, kOther };
    struct Entry {
        uint64_t start = 0;  // the member's name, or the element
        uint64_t value = 0;  // the value's bytes are [value, end)
        uint64_t end = 0;
        uint32_t name_at = 0, name_size = 0;  // into names
        bool named = false;  // an object member, or a list element that is an object with a "name" text
    };
    Kind kind = Kind::kOther;
    // An object or list in the engine form, as EncodeJsonFile writes it: no blank outside texts (nor
    // a byte order mark), every object's member names in ascending byte order, "<", ">" and "&"
    // escaped. Only such a text is changed by splicing, so the result stays in that form.
    bool engine_form = false;
    uint64_t size = 0;
    std::vector<Entry> entries;  // in the text's order
    std::string names;

    std::string_view Name(const Entry& e) const { return std::string_view(names).substr(e.name_at, e.name_size); }
};

// The whole text must be one JSON value that JsonDecode reads (blanks around it allowed); the
// error names the offset. Member names and element names are decoded as JsonDecode decodes them.
Result<JsonEntries> ScanJsonEntries(std::string_view text);

// One version of an engine JSON file, open for reading its entries.
class JsonEntriesFile {
public:
    // IsNotExist for a missing file; the read or scan error otherwise.
    static Result<JsonEntriesFile> Open(const std::string& path);
    // The open file and its index, shared with the process's record of known versions.
    struct Version;

    const JsonEntries& Entries() const;
    // An object file's member (the last one of that name, as JsonDecode keeps it); nullopt when the
    // file has none. A null file is an empty object; another kind is an error.
    Result<std::optional<Json>> Member(std::string_view name) const;
    // The same member's bytes as the file holds them, not decoded.
    Result<std::optional<std::string>> MemberText(std::string_view name) const;
    // A list file's elements named so, in order. A null file is an empty list; another kind is an error.
    Result<std::vector<Json>> Named(std::string_view name) const;

    // Writes each target in turn (temporary file + rename, under its lock; a new file gets 0644,
    // an existing one keeps its bits) with this file's text changed as said below; the results
    // come back per target, and with stop_at_failure the targets after a failed one are not
    // written. Only a file in the engine form can be changed so: otherwise the error is
    // kNotEngineForm and nothing is written.
    //   WriteWithMember: an object file with the member set to `value` (engine form bytes), in its
    //   place by name order.
    //   WriteWithNamed: a list file whose elements named `name` are each replaced by `replacement`,
    //   or removed when it is empty; with none, `addition` is appended (when not empty).
    std::vector<Err> WriteWithMember(std::string_view name, std::string_view value,
                                     const std::vector<std::string>& targets, bool stop_at_failure) const;
    std::vector<Err> WriteWithNamed(std::string_view name, std::string_view replacement, std::string_view addition,
                                    const std::vector<std::string>& targets, bool stop_at_failure) const;

private:
    struct Piece;
    class LaterIndex;
    std::vector<Err> WritePieces(const std::vector<Piece>& pieces, LaterIndex& index,
                                 const std::vector<std::string>& targets, bool stop_at_failure) const;
    Result<std::string> Bytes(uint64_t from, uint64_t to) const;

    std::shared_ptr<const Version> v_;
};

inline constexpr const char* kNotEngineForm = "json: the file is not in the engine form";

namespace testing {
// How many times a file was read whole and scanned since the process started.
uint64_t Scans();
// How many milliseconds a replaced large file is held open before it is let go (1000), and how
// many bytes of such files may be held at once (256 MB).
void SetLetGoAfterMs(int64_t ms);
void SetLetGoHeldMaxBytes(int64_t bytes);
}  // namespace testing

}  // namespace pl::pub
