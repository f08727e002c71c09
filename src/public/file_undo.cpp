#include "public/file_undo.h"

#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>

#include "core/common/fsutil.h"
#include "core/logging/logging.h"
#include "public/engine_files.h"
#include "public/files.h"

namespace pl::pub {

Err FileUndo::Save(const std::string& path) {
    if (std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return !i.dir && !i.step && i.path == path; }))
        return {};
    Item item;
    item.path = path;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        auto bytes = ReadFileBytes(path);
        if (!bytes.ok()) return bytes.err();
        item.existed = true;
        item.bytes = std::move(*bytes);
        item.mode = st.st_mode & 07777;
    }
    items_.push_back(std::move(item));
    return {};
}

void FileUndo::SaveDir(const std::string& path) {
    Item item;
    item.path = path;
    item.dir = true;
    item.existed = common::IsDir(path);
    items_.push_back(std::move(item));
}

void FileUndo::OnUndo(std::function<void()> step) {
    Item item;
    item.step = std::move(step);
    items_.push_back(std::move(item));
}

bool FileUndo::Restore() {
    const bool any = !items_.empty();
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (it->step) {
            it->step();
            continue;
        }
        if (it->dir) {
            if (!it->existed) (void)rmdir(it->path.c_str());  // only when empty
            continue;
        }
        auto lock = EngineFileLock::Acquire(it->path);
        if (!lock.ok()) {
            logging::Error("恢复文件失败：", it->path, lock.err());
            continue;
        }
        if (!it->existed) {
            if (unlink(it->path.c_str()) != 0 && errno != ENOENT)
                logging::Error("恢复文件失败：", Err::FromErrno("remove " + it->path));
        } else if (Err e = common::WriteFileAtomic(it->path, it->bytes, it->mode)) {
            logging::Error("恢复文件失败：", e);
        }
    }
    items_.clear();
    return any;
}

void FileUndo::Forget() { items_.clear(); }

}  // namespace pl::pub
