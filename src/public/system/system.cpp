/*
 * Reads the kernel's text files under the proc root, plus uname, statvfs and os-release, and turns
 * them into one record of host facts. The helpers in the unnamed namespace parse one source each;
 * the Sys methods combine them with figures kept from the previous call, because the kernel gives
 * running totals and a percentage or rate needs two samples. Processor, disk and network each keep
 * their own baseline, time stamp and mutex, so they can be measured side by side. GetSystemInfo
 * runs these three as tasks and does the rest on the calling thread.
 */
#include "public/system/system.h"

#include "core/common/values.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/panic.h"
#include "core/common/text.h"
#include "core/logging/logging.h"
#include "core/settings.h"
#include "core/tasks.h"

namespace pl::system {
namespace {

using namespace std::chrono_literals;

// Calls closer together than this get the processor percentage and byte rates kept from an earlier
// call, since a difference over so short a span says little.
constexpr int64_t kMinIntervalMs = 300;
constexpr uint64_t kSectorSize = 512;  // /proc/diskstats counts 512-byte sectors whatever the device

double Round2(double v) { return common::Round(v, 2); }

// A whole of zero gives 0 instead of a division by zero, as on a host without swap or a file
// system that reports no inodes. 1 of 3 gives 33.33.
double Percent(double part, double whole) { return whole > 0 ? Round2(part / whole * 100) : 0; }

// Accepts decimal digits only: an empty field, a sign or any other character makes the whole
// result 0, so callers cannot tell a bad field from a real zero.
uint64_t ParseU64(std::string_view s) {
    uint64_t v = 0;
    if (s.empty()) return 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Splits on runs of blanks and tabs and yields no empty fields, so column numbers hold however the
// kernel pads its tables. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A last line without a newline is still returned, a final newline adds no empty line, and empty
// lines in between are kept. As with Fields, the results are views into the text.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Mount table fields escape blanks and the like as \ooo.
std::string Unescape(std::string_view s) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // All three octal digits must be present, else the backslash is copied as it is. For \040
        // the digits give 0<<6 | 4<<3 | 0 = 32, a blank; the extra step of 3 then skips the
        // digits.
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

Result<Sys::CpuTimes> ReadCpuTimes(const std::string& proc) {
    auto text = common::ReadFile(proc + "/stat");
    if (!text.ok()) return text.err();
    for (std::string_view line : Lines(text.value())) {
        auto f = Fields(line);
        // Only the summary line is exactly "cpu"; the per-core lines cpu0, cpu1 and so on fail
        // this comparison.
        if (f.empty() || f[0] != "cpu") continue;
        // The kernel counts in clock ticks; dividing by the ticks per second gives seconds. The
        // value is fetched once per process, with 100 if sysconf gives none.
        static const double tick = [] {
            const long t = sysconf(_SC_CLK_TCK);
            return t > 0 ? static_cast<double>(t) : 100.0;
        }();
        auto at = [&](size_t i) { return i < f.size() ? static_cast<double>(ParseU64(f[i])) / tick : 0.0; };
        // The label and the first four counters are required. Columns after idle may be absent,
        // and at() then gives 0 for them.
        if (f.size() < 5) return Err("bad cpu line in " + proc + "/stat");
        Sys::CpuTimes t;
        t.user = at(1);
        t.nice = at(2);
        t.system = at(3);
        t.idle = at(4);
        t.iowait = at(5);
        t.irq = at(6);
        t.softirq = at(7);
        t.steal = at(8);
        t.guest = at(9);
        t.guest_nice = at(10);
        return t;
    }
    return Err("no cpu line in " + proc + "/stat");
}

struct CpuInfo {
    std::string model;
    uint32_t logical = 0;
};

Result<CpuInfo> ReadCpuInfo(const std::string& proc) {
    auto text = common::ReadFile(proc + "/cpuinfo");
    if (!text.ok()) return text.err();
    CpuInfo info;
    bool have_model = false;
    for (std::string_view line : Lines(text.value())) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = common::TrimSpace(line.substr(0, colon));
        if (key == "processor") ++info.logical;
        else if (key == "model name" && !have_model) {
            info.model = common::TrimSpace(line.substr(colon + 1));
            have_model = true;
        }
    }
    if (info.logical == 0) {  // some platforms list no "processor" entries: count cpuN lines
        if (auto st = common::ReadFile(proc + "/stat"); st.ok()) {
            for (std::string_view line : Lines(st.value()))
                if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++info.logical;
        }
    }
    return info;
}

// busy and all of a sample; guest time is already inside user time.
void BusyAll(const Sys::CpuTimes& t, double& busy, double& all) {
    // The kernel counts guest time in user and guest_nice in nice, so both are added and taken off
    // again and do not change the sum. Waiting for I/O counts as idle; steal counts as busy.
    all = t.user + t.system + t.idle + t.nice + t.iowait + t.irq + t.softirq + t.steal + t.guest + t.guest_nice -
          t.guest - t.guest_nice;
    busy = all - t.idle - t.iowait;
}

std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
    std::map<std::string, std::string> out;
    auto text = common::ReadFile(path);
    if (!text.ok()) return out;
    for (std::string_view line : Lines(text.value())) {
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string v = common::TrimSpace(line.substr(eq + 1));
        // Strips one pair of matching quotes, so "12" in quotes becomes 12. The length check keeps
        // a value that is a single quote character from being taken as its own pair.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        out[common::TrimSpace(line.substr(0, eq))] = v;
    }
    return out;
}

// Maps a distribution ID to its family. An unknown ID gives an empty string, which HostFacts takes
// as the sign to try the ID_LIKE words.
std::string FamilyOf(const std::string& id) {
    static const std::map<std::string, std::string> kFamily = {
        {"debian", "debian"},   {"ubuntu", "debian"},      {"linuxmint", "debian"}, {"raspbian", "debian"},
        {"kali", "debian"},     {"deepin", "debian"},      {"uos", "debian"},       {"fedora", "fedora"},
        {"rhel", "rhel"},       {"centos", "rhel"},        {"redhat", "rhel"},      {"ol", "rhel"},
        {"oracle", "rhel"},     {"rocky", "rhel"},         {"almalinux", "rhel"},   {"scientific", "rhel"},
        {"amzn", "rhel"},       {"anolis", "rhel"},        {"openeuler", "rhel"},   {"opensuse", "suse"},
        {"opensuse-leap", "suse"}, {"opensuse-tumbleweed", "suse"}, {"sles", "suse"}, {"suse", "suse"},
        {"arch", "arch"},       {"manjaro", "arch"},       {"alpine", "alpine"},    {"gentoo", "gentoo"},
    };
    auto it = kFamily.find(id);
    return it == kFamily.end() ? std::string() : it->second;
}

struct NetCounter {
    std::string name;
    uint64_t sent = 0, recv = 0;
};

Result<std::vector<NetCounter>> ReadNetDev(const std::string& proc) {
    auto text = common::ReadFile(proc + "/net/dev");
    if (!text.ok()) return text.err();
    std::vector<NetCounter> out;
    for (std::string_view line : Lines(text.value())) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // the two heading lines
        // The line is cut at the colon before it is split, because a large counter may follow the
        // colon without a blank. After the cut, field 0 is the bytes received and field 8 the
        // bytes sent.
        auto f = Fields(line.substr(colon + 1));
        if (f.size() < 9) continue;
        out.push_back({common::TrimSpace(line.substr(0, colon)), ParseU64(f[8]), ParseU64(f[0])});
    }
    return out;
}

Result<Sys::DiskCounters> ReadDiskCounters(const std::string& proc, const std::string& name) {
    auto text = common::ReadFile(proc + "/diskstats");
    if (!text.ok()) return text.err();
    for (std::string_view line : Lines(text.value())) {
        auto f = Fields(line);
        // Fields 0 and 1 are the device numbers and field 2 the name. Field 5 holds sectors read
        // and field 9 sectors written: 2048 sectors become 1048576 bytes. The time fields are in
        // milliseconds, which MeasureDisk relies on for its busy percentage.
        if (f.size() < 14 || f[2] != name) continue;
        Sys::DiskCounters c;
        c.read_count = ParseU64(f[3]);
        c.read_bytes = ParseU64(f[5]) * kSectorSize;
        c.read_time = ParseU64(f[6]);
        c.write_count = ParseU64(f[7]);
        c.write_bytes = ParseU64(f[9]) * kSectorSize;
        c.write_time = ParseU64(f[10]);
        c.iops_in_progress = ParseU64(f[11]);
        c.io_time = ParseU64(f[12]);
        return c;
    }
    return Err("no counters for " + name);
}

// The name /proc/diskstats uses for a device path: /dev/sda1 -> sda1, and a link such as
// /dev/mapper/vg-root to the device it names (dm-0).
std::string DiskStatName(const std::string& device) {
    // realpath allocates the result, so it is freed here after copying. If the path cannot be
    // resolved or leads outside /dev, the last component of the name as given is used.
    if (device.rfind("/dev/", 0) == 0) {
        if (char* real = realpath(device.c_str(), nullptr)) {
            std::string r(real);
            std::free(real);
            if (r.rfind("/dev/", 0) == 0) return common::BaseName(r);
        }
    }
    return common::BaseName(device);
}

struct Partition {
    std::string device, mountpoint, fstype;
    std::vector<std::string> opts;
};

// Mounted file systems backed by devices (types that /proc/filesystems does not mark nodev).
Result<std::vector<Partition>> ReadPartitions(const std::string& proc) {
    auto fs = common::ReadFile(proc + "/filesystems");
    if (!fs.ok()) return fs.err();
    std::set<std::string, std::less<>> device_types;
    for (std::string_view line : Lines(fs.value())) {
        auto f = Fields(line);
        // A line such as "nodev proc" has two fields and is left out; a type that needs a device
        // stands alone on its line.
        if (f.size() == 1) device_types.emplace(f[0]);
    }
    auto mounts = common::ReadFile(proc + "/self/mounts");
    if (!mounts.ok()) return mounts.err();
    std::vector<Partition> out;
    for (std::string_view line : Lines(mounts.value())) {
        auto f = Fields(line);
        if (f.size() < 4 || f[0] == "none" || !device_types.count(f[2])) continue;
        Partition p{Unescape(f[0]), Unescape(f[1]), std::string(f[2]), {}};
        std::string_view opts = f[3];
        size_t start = 0;
        // The bound is inclusive and ends because start moves one past the last comma or the end.
        // For "rw,relatime" start goes 0, 3, 12: it yields "rw" and "relatime" and stops, as 12 is
        // greater than the length 11.
        while (start <= opts.size()) {
            size_t comma = opts.find(',', start);
            if (comma == std::string_view::npos) comma = opts.size();
            p.opts.emplace_back(opts.substr(start, comma - start));
            start = comma + 1;
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

HostRoots HostRootsFromEnv() {
    HostRoots r;
    r.proc = settings::Get("PALISOR_PROC_ROOT", r.proc);
    r.etc = settings::Get("PALISOR_ETC_ROOT", r.etc);
    return r;
}

Sys::Sys(SysOptions options) : opt_(std::move(options)) {}

void Sys::Sleep(std::chrono::milliseconds d) const {
    if (opt_.sleep) opt_.sleep(d);
    else std::this_thread::sleep_for(d);
}

Result<types::Host> Sys::HostFacts() const {
    utsname u{};
    if (uname(&u) != 0) return Err::FromErrno("uname");
    auto stat = common::ReadFile(opt_.roots.proc + "/stat");
    if (!stat.ok()) return stat.err();
    uint64_t boot = 0;
    for (std::string_view line : Lines(stat.value())) {
        auto f = Fields(line);
        // btime is the boot moment in Unix seconds; the uptime below is derived from it, so a
        // missing value fails the whole call.
        if (f.size() == 2 && f[0] == "btime") boot = ParseU64(f[1]);
    }
    if (boot == 0) return Err("no boot time in " + opt_.roots.proc + "/stat");

    types::Host h;
    h.HostName = u.nodename;
    h.BootTime = boot;
    const int64_t now = clock::Unix();
    // If the clock stands at or before the boot time, the uptime is 0, as the unsigned subtraction
    // would wrap.
    h.UpTime = now > static_cast<int64_t>(boot) ? static_cast<uint64_t>(now) - boot : 0;
    if (DIR* d = opendir(opt_.roots.proc.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string_view n = e->d_name;
            // Each process has a folder under proc whose name is its number, so counting the
            // all-digit names counts the processes.
            if (!n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos) ++h.Procs;
        }
        closedir(d);
    }
    h.OS = "linux";
    const auto rel = ReadKeyValues(opt_.roots.etc + "/os-release");
    auto get = [&](const char* k) {
        auto it = rel.find(k);
        return it == rel.end() ? std::string() : it->second;
    };
    h.Platform = get("ID");
    h.PlatformFamily = FamilyOf(h.Platform);
    // A derivative missing from the table is placed by its relatives, tried in the listed order
    // until one is known: with ID_LIKE "foo rhel fedora", foo gives nothing and rhel sets the
    // family.
    if (h.PlatformFamily.empty()) {
        std::istringstream like(get("ID_LIKE"));
        for (std::string w; like >> w && h.PlatformFamily.empty();) h.PlatformFamily = FamilyOf(w);
    }
    h.PlatformVersion = get("VERSION_ID");
    if (h.Platform == "debian") {  // os-release gives only the major number
        if (auto v = common::ReadFile(opt_.roots.etc + "/debian_version"); v.ok() && !common::TrimSpace(v.value()).empty())
            h.PlatformVersion = common::TrimSpace(v.value());
    }
    h.KernelVersion = u.release;
    h.KernelArch = u.machine;
    return h;
}

types::CPU Sys::Cpu() {
    // Held through the one-second wait as well, so a second caller finds a finished baseline
    // instead of taking its own.
    std::lock_guard lk(mutex_cpu_);
    auto info = ReadCpuInfo(opt_.roots.proc);
    auto times = ReadCpuTimes(opt_.roots.proc);
    if (!info.ok() || !times.ok()) return {};

    const int64_t now = clock::UnixMilli();
    CpuTimes cur = times.value();
    int64_t cur_time = now;
    // Without an earlier sample, this call stores one, waits a second and reads again. The
    // baseline is stored before the wait, so if the second read fails the next call still has
    // something to compare with.
    if (last_get_cpu_time_ == 0) {
        last_cpu_time_ = cur;
        last_get_cpu_time_ = now;
        Sleep(1000ms);
        auto again = ReadCpuTimes(opt_.roots.proc);
        if (!again.ok()) return {};
        cur = again.value();
        // Counts the wait as exactly 1000 ms instead of asking the clock, so a replaced sleep that
        // returns at once still passes the interval check below.
        cur_time = now + 1000;
    }

    double percent = last_cpu_percent_;
    if (cur_time - last_get_cpu_time_ > kMinIntervalMs) {
        double busy1, all1, busy2, all2;
        BusyAll(last_cpu_time_, busy1, all1);
        BusyAll(cur, busy2, all2);
        // The share is busy time over all time between the samples: busy from 100 to 130 seconds
        // and all from 400 to 500 gives 30 / 100, or 30 percent. The clamp keeps counter
        // irregularities within 0 to 100.
        if (busy2 > busy1) {
            if (all2 <= all1) percent = 100;
            else percent = std::clamp((busy2 - busy1) / (all2 - all1) * 100, 0.0, 100.0);
        }
    }
    last_cpu_time_ = cur;
    last_get_cpu_time_ = cur_time;

    types::CPU out;
    out.ModelName = info.value().model;
    out.LogicalCores = info.value().logical;
    out.Percent = Round2(percent);
    last_cpu_percent_ = out.Percent;
    return out;
}

types::Mem Sys::Memory() const {
    types::Mem m;
    auto text = common::ReadFile(opt_.roots.proc + "/meminfo");
    if (!text.ok()) return m;
    std::map<std::string, uint64_t, std::less<>> kv;
    for (std::string_view line : Lines(text.value())) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto f = Fields(line.substr(colon + 1));
        if (f.empty()) continue;
        uint64_t v = ParseU64(f[0]);
        // Lines with a kB unit are turned into bytes; lines without a unit, such as page counts,
        // stay as they are.
        if (f.size() > 1 && f[1] == "kB") v *= 1024;
        kv[std::string(line.substr(0, colon))] = v;
    }
    // Only ever clears the flag, so one flag can cover several lookups and tells whether all of
    // them were found.
    auto get = [&](std::string_view k, bool& ok) -> uint64_t {
        auto it = kv.find(k);
        if (it == kv.end()) {
            ok = false;
            return 0;
        }
        return it->second;
    };
    bool ok = true;
    const uint64_t total = get("MemTotal", ok), free = get("MemFree", ok);
    if (ok && total > 0) {
        // This flag is never looked at: a kernel that lacks one of these three lines simply counts
        // 0 for it.
        bool opt = true;
        m.Total = total;
        m.Free = free;
        m.Buffers = get("Buffers", opt);
        m.Cached = get("Cached", opt) + get("SReclaimable", opt);  // reclaimable slab counts as cache
        const uint64_t taken = m.Free + m.Buffers + m.Cached;
        // Used is what is neither free, buffers nor cache: 8000 total with 1000 free, 200 buffers
        // and 2800 cached gives 4000, or 50 percent. Should the three exceed the total, total
        // minus free is used, so the subtraction cannot wrap.
        m.Used = m.Total > taken ? m.Total - taken : (m.Total > m.Free ? m.Total - m.Free : 0);
        m.UsedPercent = Percent(static_cast<double>(m.Used), static_cast<double>(m.Total));
    } else {
        return m;
    }
    bool swap_ok = true;
    const uint64_t swap_total = get("SwapTotal", swap_ok), swap_free = get("SwapFree", swap_ok);
    if (swap_ok) {
        m.SwapTotal = swap_total;
        m.SwapFree = swap_free;
        m.SwapUsed = swap_total > swap_free ? swap_total - swap_free : 0;
        m.SwapUsedPercent = Percent(static_cast<double>(m.SwapUsed), static_cast<double>(m.SwapTotal));
    }
    return m;
}

// Runs in several tasks at once, one per mount, while Disks holds mutex_disk_. The shared map of
// baselines is therefore reached only under update_last_disk_io_mutex_. If statvfs fails the sizes
// stay zero, but the I/O figures are still read.
types::Disk Sys::MeasureDisk(const std::string& device, const std::string& mountpoint, const std::string& fstype,
                             const std::vector<std::string>& opts, int64_t elapsed_ms, double seconds) {
    types::Disk d;
    d.Name = device;
    d.Mountpoint = mountpoint;
    d.Fstype = fstype;
    d.Opts = opts;
    struct statvfs st {};
    if (statvfs(mountpoint.c_str(), &st) == 0) {
        const uint64_t frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
        d.Total = st.f_blocks * frsize;
        d.Free = st.f_bavail * frsize;
        d.Used = (st.f_blocks - std::min(st.f_bfree, st.f_blocks)) * frsize;
        // Free counts only blocks open to ordinary users, so Used + Free may be less than Total.
        // With 100 blocks, 10 free and 5 of them available, Used is 90 and the result is 90 / 95,
        // or 94.74 percent.
        d.UsedPercent = Percent(static_cast<double>(d.Used), static_cast<double>(d.Used + d.Free));
        d.InodesTotal = st.f_files;
        d.InodesFree = st.f_ffree;
        d.InodesUsed = st.f_files > st.f_ffree ? st.f_files - st.f_ffree : 0;
        d.InodesUsedPercent = Percent(static_cast<double>(d.InodesUsed), static_cast<double>(d.InodesTotal));
    }

    const std::string name = DiskStatName(device);
    bool known;
    {
        std::shared_lock rd(update_last_disk_io_mutex_);
        known = last_disk_io_.count(name) > 0;
    }
    if (!known) {
        // A device without counters still gets an entry, so it waits for a baseline only once.
        auto base = ReadDiskCounters(opt_.roots.proc, name);
        DiskIo io;
        if (base.ok()) io = {base.value().read_bytes, base.value().write_bytes, base.value().io_time, 0, 0, 0};
        {
            std::unique_lock wr(update_last_disk_io_mutex_);
            // emplace leaves an existing entry alone, which matters when two mounts of one device
            // arrive here together. The lock is released before the wait, so other disks are not
            // held up.
            last_disk_io_.emplace(name, io);
        }
        Sleep(1000ms);
    }
    DiskIo last;
    {
        std::shared_lock rd(update_last_disk_io_mutex_);
        if (auto it = last_disk_io_.find(name); it != last_disk_io_.end()) last = it->second;
    }
    auto c = ReadDiskCounters(opt_.roots.proc, name);
    if (!c.ok()) return d;
    const DiskCounters& n = c.value();
    d.ReadCount = n.read_count;
    d.WriteCount = n.write_count;
    d.ReadBytes = n.read_bytes;
    d.WriteBytes = n.write_bytes;
    d.ReadTime = n.read_time;
    d.WriteTime = n.write_time;
    d.Iops = n.iops_in_progress;
    d.IoTime = n.io_time;
    // The rates of the last full measurement are the answer when too little time has passed;
    // otherwise they are replaced below.
    d.ReadBytesPerSecond = last.read_bytes_per_second;
    d.WriteBytesPerSecond = last.write_bytes_per_second;
    if (elapsed_ms >= kMinIntervalMs) {
        // Both times are in milliseconds: a device busy for 150 ms more over an interval of 1000
        // ms gives 15 percent. A counter that did not rise gives 0, which also keeps the unsigned
        // difference from wrapping.
        d.IoPercent = n.io_time > last.io_time
                          ? Round2(static_cast<double>(n.io_time - last.io_time) / static_cast<double>(elapsed_ms) * 100)
                          : 0;
        d.ReadBytesPerSecond =
            n.read_bytes > last.read_bytes ? static_cast<uint64_t>(static_cast<double>(n.read_bytes - last.read_bytes) / seconds) : 0;
        d.WriteBytesPerSecond = n.write_bytes > last.write_bytes
                                    ? static_cast<uint64_t>(static_cast<double>(n.write_bytes - last.write_bytes) / seconds)
                                    : 0;
        std::unique_lock wr(update_last_disk_io_mutex_);
        last_disk_io_[name] = {n.read_bytes, n.write_bytes, n.io_time, d.ReadBytesPerSecond, d.WriteBytesPerSecond, 0};
    }
    return d;
}

std::vector<types::Disk> Sys::Disks() {
    std::lock_guard lk(mutex_disk_);
    auto parts = ReadPartitions(opt_.roots.proc);
    if (!parts.ok()) {
        logging::Error("获取系统磁盘信息失败：", parts.err());
        return {};
    }
    const int64_t now = clock::UnixMilli();
    // Pretends a call one second ago, so the first elapsed time is 1000 ms and matches the wait
    // for a baseline in MeasureDisk.
    if (last_get_disk_io_time_ == 0) last_get_disk_io_time_ = now - 1000;
    const int64_t elapsed = now - last_get_disk_io_time_;
    // At least one second, so bytes from a shorter interval are not scaled up: 1 MB over 500 ms is
    // reported as 1 MB per second.
    const double seconds = std::max(static_cast<double>(elapsed) / 1000.0, 1.0);

    std::vector<Partition> kept;
    for (auto& p : parts.value()) {
        if (p.device.size() > 9 && p.device.rfind("/dev/loop", 0) == 0) continue;
        if (p.mountpoint == "/boot") continue;
        kept.push_back(std::move(p));
    }
    // Sized before the tasks start, so each one writes its own slot without a lock and the disks
    // keep the order of the mount table. Both vectors must stay untouched until Wait returns.
    std::vector<types::Disk> out(kept.size());
    core::RecoveryGoroutineGroup group;
    for (size_t i = 0; i < kept.size(); ++i) {
        group.Immediate([this, &out, &kept, i, elapsed, seconds] {
            const Partition& p = kept[i];
            out[i] = MeasureDisk(p.device, p.mountpoint, p.fstype, p.opts, elapsed, seconds);
        });
    }
    group.Wait();
    // Moves on only when MeasureDisk also stored new baselines, so time stamp and counters keep
    // describing the same moment.
    if (elapsed >= kMinIntervalMs) last_get_disk_io_time_ = now;
    return out;
}

std::vector<types::NetIO> Sys::NetIOs() {
    std::lock_guard lk(mutex_net_);
    int64_t now = clock::UnixMilli();
    if (last_get_net_io_time_ == 0) last_get_net_io_time_ = now - 1000;
    const int64_t elapsed = now - last_get_net_io_time_;
    // A quick repeat gets the previous list and leaves the baseline as it is, so the interval goes
    // on growing until it is long enough.
    if (elapsed < kMinIntervalMs) return last_net_io_list_;
    const double seconds = std::max(static_cast<double>(elapsed) / 1000.0, 1.0);

    // Set only after a successful read, so a failed first read is tried again by the next call.
    if (!net_totals_kept_) {
        auto base = ReadNetDev(opt_.roots.proc);
        if (!base.ok()) return {};
        for (const auto& c : base.value())
            if (c.name != "lo") last_net_io_bytes_[c.name] = {c.sent, c.recv};
        net_totals_kept_ = true;
        Sleep(1000ms);
        now += 1000;  // the counters below are a second newer than the baseline
    }
    auto counters = ReadNetDev(opt_.roots.proc);
    if (!counters.ok()) return {};
    std::vector<types::NetIO> list;
    for (const auto& c : counters.value()) {
        if (c.name == "lo") continue;
        const NetBytes kept = last_net_io_bytes_[c.name];
        types::NetIO n;
        n.Name = c.name;
        n.Sent = c.sent;
        n.Recv = c.recv;
        // A counter that went down (an interface reset) gives 0, never a wrapped huge rate.
        n.SentPerSecond = c.sent > kept.sent ? static_cast<uint64_t>(static_cast<double>(c.sent - kept.sent) / seconds) : 0;
        n.RecvPerSecond = c.recv > kept.recv ? static_cast<uint64_t>(static_cast<double>(c.recv - kept.recv) / seconds) : 0;
        // Stored after both rates are worked out, because this becomes the baseline of the next
        // call.
        last_net_io_bytes_[c.name] = {c.sent, c.recv};
        list.push_back(std::move(n));
    }
    last_get_net_io_time_ = now;
    last_net_io_list_ = list;
    return list;
}

types::Loadavg Sys::LoadAverages() const {
    types::Loadavg l;
    auto text = common::ReadFile(opt_.roots.proc + "/loadavg");
    if (!text.ok()) {
        logging::Info("获取系统负载信息失败：", text.err());
        return l;
    }
    const std::string_view body = text.value();
    auto f = Fields(body.substr(0, body.find('\n')));
    auto num = [&](size_t i) {
        if (i >= f.size()) return 0.0;
        const std::string s(f[i]);
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        // A field counts only if strtod consumed all of it; a missing, empty or partly numeric
        // field gives 0.
        return end && *end == '\0' && end != s.c_str() ? v : 0.0;
    };
    l.Last1min = num(0);
    l.Last5min = num(1);
    l.Last15min = num(2);
    return l;
}

types::SystemInfo Sys::GetSystemInfo() {
    types::SystemInfo info;
    if (auto h = HostFacts(); h.ok()) info.Host = h.value();

    types::CPU cpu;
    std::vector<types::Disk> disks;
    std::vector<types::NetIO> nets;
    // Each of these three may wait a second for its baseline; as separate tasks the waits can
    // overlap. Each writes only its own local variable, and those are read only after Wait.
    core::RecoveryGoroutineGroup group;
    group.Immediate([&] { cpu = Cpu(); });
    group.Immediate([&] { disks = Disks(); });
    group.Immediate([&] { nets = NetIOs(); });
    // The tasks write into this frame: wait for them whatever happens here.
    try {
        info.Mem = Memory();
        info.Loadavg = LoadAverages();
    } catch (...) {
        logging::Error(CurrentPanicTrace());
    }
    group.Wait();
    info.CPU = std::move(cpu);
    info.DiskList = std::move(disks);
    info.NetIOList = std::move(nets);
    return info;
}

Sys& Default() {
    // Callers share this object and so its baselines. It is never deleted, so code still running
    // at process exit cannot meet a destroyed one.
    static Sys* sys = new Sys(SysOptions{HostRootsFromEnv(), {}});  // lives as long as the process
    return *sys;
}

}  // namespace pl::system

namespace pl::pub {
types::SystemInfo GetSystemInfo() { return system::Default().GetSystemInfo(); }
}  // namespace pl::pub
