#pragma once
// Measures the host the console runs on: identity, processor load, memory, disks, network and
// load averages. Rates are per second, from the difference to the counters of the previous
// call; the first measurement of a part waits one second for a baseline.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "types/system_info.h"

namespace pl::system {

// Where the host's facts are read; tests point these at snapshots.
struct HostRoots {
    std::string proc = "/proc";
    std::string etc = "/etc";  // os-release, debian_version
};
// The settings PALISOR_PROC_ROOT and PALISOR_ETC_ROOT, else the defaults.
HostRoots HostRootsFromEnv();

struct SysOptions {
    HostRoots roots;
    // The one-second waits for a baseline; empty: really sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
};

class Sys {
public:
    explicit Sys(SysOptions options = {});
    Sys(const Sys&) = delete;
    Sys& operator=(const Sys&) = delete;

    // Never fails: a part that cannot be measured stays at zero values.
    types::SystemInfo GetSystemInfo();

    // The parts as GetSystemInfo measures them (each under its own lock).
    Result<types::Host> HostFacts() const;
    types::CPU Cpu();
    types::Mem Memory() const;
    std::vector<types::Disk> Disks();
    std::vector<types::NetIO> NetIOs();
    types::Loadavg LoadAverages() const;

    struct CpuTimes {
        double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0,
               guest_nice = 0;
    };
    struct DiskCounters {
        uint64_t read_count = 0, write_count = 0, read_bytes = 0, write_bytes = 0, read_time = 0, write_time = 0,
                 iops_in_progress = 0, io_time = 0;
    };

private:
    struct NetBytes {
        uint64_t sent = 0, recv = 0;
    };
    struct DiskIo {
        uint64_t read_bytes = 0, write_bytes = 0, io_time = 0, read_bytes_per_second = 0, write_bytes_per_second = 0;
        double io_percent = 0;  // kept for the record's shape; never filled
    };

    void Sleep(std::chrono::milliseconds d) const;
    types::Disk MeasureDisk(const std::string& device, const std::string& mountpoint, const std::string& fstype,
                            const std::vector<std::string>& opts, int64_t elapsed_ms, double seconds);

    SysOptions opt_;

    std::mutex mutex_cpu_;
    CpuTimes last_cpu_time_;
    int64_t last_get_cpu_time_ = 0;  // unix ms, 0: no sample yet
    double last_cpu_percent_ = 0;

    std::mutex mutex_net_;
    int64_t last_get_net_io_time_ = 0;
    bool net_totals_kept_ = false;
    std::map<std::string, NetBytes> last_net_io_bytes_;
    std::vector<types::NetIO> last_net_io_list_;

    std::mutex mutex_disk_;
    int64_t last_get_disk_io_time_ = 0;
    std::map<std::string, DiskIo> last_disk_io_;
    std::shared_mutex update_last_disk_io_mutex_;
};

// The process's one measuring object (roots from the settings above).
Sys& Default();

}  // namespace pl::system

namespace pl::pub {
// Host measurements of the process's one Sys; every caller uses this.
types::SystemInfo GetSystemInfo();
}  // namespace pl::pub
