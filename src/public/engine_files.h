#pragma once
// The one way to change a file of the WAF engine (everything under /www/palisor/nginx/conf.d/ and
// the site store's mirrors): a lock per file, shared by the threads of this process and by the
// maintenance command line (a separate process, through an advisory lock file), and whole-file
// writes (temporary file + rename) in the byte form the file's owner uses.
//
//   auto err = pub::UpdateJsonFile(path, [](Json& list) { list.push_back(...); return Err(); });
//
// Readers need no lock: a write replaces the file whole, so a reader sees the old or the new one.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::pub {

// How long a caller waits for a file's lock before it gives up with an error.
inline constexpr std::chrono::milliseconds kEngineLockWait{30000};

// The held lock of one file; released when destroyed. Re-entrant for the thread that holds it, so
// a writer may call another writer of the same file.
class EngineFileLock {
public:
    EngineFileLock() = default;
    ~EngineFileLock();
    EngineFileLock(EngineFileLock&& other) noexcept;
    EngineFileLock& operator=(EngineFileLock&& other) noexcept;
    EngineFileLock(const EngineFileLock&) = delete;
    EngineFileLock& operator=(const EngineFileLock&) = delete;

    // Waits for the lock of the file at `path` (which need not exist). After `wait` the error
    // "engine file busy: <path>" is given and nothing is held.
    static Result<EngineFileLock> Acquire(const std::string& path, std::chrono::milliseconds wait = kEngineLockWait);
    bool Held() const { return entry_ != nullptr; }

    struct Entry;

private:
    void Release();
    std::shared_ptr<Entry> entry_;
};

// The locks of several files, taken in one fixed order (by path) so two callers that need the
// same files never wait on each other.
class EngineFileLocks {
public:
    static Result<EngineFileLocks> Acquire(std::vector<std::string> paths,
                                           std::chrono::milliseconds wait = kEngineLockWait);
    bool Held() const { return !held_.empty(); }

private:
    std::vector<EngineFileLock> held_;
};

// Byte forms of the JSON files.
enum class JsonFileForm {
    kEngine,   // compact, object keys in byte order, "<" ">" "&" as \u003c \u003e \u0026, no final newline
    kIndent4,  // the configuration-file form: four-space indent, keys in byte order, no final newline
};
Result<std::string> EncodeJsonFile(const Json& value, JsonFileForm form = JsonFileForm::kEngine);

// Replaces the file whole under its lock. A new file gets 0644, an existing one keeps its bits.
// A failed write leaves the previous file in place.
Err WriteEngineFile(const std::string& path, std::string_view bytes);
Err WriteJsonFile(const std::string& path, const Json& value, JsonFileForm form = JsonFileForm::kEngine);

// Read-change-write of one JSON file under its lock. The edit gets the decoded value; an error it
// returns ends the update and nothing is written. A missing file gives the not-exist error
// (IsNotExist) unless `if_missing` makes the starting value; an undecodable file gives the
// decoding error and is left alone.
using JsonEdit = std::function<Err(Json& value)>;
struct JsonUpdate {
    JsonFileForm form = JsonFileForm::kEngine;
    std::function<Json()> if_missing;
};
Err UpdateJsonFile(const std::string& path, const JsonEdit& edit, const JsonUpdate& how = {});

// The generic JSON file helpers of the engine files (engine form).
// Any JSON value decoded; the read or decode error.
Result<Json> ReadInterfaceFileBytes(const std::string& path);
// A JSON list (null reads as an empty list); the read or decode error, or one for another kind.
Result<Json> ReadListInterfaceFileBytes(const std::string& path);
// A JSON object (null reads as an empty object). A decoding error (or a value that is no object)
// is printed on standard output ("err:" and the error) and given back.
Result<Json> ReadMapStringInterfaceFile(const std::string& path);
// Encode and write whole (under the file's lock); an encoding error writes nothing.
Err WriteInterfaceFile(const std::string& path, const Json& value);
Err WriteListInterfaceFile(const std::string& path, const Json& list);
// Every object inside is written with its keys in byte order.
Err WriteMapStringInterfaceFile(const std::string& path, const Json& map);

// Copies each existing path into dir (empty: /www/palisor/nginx/conf.d/backup/) named <base>.bak
// (mode ""), <base> (mode "src") or <base><mode>, under the copy's lock. Missing paths are skipped;
// the first read or write failure ends it.
Err BackupFile(const std::vector<std::string>& paths, const std::string& dir, const std::string& mode);
// Moves each path's copy /www/palisor/nginx/conf.d/backup/<base>.bak back over it (under the
// path's lock), when there is one. Best effort: failures are not reported.
void RestoreFile(const std::vector<std::string>& paths);
// Deletes each path's ".bak" copy in the default folder, when there is one.
void RemoveBackupFile(const std::vector<std::string>& paths);
// Deletes each path that exists (under its lock). Best effort.
void RemoveFile(const std::vector<std::string>& paths);

namespace testing {
// Folder of the lock files (./data/locks under the program's home).
std::string LockDir();
}  // namespace testing

}  // namespace pl::pub
