/*
 * Keeps the list of blocked addresses in a JSON file. The public functions take the lock, read the
 * whole list into a map and, where they change it, write all of it back before the lock goes out
 * of scope, so that one change is not lost under another.
 */
#include "tools/statseed/drop_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/common/fsutil.h"
#include "core/common/json.h"

namespace pl::statseed {
namespace {

// The file's lock, held while it is read, changed and written whole.
class Locked {
public:
    // Locks a separate file beside the list, created if absent; flock waits while another holder
    // has it.
    explicit Locked(const std::string& path) : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~Locked() {
        if (fd_ >= 0) ::close(fd_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// A file that is missing, unreadable or not a JSON object gives an empty list. The map's order
// makes the result of DroppedAt sorted.
std::map<std::string, int64_t> Read(const std::string& path) {
    std::map<std::string, int64_t> out;
    auto text = common::ReadFile(path);
    if (!text.ok()) return out;
    auto j = JsonDecode(*text);
    if (!j.ok() || !j->is_object()) return out;
    for (const auto& [ip, until] : j->items())
        if (until.is_number_integer()) out[ip] = until.get<int64_t>();
    return out;
}

Err Write(const std::string& path, const std::map<std::string, int64_t>& list) {
    Json j = Json::object();
    for (const auto& [ip, until] : list) j[ip] = until;
    return common::WriteFileAtomic(path, JsonDump(j, false), 0644);
}

}  // namespace

Err AddDropped(const std::string& path, const std::vector<Dropped>& blocks, int64_t now) {
    Locked lock(path);
    if (!lock.ok()) return Err("cannot lock " + path);
    auto list = Read(path);
    std::erase_if(list, [now](const auto& e) { return e.second <= now; });
    // A new address starts at 0, so max takes the new end; adding a block until 500 to one until
    // 900 leaves 900.
    for (const auto& b : blocks)
        if (b.until > now) list[b.ip] = std::max(list[b.ip], b.until);
    return Write(path, list);
}

std::vector<std::string> DroppedAt(const std::string& path, int64_t now) {
    Locked lock(path);
    std::vector<std::string> out;
    for (const auto& [ip, until] : Read(path))
        if (until > now) out.push_back(ip);
    return out;
}

Err ReleaseDropped(const std::string& path, const std::string& ip) {
    Locked lock(path);
    if (!lock.ok()) return Err("cannot lock " + path);
    auto list = Read(path);
    if (ip.empty()) list.clear();
    else list.erase(ip);
    return Write(path, list);
}

}  // namespace pl::statseed
