/*
 * Checks the host figures (facts, memory, load, processor, network, disks) against a copied
 * snapshot of /proc and /etc, so that each expected number can be worked out by hand. Rates need
 * two samples: the code under test reads a baseline, calls the injected sleep, then reads again.
 * The fixture uses that sleep to swap the counter files and move a fake clock, which makes the
 * elapsed time exact. Later calls on the same Sys reuse the kept sample, so the order of Advance,
 * Write and the call matters within a test. Two tests at the end leave the snapshot and use the
 * real host and the environment.
 */
#include "public/system/system.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/common/clock.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "support/temp_home.h"

namespace pl::system {
namespace {

using namespace std::chrono_literals;

// A copy of the host snapshot under tests/fixtures/host, a movable clock and a sleep that,
// once every expected sleeper has read its baseline, rewrites counters and moves the clock.
class HostFixture {
public:
    // The count must equal the number of baselines that wait together. Too high, and the sleepers
    // time out and fail the test; too low, and the files change before the last one has read its
    // baseline.
    explicit HostFixture(int sleepers = 1) : expect_(sleepers) {
        // Tests rewrite and delete files, so they work on a copy in the temporary home and leave
        // the source tree alone.
        dir_ = home_.Home("host");
        std::filesystem::copy(std::string(PALISOR_SOURCE_DIR) + "/tests/fixtures/host", dir_,
                              std::filesystem::copy_options::recursive);
        // The clock hook is global and captures this fixture, so only one fixture can drive the
        // clock at a time.
        clock::SetNowForTest([this] { return clock::TimePoint(std::chrono::milliseconds(now_ms_.load())); });
    }
    // Without this reset the global clock would go on calling into a destroyed fixture.
    ~HostFixture() { clock::SetNowForTest(nullptr); }

    // The sleep callback captures this fixture, so a Sys built from these options must not outlive
    // it. The tests therefore declare the fixture before the Sys.
    SysOptions Options() {
        SysOptions o;
        o.roots.proc = dir_ + "/proc";
        o.roots.etc = dir_ + "/etc";
        o.sleep = [this](std::chrono::milliseconds d) { Sleep(d); };
        return o;
    }
    // WriteFileAtomic gives a value that tests false on success. A failed ASSERT leaves only this
    // method, and the calling test runs on, marked as failed.
    void Write(const std::string& rel, const std::string& text) {
        ASSERT_FALSE(common::WriteFileAtomic(dir_ + "/" + rel, text));
    }
    void Remove(const std::string& rel) { std::filesystem::remove(dir_ + "/" + rel); }
    // What the next baseline wait does before it lets the sleepers go.
    void OnSleep(std::function<void()> fn) { on_sleep_ = std::move(fn); }
    // Does not take the lock; the counter is atomic because sampling threads may read the clock
    // meanwhile.
    void Advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }
    int64_t NowMs() const { return now_ms_; }
    int sleeps() const { return sleeps_; }

private:
    // A meeting point for the sampling threads. Each arrival is counted under the lock; the last
    // expected one runs the hook, moves the clock and wakes the rest. No real time passes beyond
    // the wait for the others.
    void Sleep(std::chrono::milliseconds d) {
        std::unique_lock lk(mu_);
        ++sleeps_;
        // The round number is noted before waiting. Waiting on a changed number, not on waiting_,
        // keeps a sleeper from missing its release, because waiting_ is back at zero at once and
        // may grow again for the next round.
        const int gen = generation_;
        if (++waiting_ >= expect_) {
            if (on_sleep_) on_sleep_();
            // The hook runs for one round only; later rounds just move the clock.
            on_sleep_ = nullptr;
            // The clock moves once per round, not once per sleeper: three parallel sleeps of one
            // second add one second in all.
            now_ms_ += d.count();
            waiting_ = 0;
            ++generation_;
            cv_.notify_all();
            return;
        }
        // The ten seconds are real time. They turn a wrong sleeper count into a test failure
        // instead of a hang.
        if (!cv_.wait_for(lk, 10s, [&] { return generation_ != gen; })) ADD_FAILURE() << "sleepers never met";
    }

    testing::TempHome home_;
    std::string dir_;
    // In milliseconds, and 3600 seconds after the snapshot's boot time of 1700000000, which fits
    // the expected uptime.
    std::atomic<int64_t> now_ms_{1700003600000};
    std::mutex mu_;
    std::condition_variable cv_;
    int expect_;
    int waiting_ = 0;
    int generation_ = 0;
    int sleeps_ = 0;
    std::function<void()> on_sleep_;
};

// Puts the two heading lines of /proc/net/dev above the given rows.
std::string NetDev(const std::string& rows) {
    return "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
           "carrier compressed\n" +
           rows;
}
// One /proc/net/dev row: received and sent bytes, the other counters zero.
std::string NetRow(const std::string& name, uint64_t recv, uint64_t sent) {
    // Sixteen counters follow the name, eight for each direction, so the sent bytes are the ninth
    // number.
    return name + ": " + std::to_string(recv) + " 0 0 0 0 0 0 0 " + std::to_string(sent) + " 0 0 0 0 0 0 0\n";
}

TEST(HostStatistics, HostFactsFromTheSnapshot) {
    // With one expected sleeper each arrival releases itself, so the GetSystemInfo call at the end
    // cannot get stuck, however many baselines it takes.
    HostFixture fx;
    Sys sys(fx.Options());
    auto h = sys.HostFacts();
    ASSERT_TRUE(h.ok()) << h.err().Error();
    // Host name, kernel release and machine type are those of the running system, so they are
    // compared with a live uname and not with fixed texts.
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(h->HostName, u.nodename);
    EXPECT_EQ(h->BootTime, 1700000000u);
    EXPECT_EQ(h->UpTime, 3600u);
    EXPECT_EQ(h->Procs, 2u);
    EXPECT_EQ(h->OS, "linux");
    EXPECT_EQ(h->Platform, "debian");
    EXPECT_EQ(h->PlatformFamily, "debian");
    EXPECT_EQ(h->PlatformVersion, "12.5");
    EXPECT_EQ(h->KernelVersion, u.release);
    EXPECT_EQ(h->KernelArch, u.machine);

    fx.Remove("proc/stat");
    // A missing proc/stat fails the whole call. GetSystemInfo has no error to return and shows the
    // failure as empty host fields.
    EXPECT_FALSE(sys.HostFacts().ok());
    EXPECT_EQ(sys.GetSystemInfo().Host.HostName, "");  // all host fields stay empty
}

TEST(HostStatistics, MemoryAndLoadAverages) {
    HostFixture fx;
    Sys sys(fx.Options());
    const types::Mem m = sys.Memory();
    EXPECT_EQ(m.Total, 8192000000u);
    EXPECT_EQ(m.Free, 1024000000u);
    EXPECT_EQ(m.Buffers, 204800000u);
    EXPECT_EQ(m.Cached, 2867200000u);  // page cache and reclaimable slab
    // Total less free, buffers and cached: 8192000000 - 1024000000 - 204800000 - 2867200000 =
    // 4096000000, half of the total.
    EXPECT_EQ(m.Used, 4096000000u);
    EXPECT_DOUBLE_EQ(m.UsedPercent, 50.0);
    EXPECT_EQ(m.SwapTotal, 2048000000u);
    EXPECT_EQ(m.SwapFree, 1536000000u);
    EXPECT_EQ(m.SwapUsed, 512000000u);
    // 2048000000 - 1536000000 leaves 512000000 used, a quarter of the swap space.
    EXPECT_DOUBLE_EQ(m.SwapUsedPercent, 25.0);

    const types::Loadavg l = sys.LoadAverages();
    EXPECT_DOUBLE_EQ(l.Last1min, 0.52);
    EXPECT_DOUBLE_EQ(l.Last5min, 0.58);
    EXPECT_DOUBLE_EQ(l.Last15min, 0.59);

    // One bad field costs only that field: 0.5 is still read, and the second average becomes zero.
    fx.Write("proc/loadavg", "0.5 x\n");
    EXPECT_DOUBLE_EQ(sys.LoadAverages().Last1min, 0.5);
    EXPECT_DOUBLE_EQ(sys.LoadAverages().Last5min, 0);  // a field that does not parse
    fx.Remove("proc/loadavg");
    fx.Remove("proc/meminfo");
    // Missing files give zeros, since neither call has a way to report an error.
    EXPECT_DOUBLE_EQ(sys.LoadAverages().Last1min, 0);
    EXPECT_EQ(sys.Memory().Total, 0u);
}

// Only user, system and idle time vary. The other columns are fixed, so they cancel out between
// two such samples.
std::string StatLine(int user, int system, int idle) {
    return "cpu  " + std::to_string(user) + " 100 " + std::to_string(system) + " " + std::to_string(idle) +
           " 200 50 50 0 40 0\nbtime 1700000000\n";
}

TEST(HostStatistics, ProcessorPercentFromTwoSamples) {
    HostFixture fx;
    Sys sys(fx.Options());
    // First call: baseline from the snapshot, a second later the busy time grew by 400 of 900.
    fx.OnSleep([&] { fx.Write("proc/stat", StatLine(1300, 600, 8500)); });
    // 400 / 900 is 44.444... percent; the expected 44.44 shows rounding to two decimals.
    types::CPU c = sys.Cpu();
    EXPECT_EQ(c.ModelName, "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz");
    EXPECT_EQ(c.LogicalCores, 2u);
    EXPECT_DOUBLE_EQ(c.Percent, 44.44);
    EXPECT_EQ(fx.sleeps(), 1);

    // Under 300 ms later: the previous percent, but the sample is taken over.
    fx.Advance(100ms);
    // This sample alone would give 50 percent (100 busy of 200), so 44.44 shows that nothing new
    // was worked out.
    fx.Write("proc/stat", StatLine(1400, 600, 8600));
    EXPECT_DOUBLE_EQ(sys.Cpu().Percent, 44.44);

    // Only idle time grew: the percent stays.
    fx.Advance(1000ms);
    fx.Write("proc/stat", StatLine(1400, 600, 9600));
    // This also proves that the early sample was kept. Measured from the one before it, busy time
    // would have grown by 100 of 1200 and the answer would be 8.33.
    EXPECT_DOUBLE_EQ(sys.Cpu().Percent, 44.44);

    fx.Advance(1000ms);
    fx.Write("proc/stat", StatLine(1700, 600, 9900));
    // User and idle time each grew by 300 since the idle-only sample, hence 50. Had that sample
    // been dropped, the result would be 300 of 1600, or 18.75.
    EXPECT_DOUBLE_EQ(sys.Cpu().Percent, 50.0);
    EXPECT_EQ(fx.sleeps(), 1);  // only the first measurement waits

    fx.Remove("proc/cpuinfo");
    // Without cpuinfo the whole result is empty, and the 50 percent just measured is not shown
    // either.
    c = sys.Cpu();
    EXPECT_EQ(c.ModelName, "");
    EXPECT_EQ(c.LogicalCores, 0u);
    EXPECT_DOUBLE_EQ(c.Percent, 0);
}

TEST(HostStatistics, NetworkRatesSkipLoOnlyAndNeverWrap) {
    HostFixture fx;
    Sys sys(fx.Options());
    fx.OnSleep([&] {
        fx.Write("proc/net/dev", NetDev(NetRow("lo", 9000, 9000) + NetRow("eth0", 1500000, 600000) +
                                        NetRow("lobby", 2000, 3500)));
    });
    auto first = sys.NetIOs();
    ASSERT_EQ(first.size(), 2u);  // "lo" is left out, "lobby" is not
    EXPECT_EQ(first[0].Name, "eth0");
    EXPECT_EQ(first[0].Recv, 1500000u);
    EXPECT_EQ(first[0].Sent, 600000u);
    EXPECT_EQ(first[0].RecvPerSecond, 500000u);
    EXPECT_EQ(first[0].SentPerSecond, 200000u);
    EXPECT_EQ(first[1].Name, "lobby");
    EXPECT_EQ(first[1].RecvPerSecond, 0u);
    EXPECT_EQ(first[1].SentPerSecond, 500u);

    // An immediate second call answers the same list without reading.
    fx.Advance(100ms);
    // Unlike the processor figures, this early call must not take over the sample: the counters of
    // 1 written here would spoil the rates of the next call.
    fx.Write("proc/net/dev", NetDev(NetRow("eth0", 1, 1)));
    auto again = sys.NetIOs();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].RecvPerSecond, 500000u);

    // Two seconds on: eth0's receive counter was reset, eth1 is new (counted from 0).
    fx.Advance(1900ms);
    fx.Write("proc/net/dev", NetDev(NetRow("eth0", 100, 1000000) + NetRow("eth1", 4000, 0)));
    // The span runs from the first result, 100 + 1900 ms: eth0 sent 400000 bytes more in two
    // seconds, so 200000 a second. lobby is no longer in the file and drops out of the list.
    auto later = sys.NetIOs();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].Name, "eth0");
    // The counter fell from 1500000 to 100. An unsigned subtraction would wrap to a huge rate, so
    // a falling counter counts as zero.
    EXPECT_EQ(later[0].RecvPerSecond, 0u);
    EXPECT_EQ(later[0].SentPerSecond, 200000u);
    EXPECT_EQ(later[1].Name, "eth1");
    EXPECT_EQ(later[1].RecvPerSecond, 2000u);
    EXPECT_EQ(fx.sleeps(), 1);
}

std::string DiskStats(uint64_t sda1_read_sectors, uint64_t sda1_write_sectors, uint64_t sda1_io_ms,
                      uint64_t sdb1_read_sectors, uint64_t sdb1_write_sectors) {
    // The order is that of /proc/diskstats: reads, merged, sectors read, milliseconds, the same
    // four for writes, requests in flight, busy milliseconds. The completed counts stay at 1000
    // and 2000.
    auto row = [](const char* name, uint64_t rs, uint64_t ws, uint64_t io) {
        return std::string("   8       1 ") + name + " 1000 5 " + std::to_string(rs) + " 300 2000 10 " +
               std::to_string(ws) + " 900 1 " + std::to_string(io) + " 1200 0 0 0 0 0 0\n";
    };
    // sda3 has the same numbers in every version of the file, so its rates are zero.
    return row("sda1", sda1_read_sectors, sda1_write_sectors, sda1_io_ms) + row("sda3", 1000, 100, 20) +
           row("sdb1", sdb1_read_sectors, sdb1_write_sectors, 400);
}

TEST(HostStatistics, DisksKeepDeviceMountsAndMeasureRates) {
    HostFixture fx(3);  // three new devices each wait for a baseline, in parallel
    Sys sys(fx.Options());
    fx.Write("proc/diskstats", DiskStats(20000, 40000, 1200, 10000, 12000));
    fx.OnSleep([&] { fx.Write("proc/diskstats", DiskStats(22000, 44000, 1700, 5000, 13000)); });
    auto disks = sys.Disks();
    ASSERT_EQ(disks.size(), 3u);  // not /boot, not the loop device, no virtual file systems
    EXPECT_EQ(disks[0].Name, "/dev/sda1");
    EXPECT_EQ(disks[0].Mountpoint, "/");
    EXPECT_EQ(disks[0].Fstype, "ext4");
    EXPECT_EQ(disks[0].Opts, (std::vector<std::string>{"rw", "relatime", "errors=remount-ro"}));
    EXPECT_GT(disks[0].Total, 0u);  // statvfs of this machine's root
    EXPECT_EQ(disks[1].Mountpoint, "/boot/efi");
    EXPECT_EQ(disks[2].Mountpoint, "/srv/no such mount");
    EXPECT_EQ(disks[2].Total, 0u);  // space cannot be read: still listed
    EXPECT_EQ(disks[2].InodesTotal, 0u);

    // The kernel counts sectors of 512 bytes whatever the disk uses, hence the factor in all byte
    // figures.
    EXPECT_EQ(disks[0].ReadBytes, 22000u * 512);
    EXPECT_EQ(disks[0].ReadCount, 1000u);
    // Matches the row's count of requests in flight; it is no rate, as the completed counts do not
    // move.
    EXPECT_EQ(disks[0].Iops, 1u);
    EXPECT_EQ(disks[0].IoTime, 1700u);
    EXPECT_EQ(disks[0].ReadBytesPerSecond, 2000u * 512);
    EXPECT_EQ(disks[0].WriteBytesPerSecond, 4000u * 512);
    // Busy time went from 1200 to 1700 ms: 500 ms of the one second between samples.
    EXPECT_DOUBLE_EQ(disks[0].IoPercent, 50.0);
    EXPECT_EQ(disks[1].ReadBytesPerSecond, 0u);
    EXPECT_EQ(disks[2].ReadBytesPerSecond, 0u);  // the counter went down
    EXPECT_EQ(disks[2].WriteBytesPerSecond, 1000u * 512);
    EXPECT_DOUBLE_EQ(disks[2].IoPercent, 0);
    EXPECT_EQ(fx.sleeps(), 3);

    // Three seconds after the first call's start: rates over three seconds, no new wait.
    fx.Advance(2000ms);
    fx.Write("proc/diskstats", DiskStats(25000, 44000, 2300, 5000, 13000));
    disks = sys.Disks();
    ASSERT_EQ(disks.size(), 3u);
    // 3000 more sectors (25000 - 22000) over three seconds make 1000 a second, and 600 busy ms
    // (2300 - 1700) of 3000 make the 20 percent below.
    EXPECT_EQ(disks[0].ReadBytesPerSecond, 1000u * 512);
    EXPECT_EQ(disks[0].WriteBytesPerSecond, 0u);
    EXPECT_DOUBLE_EQ(disks[0].IoPercent, 20.0);
    EXPECT_EQ(fx.sleeps(), 3);

    // Under 300 ms later: fresh totals, the kept rates, no busy percent.
    fx.Advance(100ms);
    fx.Write("proc/diskstats", DiskStats(90000, 90000, 9000, 5000, 13000));
    disks = sys.Disks();
    EXPECT_EQ(disks[0].ReadBytes, 90000u * 512);
    EXPECT_EQ(disks[0].ReadBytesPerSecond, 1000u * 512);
    EXPECT_DOUBLE_EQ(disks[0].IoPercent, 0);

    fx.Remove("proc/self/mounts");
    // The mount table decides what is listed, so without it there are no disks, although diskstats
    // is still there.
    EXPECT_TRUE(sys.Disks().empty());
}

TEST(HostStatistics, SystemInfoJsonKeepsItsKeys) {
    // If the five samplers ran one after another, the first would wait for the rest until the
    // timeout. A device added to the snapshot's mounts changes this count and the three in the
    // disk test.
    HostFixture fx(5);  // processor, network and three disks wait for baselines together
    Sys sys(fx.Options());
    const types::SystemInfo info = sys.GetSystemInfo();
    EXPECT_EQ(info.Host.Platform, "debian");
    EXPECT_EQ(info.CPU.LogicalCores, 2u);
    EXPECT_EQ(info.Mem.Total, 8192000000u);
    EXPECT_EQ(info.DiskList.size(), 3u);
    EXPECT_EQ(info.NetIOList.size(), 2u);
    EXPECT_DOUBLE_EQ(info.Loadavg.Last15min, 0.59);

    const Json j = ToJson(info);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The comparison includes the order: an object type that sorts its keys would start with "cpu"
    // and fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "cpu", "mem", "disk_list", "net_io_list", "loadavg"}));
    const Json& disk = j["disk_list"][0];
    // The JSON key has the singular "inode", unlike the C++ field names such as InodesTotal.
    EXPECT_TRUE(disk.contains("inode_free"));
    EXPECT_FALSE(disk.contains("inodes_free"));
    EXPECT_TRUE(disk.contains("read_bytes_per_second"));
    // A whole value such as 50 must still be written as a floating number, so that readers see one
    // type.
    EXPECT_TRUE(j["cpu"]["percent"].is_number_float());
    EXPECT_TRUE(j["mem"]["used_percent"].is_number_float());
    EXPECT_TRUE(j["host"]["boot_time"].is_number_unsigned());
}

TEST(HostStatistics, RealHostGivesFigures) {
    SysOptions o;
    // The sleep does nothing, so both samples are taken back to back. The figures are unknown
    // here, and only bounds can be checked.
    o.sleep = [](std::chrono::milliseconds) {};
    Sys sys(o);
    const types::SystemInfo info = sys.GetSystemInfo();
    EXPECT_FALSE(info.Host.HostName.empty());
    EXPECT_GT(info.Host.BootTime, 0u);
    EXPECT_GT(info.CPU.LogicalCores, 0u);
    EXPECT_GT(info.Mem.Total, 0u);
    EXPECT_GE(info.CPU.Percent, 0);
    EXPECT_LE(info.CPU.Percent, 100);
}

TEST(HostStatistics, RootsComeFromTheSettings) {
    setenv("PALISOR_PROC_ROOT", "/snap/proc", 1);
    setenv("PALISOR_ETC_ROOT", "/snap/etc", 1);
    HostRoots r = HostRootsFromEnv();
    EXPECT_EQ(r.proc, "/snap/proc");
    EXPECT_EQ(r.etc, "/snap/etc");
    // The environment belongs to the whole process: the variables go away both for the defaults
    // checked next and for tests that run later.
    unsetenv("PALISOR_PROC_ROOT");
    unsetenv("PALISOR_ETC_ROOT");
    r = HostRootsFromEnv();
    EXPECT_EQ(r.proc, "/proc");
    EXPECT_EQ(r.etc, "/etc");
}

}  // namespace
}  // namespace pl::system
