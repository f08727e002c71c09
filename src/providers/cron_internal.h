#pragma once
// Shared inside the job package only.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/node_info.h"

namespace pl::providers {

// Id of the node that answered, among the rows read at the start of the run.
inline std::optional<int64_t> NodeIdOf(const std::vector<types::NodeInfo>& nodes, const std::string& sid) {
    for (const auto& n : nodes)
        if (n.sid == sid) return n.id;
    return std::nullopt;
}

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
