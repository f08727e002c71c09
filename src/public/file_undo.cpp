/*
 * Remembers how things were before a change and puts them back unless the change is confirmed. The
 * Save methods run before each step and collect items in items_; Restore undoes them newest first,
 * and Forget drops them. Once Record has named a file, the list is also kept on disk, so that a
 * later process can inspect it with ReadRecordFacts and undo it with RestoreRecord. Add writes
 * that record at once, or leaves it to Seal or Flush while held_ is set. Steps given to OnUndo
 * live only in memory.
 */
#include "public/file_undo.h"

#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>

#include "core/common/base64.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "public/domains.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/waf_config.h"

namespace pl::pub {
namespace {

// Indexed by the value of Kind, so the order must match the enumerators. RestoreRecord compares
// these words, so a renamed one makes existing records unreadable.
const char* KindName(int kind) {
    static const char* const kNames[] = {"file", "dir", "step", "domains", "settings"};
    return kNames[kind];
}

}  // namespace

FileUndo::~FileUndo() {
    if (!Recorded()) return;
    // An exception leaving a destructor would end the process, so it is logged instead.
    try {
        Restore();
    } catch (...) {
        logging::Error("恢复文件失败：", CurrentPanicTrace());
    }
}

Err FileUndo::Record(std::string path) {
    if (Err e = common::MkdirAll(common::DirName(path), 0700)) return e;
    record_ = std::move(path);
    // What was saved before is on disk before this returns, as a save's item is.
    const bool listed = std::any_of(items_.begin(), items_.end(), [](const Item& i) { return i.kind != Kind::kStep; });
    if (!listed) return {};
    return WriteRecord();
}

Err FileUndo::Add(Item item) {
    items_.push_back(std::move(item));
    if (record_.empty()) return {};
    // Each write stores the whole list again; while held, saves only mark the record as outdated.
    if (held_) {
        written_ = false;
        return {};
    }
    if (Err e = WriteRecord()) {
        // Without the record a kill could not be undone: the change must not start.
        items_.pop_back();
        return e;
    }
    return {};
}

Err FileUndo::Save(const std::string& path) {
    if (record_err_) return record_err_;
    // The first save of a path is the one to keep; a later one would store bytes the change has
    // already written.
    const auto same = [&](const Item& i) { return i.kind == Kind::kFile && i.path == path; };
    if (std::any_of(items_.begin(), items_.end(), same)) return {};
    Item item;
    item.path = path;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        auto bytes = ReadFileBytes(path);
        if (!bytes.ok()) return bytes.err();
        item.existed = true;
        item.bytes = std::move(*bytes);
        // Drops the file type: 0100644 becomes 0644.
        item.mode = st.st_mode & 07777;
    }
    return Add(std::move(item));
}

// Has no result to return, so a failure is kept in record_err_ and the next Save, Seal or Flush
// gives it back. Call it before the folder is made and before saving files in it: the undo runs
// backwards, and rmdir works only after those files are gone.
void FileUndo::SaveDir(const std::string& path) {
    Item item;
    item.kind = Kind::kDir;
    item.path = path;
    item.existed = common::IsDir(path);
    if (Err e = Add(std::move(item)); e && !record_err_) record_err_ = e;
}

Err FileUndo::SaveDomainEntry(const std::string& site_id) {
    if (record_err_) return record_err_;
    Item item;
    item.kind = Kind::kDomainEntry;
    item.path = site_id;
    // A file that cannot be read says nothing of the entry: the undo must not remove it.
    auto prev = FindDomainEntry(site_id);
    if (!prev.ok()) return prev.err();
    if (*prev) {
        item.existed = true;
        item.names = std::move(**prev);
    }
    return Add(std::move(item));
}

Err FileUndo::SaveSiteSettingsEntry(const std::string& site_id) {
    if (record_err_) return record_err_;
    Item item;
    item.kind = Kind::kSiteSettingsEntry;
    item.path = site_id;
    // One entry read alone: decoding the whole file would cost every site's settings per change.
    // Without any copy the site has no entry; a copy that cannot be read is an error.
    const auto [mirror, engine] = SiteConfigFiles();
    if (common::PathExists(mirror) || common::PathExists(engine)) {
        auto entry = GetWafSiteConfigEntry(site_id);
        if (!entry.ok()) return entry.err();
        // The settings text stays empty when the site has no entry or a null one, and the undo
        // then erases the key.
        if (!entry->is_null()) {
            auto text = JsonEncode(*entry);
            if (!text.ok()) return text.err();
            item.settings = std::move(*text);
        }
    }
    return Add(std::move(item));
}

// Bypasses Add, since a function cannot be written to the record: RestoreRecord in a later process
// will not run these steps.
void FileUndo::OnUndo(std::function<void()> step) {
    Item item;
    item.kind = Kind::kStep;
    item.step = std::move(step);
    items_.push_back(std::move(item));
}

// Stores the caller's witness in the record; its presence is what ReadRecordFacts reports as
// sealed. It also ends the holding, so later saves are written at once again.
Err FileUndo::Seal(const Json& witness) {
    if (record_err_) return record_err_;
    if (record_.empty()) return {};
    auto text = JsonEncode(witness);
    if (!text.ok()) return text.err();
    held_ = false;
    if (written_ && *text == witness_) return {};
    witness_ = std::move(*text);
    return WriteRecord();
}

Err FileUndo::Flush() {
    if (record_err_) return record_err_;
    if (record_.empty()) return {};
    held_ = false;
    if (written_) return {};
    return WriteRecord();
}

Err FileUndo::WriteRecord() {
    Json items = Json::array();
    for (const auto& i : items_) {
        if (i.kind == Kind::kStep) continue;
        Json j = Json::object();
        j["kind"] = KindName(static_cast<int>(i.kind));
        j["path"] = i.path;
        switch (i.kind) {
            case Kind::kFile:
                j["existed"] = i.existed;
                j["mode"] = static_cast<int64_t>(i.mode);
                // File contents may be any bytes, which a JSON string cannot carry, so they go as
                // base64: "abc" becomes "YWJj".
                j["bytes"] = common::Base64StdEncode(i.bytes);
                break;
            case Kind::kDir:
                j["existed"] = i.existed;
                break;
            case Kind::kDomainEntry:
                j["existed"] = i.existed;
                j["names"] = i.names;
                break;
            case Kind::kSiteSettingsEntry:
                j["settings"] = i.settings;
                break;
            case Kind::kStep:
                break;
        }
        items.push_back(std::move(j));
    }
    Json rec = Json::object();
    rec["items"] = std::move(items);
    if (!witness_.empty()) rec["witness"] = witness_;
    if (!then_.empty()) rec["then"] = then_;
    auto text = JsonEncode(rec);
    if (!text.ok()) return text.err();
    // 0600 because the record holds the full contents of the saved files.
    if (Err e = common::WriteFileAtomic(record_, *text, 0600)) return e;
    written_ = true;
    return {};
}

void FileUndo::DropRecord() {
    if (record_.empty()) return;
    // The file may never have been written, as when nothing was saved after Record, so ENOENT is
    // no error.
    if (unlink(record_.c_str()) != 0 && errno != ENOENT)
        logging::Error("删除恢复记录失败：", Err::FromErrno("remove " + record_));
    record_.clear();
    witness_.clear();
    then_.clear();
    held_ = false;
    written_ = true;
}

// Lets go of everything without undoing it and without deleting the record: the file stays on disk
// for a later RestoreRecord.
void FileUndo::Leave() {
    items_.clear();
    record_.clear();
    witness_.clear();
    then_.clear();
    held_ = false;
    written_ = true;
}

// Failures to write or remove are logged and not returned, so one item that cannot be put back
// does not stop the others.
void FileUndo::Undo(const Item& it) {
    switch (it.kind) {
        case Kind::kStep:
            it.step();
            return;
        case Kind::kDir:
            if (!it.existed) (void)rmdir(it.path.c_str());  // only when empty
            return;
        case Kind::kDomainEntry:
            // A site that had no element gets none back (WriteDomain would add an empty one).
            if (Err e = it.existed ? WriteDomain(it.names, it.path) : DelSiteIdDomainFile(it.path))
                logging::Error("恢复domains.json失败：", e);
            return;
        case Kind::kSiteSettingsEntry: {
            // Only this site's key is changed inside the current file, so settings of other sites
            // changed in the meantime stay.
            Err e = UpdateSiteConfig([&](Json& v) -> Err {
                if (!v.is_object()) return Err("site.json is no object");
                if (it.settings.empty()) {
                    v.erase(it.path);
                    return {};
                }
                auto prev = JsonDecode(it.settings);
                if (!prev.ok()) return prev.err();
                v[it.path] = std::move(*prev);
                return {};
            });
            if (e) logging::Error("恢复site.json失败：", e);
            return;
        }
        case Kind::kFile:
            break;
    }
    // Locked here because the item is written with WriteFileAtomic and its saved mode;
    // WriteEngineFile would keep the bits the file has now.
    auto lock = EngineFileLock::Acquire(it.path);
    if (!lock.ok()) {
        logging::Error("恢复文件失败：", it.path, lock.err());
        return;
    }
    if (!it.existed) {
        if (unlink(it.path.c_str()) != 0 && errno != ENOENT)
            logging::Error("恢复文件失败：", Err::FromErrno("remove " + it.path));
    } else if (Err e = common::WriteFileAtomic(it.path, it.bytes, it.mode)) {
        logging::Error("恢复文件失败：", e);
    }
}

bool FileUndo::Restore() {
    const bool any = !items_.empty();
    // Where one site's entry was saved twice, the oldest state is written last and wins.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) Undo(*it);
    items_.clear();
    // The record goes last. If the process dies midway, the full list is still on disk and can run
    // again, since those items hold states and not differences.
    DropRecord();
    return any;
}

void FileUndo::Forget() {
    items_.clear();
    DropRecord();
}

namespace {

Result<Json> ReadRecord(const std::string& path) {
    auto text = ReadFileBytes(path);
    if (!text.ok()) return text.err();
    auto rec = JsonDecode(*text);
    if (!rec.ok()) return rec.err();
    if (!rec->is_object() || !rec->contains("items") || !(*rec)["items"].is_array())
        return Err("恢复记录格式错误：" + path);
    return rec;
}

}  // namespace

Result<Json> FileUndo::RecordWitness(const std::string& path) {
    auto facts = ReadRecordFacts(path);
    if (!facts.ok()) return facts.err();
    return std::move(facts->witness);
}

Result<FileUndo::RecordFacts> FileUndo::ReadRecordFacts(const std::string& path) {
    auto rec = ReadRecord(path);
    if (!rec.ok()) return rec.err();
    RecordFacts facts;
    // The witness is JSON text inside a JSON string, so it is decoded a second time. One that is
    // no string counts as unsealed.
    if (auto w = rec->find("witness"); w != rec->end() && w->is_string()) {
        auto witness = JsonDecode(w->get<std::string>());
        if (!witness.ok()) return witness.err();
        facts.sealed = true;
        facts.witness = std::move(*witness);
    }
    if (auto t = rec->find("then"); t != rec->end() && t->is_string()) facts.then = t->get<std::string>();
    return facts;
}

Result<bool> FileUndo::RestoreRecord(const std::string& path) {
    auto rec = ReadRecord(path);
    if (!rec.ok()) return rec.err();
    FileUndo undo;
    for (const auto& j : (*rec)["items"]) {
        const bool whole = j.is_object() && j.contains("kind") && j["kind"].is_string() && j.contains("path") &&
                           j["path"].is_string();
        if (!whole) return Err("恢复记录格式错误：" + path);
        const std::string kind = j["kind"].get<std::string>();
        Item item;
        item.path = j["path"].get<std::string>();
        if (kind == "file") {
            item.existed = j.value("existed", false);
            // The mode is a plain number in the record: 420 is 0644. A missing one gives 0644 as
            // well.
            item.mode = static_cast<mode_t>(j.value("mode", int64_t{0644}) & 07777);
            auto bytes = common::Base64StdDecode(j.value("bytes", std::string()));
            if (!bytes.ok()) return bytes.err();
            item.bytes = std::move(*bytes);
        } else if (kind == "dir") {
            item.kind = Kind::kDir;
            item.existed = j.value("existed", false);
        } else if (kind == "domains") {
            item.kind = Kind::kDomainEntry;
            item.existed = j.value("existed", true);  // records written before the flag restored names
            if (Err e = FromJson(j.value("names", Json::array()), item.names)) return e;
        } else if (kind == "settings") {
            item.kind = Kind::kSiteSettingsEntry;
            item.settings = j.value("settings", std::string());
        } else {
            return Err("恢复记录格式错误：" + path);
        }
        undo.items_.push_back(std::move(item));
    }
    // Set only after all items are decoded, so that Restore deletes this file when it is done.
    undo.record_ = path;
    return undo.Restore();
}

}  // namespace pl::pub
