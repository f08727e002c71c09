/*
 * Groups host measurements into plain records that SystemInfo joins into one snapshot, with lists
 * for disks and network interfaces. Each PL_RECORD ties members to JSON keys, so a new member
 * needs an entry there to appear in the JSON. Percentages and per-second rates are stored next to
 * the raw numbers they belong to; nothing here computes them, so whoever fills a record must keep
 * them consistent.
 */
#pragma once
// The host measurements the console shows, keeps and sends to its master. The JSON form is
// read by the browser and by other consoles: keys and units stay as they are.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/record_fields.h"

namespace pl::types {

struct Host {
    std::string HostName;
    // A point in time, while UpTime is a duration: booted at 1700000000 and up for 3600 means
    // measured at about 1700003600.
    uint64_t BootTime = 0;  // unix seconds
    uint64_t UpTime = 0;    // seconds
    uint64_t Procs = 0;
    std::string OS;
    std::string Platform;
    std::string PlatformFamily;
    std::string PlatformVersion;
    std::string KernelVersion;
    std::string KernelArch;
    PL_RECORD(Host, PL_FIELD(HostName, "host_name"), PL_FIELD(BootTime, "boot_time"), PL_FIELD(UpTime, "up_time"),
              PL_FIELD(Procs, "procs"), PL_FIELD(OS, "os"), PL_FIELD(Platform, "platform"),
              PL_FIELD(PlatformFamily, "platform_family"), PL_FIELD(PlatformVersion, "platform_version"),
              PL_FIELD(KernelVersion, "kernel_version"), PL_FIELD(KernelArch, "kernel_arch"))
};

struct CPU {
    std::string ModelName;
    uint32_t LogicalCores = 0;
    double Percent = 0;  // 0 to 100, two decimals
    PL_RECORD(CPU, PL_FIELD(ModelName, "model_name"), PL_FIELD(LogicalCores, "logical_cores"),
              PL_FIELD(Percent, "percent"))
};

struct Mem {
    uint64_t Total = 0;  // bytes
    uint64_t Free = 0;
    uint64_t Buffers = 0;
    uint64_t Cached = 0;
    uint64_t Used = 0;
    double UsedPercent = 0;
    // A host without swap has a total of 0, so code that divides used by total must handle that
    // case first.
    uint64_t SwapTotal = 0;
    uint64_t SwapFree = 0;
    uint64_t SwapUsed = 0;
    double SwapUsedPercent = 0;
    PL_RECORD(Mem, PL_FIELD(Total, "total"), PL_FIELD(Free, "free"), PL_FIELD(Buffers, "buffers"),
              PL_FIELD(Cached, "cached"), PL_FIELD(Used, "used"), PL_FIELD(UsedPercent, "used_percent"),
              PL_FIELD(SwapTotal, "swap_total"), PL_FIELD(SwapFree, "swap_free"), PL_FIELD(SwapUsed, "swap_used"),
              PL_FIELD(SwapUsedPercent, "swap_used_percent"))
};

struct Disk {
    std::string Name;  // device path
    std::string Mountpoint;
    std::string Fstype;
    std::vector<std::string> Opts;
    uint64_t Total = 0;  // bytes
    uint64_t Free = 0;
    uint64_t Used = 0;
    double UsedPercent = 0;
    uint64_t InodesTotal = 0;
    uint64_t InodesFree = 0;
    uint64_t InodesUsed = 0;
    double InodesUsedPercent = 0;
    uint64_t ReadCount = 0;  // totals since boot
    uint64_t WriteCount = 0;
    uint64_t ReadBytes = 0;
    uint64_t WriteBytes = 0;
    uint64_t ReadTime = 0;  // milliseconds
    uint64_t WriteTime = 0;
    // A momentary value that can fall again, unlike the running totals around it, so the
    // difference of two samples is not a rate.
    uint64_t Iops = 0;    // operations in progress
    uint64_t IoTime = 0;  // milliseconds spent doing input/output
    double IoPercent = 0;
    // A rate needs two samples of the totals: 10000 bytes, then 30000 ten seconds later, is 2000
    // per second. The totals restart at boot, and an unsigned subtraction across a restart wraps
    // to a huge number instead of going negative.
    uint64_t ReadBytesPerSecond = 0;
    uint64_t WriteBytesPerSecond = 0;
    // The key for free inodes is "inode_free", without the "s" of its neighbours; readers look it
    // up by that exact spelling.
    PL_RECORD(Disk, PL_FIELD(Name, "name"), PL_FIELD(Mountpoint, "mountpoint"), PL_FIELD(Fstype, "fstype"),
              PL_FIELD(Opts, "opts"), PL_FIELD(Total, "total"), PL_FIELD(Free, "free"), PL_FIELD(Used, "used"),
              PL_FIELD(UsedPercent, "used_percent"), PL_FIELD(InodesTotal, "inodes_total"),
              PL_FIELD(InodesFree, "inode_free"), PL_FIELD(InodesUsed, "inodes_used"),
              PL_FIELD(InodesUsedPercent, "inodes_used_percent"), PL_FIELD(ReadCount, "read_count"),
              PL_FIELD(WriteCount, "write_count"), PL_FIELD(ReadBytes, "read_bytes"),
              PL_FIELD(WriteBytes, "write_bytes"), PL_FIELD(ReadTime, "read_time"), PL_FIELD(WriteTime, "write_time"),
              PL_FIELD(Iops, "iops"), PL_FIELD(IoTime, "io_time"), PL_FIELD(IoPercent, "io_percent"),
              PL_FIELD(ReadBytesPerSecond, "read_bytes_per_second"),
              PL_FIELD(WriteBytesPerSecond, "write_bytes_per_second"))
};

struct NetIO {
    std::string Name;
    uint64_t Sent = 0;  // bytes since boot
    uint64_t Recv = 0;
    // Kept apart from the totals above, which cannot give a rate from a single sample.
    uint64_t SentPerSecond = 0;
    uint64_t RecvPerSecond = 0;
    PL_RECORD(NetIO, PL_FIELD(Name, "name"), PL_FIELD(Sent, "sent"), PL_FIELD(Recv, "recv"),
              PL_FIELD(SentPerSecond, "sent_per_second"), PL_FIELD(RecvPerSecond, "recv_per_second"))
};

// Load averages are not percentages and can exceed 1: a load of 4.0 means about half the capacity
// on 8 logical cores, but full use on 4.
struct Loadavg {
    double Last1min = 0;
    double Last5min = 0;
    double Last15min = 0;
    PL_RECORD(Loadavg, PL_FIELD(Last1min, "last1min"), PL_FIELD(Last5min, "last5min"),
              PL_FIELD(Last15min, "last15min"))
};

struct SystemInfo {
    // Qualified: each member is named like its type.
    types::Host Host;
    types::CPU CPU;
    types::Mem Mem;
    std::vector<types::Disk> DiskList;
    std::vector<types::NetIO> NetIOList;
    types::Loadavg Loadavg;
    // The two lists use plain PL_FIELD, not the PL_FIELD_NULLEMPTY that site.h uses for lists
    // written as null when empty.
    PL_RECORD(SystemInfo, PL_FIELD(Host, "host"), PL_FIELD(CPU, "cpu"), PL_FIELD(Mem, "mem"),
              PL_FIELD(DiskList, "disk_list"), PL_FIELD(NetIOList, "net_io_list"), PL_FIELD(Loadavg, "loadavg"))
};

}  // namespace pl::types
