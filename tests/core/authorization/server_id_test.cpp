/*
 * Checks how the server's id is made, stored and shown. The id tests work in a temporary home, and
 * where the source of the id matters they swap in an interface lister, so the path from MAC
 * address to hash to data/.sid runs without real hardware. That lister is process-wide state,
 * which is why the tests that set it pass null at their end. An Err is true on failure, so
 * ASSERT_FALSE around a call means it succeeded.
 */
#include "core/authorization/server_id.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <thread>

#include "core/common/fsutil.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::authorization {
namespace {

NetInterface Iface(const char* name, unsigned flags, std::vector<uint8_t> hw) {
    NetInterface n;
    n.name = name;
    n.flags = flags;
    n.hw = std::move(hw);
    return n;
}

const std::vector<uint8_t> kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

TEST(ServerId, DashedForm) {
    EXPECT_EQ(ServerId("0123456789abcdef0123456789abcdef").String(), "01234567-89ab-cdef-0123-456789abcdef");
    // Dashes go in after 8, 12, 16 and 20 digits. Twenty digits fill the first four groups
    // exactly, so the last group is empty and its dash stays at the end.
    EXPECT_EQ(ServerId("0123456789abcdef0123").String(), "01234567-89ab-cdef-0123-");
    EXPECT_EQ(ServerId("short").String(), "short");
    EXPECT_EQ(ServerId("").String(), "");
}

TEST(FirstMAC, SkipsLoopbackDownAndEmptyInterfaces) {
    const std::vector<NetInterface> list = {
        Iface("lo", IFF_UP | IFF_LOOPBACK, {0, 0, 0, 0, 0, 1}),
        Iface("eth9", 0, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}),  // down
        Iface("tun0", IFF_UP, {}),
        Iface("eth0", IFF_UP | IFF_BROADCAST, kMac),
        Iface("eth1", IFF_UP, {1, 2, 3, 4, 5, 6}),
    };
    // eth0 is the first entry that is up, is not loopback and has address bytes; eth1 would
    // qualify too but comes later.
    auto mac = FirstMACOf(list);
    ASSERT_TRUE(mac.ok());
    EXPECT_EQ(mac.value(), "52:54:00:12:34:56");

    auto none = FirstMACOf({Iface("lo", IFF_UP | IFF_LOOPBACK, kMac)});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.err().Error(), "Failed to get MAC address");
}

TEST(GenerateServerId, MadeFromTheFirstMacAndKept) {
    pl::testing::TempHome home;
    // The lister has to be in place before Init, which makes the id and writes the file.
    SetInterfaceListerForTest([] { return Result<std::vector<NetInterface>>({Iface("eth0", IFF_UP, kMac)}); });
    ASSERT_FALSE(Init());
    // md5("52:54:00:12:34:56")
    const std::string id = SID();
    EXPECT_EQ(id, "db2d59c4412c32afbb0e6536bc221196");
    auto file = common::ReadFile(home.Home("data/.sid"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value(), id);
    EXPECT_EQ(pl::testing::FileMode(home.Home("data/.sid")), 0644u);
    EXPECT_EQ(UUID(), ServerId(id).String());

    // Another interface later: the file wins.
    SetInterfaceListerForTest([] { return Result<std::vector<NetInterface>>({Iface("eth0", IFF_UP, {9, 9, 9, 9, 9, 9})}); });
    auto again = GenerateServerId();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), id);
    SetInterfaceListerForTest(nullptr);
}

TEST(GenerateServerId, ExistingFileIsUsedAsIs) {
    pl::testing::TempHome home;
    ASSERT_FALSE(common::MkdirAll(home.Home("data")));
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("data/.sid"), "hand-edited id\n"));
    auto id = GenerateServerId();
    ASSERT_TRUE(id.ok());
    // The newline survives, so the stored text is neither trimmed nor checked for being 32 hex
    // digits.
    EXPECT_EQ(id.value(), "hand-edited id\n");
}

TEST(GenerateServerId, WithoutInterfacesTheTimeIsHashed) {
    pl::testing::TempHome home;
    SetInterfaceListerForTest([] { return Result<std::vector<NetInterface>>(Err("no list")); });
    auto id = GenerateServerId();
    ASSERT_TRUE(id.ok());
    // The time makes the value unpredictable, so only its form is checked: 32 lowercase hex
    // digits.
    EXPECT_EQ(id.value().size(), 32u);
    EXPECT_EQ(id.value().find_first_not_of("0123456789abcdef"), std::string::npos);
    SetInterfaceListerForTest(nullptr);
}

TEST(GenerateServerId, ConcurrentFirstCallsAgreeOnOneId) {
    pl::testing::TempHome home;
    SetInterfaceListerForTest([] { return Result<std::vector<NetInterface>>(Err("no list")); });
    std::vector<std::string> ids(8);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < ids.size(); ++i)
        ts.emplace_back([&ids, i] {
            // Each thread writes only its own slot, so no lock is needed. Hashes of different
            // times would differ, so the threads agree only if one id wins; a failed call leaves
            // its slot empty and fails the comparison below.
            auto r = GenerateServerId();
            if (r.ok()) ids[i] = r.value();
        });
    for (auto& t : ts) t.join();
    auto file = common::ReadFile(home.Home("data/.sid"));
    ASSERT_TRUE(file.ok());
    for (const auto& id : ids) EXPECT_EQ(id, file.value());
    SetInterfaceListerForTest(nullptr);
}

TEST(ListInterfaces, TheSystemListHasLoopback) {
    auto list = ListInterfaces();
    ASSERT_TRUE(list.ok()) << list.err().Error();
    bool lo = false;
    for (size_t i = 0; i < list.value().size(); ++i) {
        const auto& ni = list.value()[i];
        if (ni.flags & IFF_LOOPBACK) lo = true;
        // The first entry has no predecessor to compare with; equal indexes are allowed.
        if (i) {
            EXPECT_LE(list.value()[i - 1].index, ni.index);
        }
    }
    EXPECT_TRUE(lo);
}

TEST(GenerateServerId, UnwritableDataDirIsAnError) {
    pl::testing::TempHome home;
    // ./data is a file: it cannot be made a directory.
    ASSERT_FALSE(common::WriteFileAtomic(home.Home("data"), "x"));
    EXPECT_FALSE(GenerateServerId().ok());
    EXPECT_TRUE(Init());
}

}  // namespace
}  // namespace pl::authorization
