#pragma once
// Shared inside the job package only.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/json_fwd.h"
#include "types/node_info.h"

namespace pl::providers {

// Id of the node that answered, among the rows read at the start of the run.
inline std::optional<int64_t> NodeIdOf(const std::vector<types::NodeInfo>& nodes, const std::string& sid) {
    for (const auto& n : nodes)
        if (n.sid == sid) return n.id;
    return std::nullopt;
}

// An upsert clause that gives each column the inserted row's value.
inline std::map<std::string, std::string> ReplaceAll(std::initializer_list<const char*> columns) {
    std::map<std::string, std::string> m;
    for (const char* c : columns) m[c] = std::string("values(`") + c + "`)";
    return m;
}

// INSERT ... ON DUPLICATE KEY UPDATE of the rows (none: nothing is sent); a failure is logged
// at ERROR after the text.
void UpsertRows(const std::string& table, const Json& rows, const std::map<std::string, std::string>& update,
                const std::string& failed);

// One run of a job at a time: a run that finds the previous one still going skips its turn
// instead of piling up behind it.
class SingleRun {
public:
    explicit SingleRun(std::atomic<bool>& busy) : busy_(busy), held_(!busy.exchange(true)) {}
    ~SingleRun() {
        if (held_) busy_.store(false);
    }
    SingleRun(const SingleRun&) = delete;
    SingleRun& operator=(const SingleRun&) = delete;
    bool held() const { return held_; }

private:
    std::atomic<bool>& busy_;
    bool held_;
};

// The restart flag: RestartNginx takes it (false when a run holds it already) and gives it back.
bool TrySetNginxRestarting();
void SetNginxRestartingFlag(bool on);

}  // namespace pl::providers
