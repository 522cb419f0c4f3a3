/*
 * Exercises the process-wide settings store, which keeps integers and raw byte records under
 * numeric ids. Integers are read with a default supplied by the caller, while reading an absent
 * record returns an error. The tests set, read back, replace and clear values, and fill buffers
 * with a marker byte to see how far a read writes. Because the store outlives a single test, the
 * ids and the clearing calls matter to tests that run later in the same process.
 */
#include "yom_cfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(PlatformCfg, IntegerSettingsReadDefaultsUntilSet)
{
    struct Case {
        uint32_t id;
        int32_t def;
    };
    const Case cases[] = {{CFG_ID_PROXY_AUTH_MODE, 4}, {CFG_ID_IGNORE_REVOCATION, 0}, {CFG_ID_WSS_TIMEOUT, 15},
                          {CFG_ID_ENABLE_WSS_INDEPENDENT_THREAD, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.def, YomGetGlobalInt32CfgWithDefVal(c.id, c.def)) << c.id;
    }
    EXPECT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_PROXY_AUTH_MODE, 1));
    // A negative number is an ordinary stored value and does not count as unset.
    EXPECT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_WSS_TIMEOUT, -30));
    EXPECT_EQ(1, YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 4));
    EXPECT_EQ(-30, YomGetGlobalInt32CfgWithDefVal(CFG_ID_WSS_TIMEOUT, 15));
    // Setting an id again replaces its value: 1 becomes 8.
    EXPECT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_PROXY_AUTH_MODE, 8));
    EXPECT_EQ(8, YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 4));
    EXPECT_EQ(0, YomGetGlobalInt32CfgWithDefVal(CFG_ID_IGNORE_REVOCATION, 0));

    // Clearing brings the caller's default back and keeps these values from reaching later tests.
    YomClearGlobalCfg(CFG_ID_PROXY_AUTH_MODE);
    YomClearGlobalCfg(CFG_ID_WSS_TIMEOUT);
    EXPECT_EQ(4, YomGetGlobalInt32CfgWithDefVal(CFG_ID_PROXY_AUTH_MODE, 4));
    EXPECT_EQ(15, YomGetGlobalInt32CfgWithDefVal(CFG_ID_WSS_TIMEOUT, 15));
}

TEST(PlatformCfg, RecordCopiesAtMostTheSmallerSize)
{
    const uint32_t id = 9053;
    std::vector<unsigned char> record(516);
    for (size_t i = 0; i < record.size(); ++i) {
        // The pattern runs 1, 14, 27 and repeats only after 256 bytes, so a shifted copy would not
        // compare equal.
        record[i] = static_cast<unsigned char>(i * 13 + 1);
    }
    std::vector<unsigned char> buf(600, 0xEE);
    EXPECT_NE(0, YomGetGlobalCfg(id, buf.data(), 516));
    EXPECT_EQ(std::vector<unsigned char>(600, 0xEE), buf) << "an absent record leaves the buffer untouched";

    ASSERT_EQ(0, YomSetGlobalCfg(id, record.data(), 516));
    std::vector<unsigned char> exact(516, 0);
    ASSERT_EQ(0, YomGetGlobalCfg(id, exact.data(), 516));
    EXPECT_EQ(record, exact);

    // With 600 bytes offered and 516 stored, 516 are copied and the last 84 keep the marker.
    ASSERT_EQ(0, YomGetGlobalCfg(id, buf.data(), 600));
    EXPECT_EQ(0, std::memcmp(buf.data(), record.data(), 516));
    for (size_t i = 516; i < buf.size(); ++i) {
        ASSERT_EQ(0xEE, buf[i]) << "copied past the stored record at " << i;
    }

    std::vector<unsigned char> small(20, 0xEE);
    // The size passed is 10 although the vector holds 20, so a write past the given size lands in
    // memory the test can inspect.
    ASSERT_EQ(0, YomGetGlobalCfg(id, small.data(), 10));
    EXPECT_EQ(0, std::memcmp(small.data(), record.data(), 10));
    for (size_t i = 10; i < small.size(); ++i) {
        ASSERT_EQ(0xEE, small[i]) << "copied past the given size at " << i;
    }
}

TEST(PlatformCfg, RecordReplaceAndClear)
{
    const uint32_t id = 9054;
    const char first[] = "first-record";
    const char second[] = "2nd";
    ASSERT_EQ(0, YomSetGlobalCfg(id, first, sizeof(first)));
    ASSERT_EQ(0, YomSetGlobalCfg(id, second, sizeof(second)));
    char buf[32];
    std::memset(buf, 'Z', sizeof(buf));
    ASSERT_EQ(0, YomGetGlobalCfg(id, buf, sizeof(buf)));
    EXPECT_STREQ("2nd", buf);
    // sizeof(second) is 4 with the terminator, so index 4 is the first byte past the new record. A
    // leftover of the longer first record would show up here.
    EXPECT_EQ('Z', buf[sizeof(second)]);

    /* Integer and record settings of one number are forgotten together. */
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(id, 77));
    YomClearGlobalCfg(id);
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_NE(0, YomGetGlobalCfg(id, buf, sizeof(buf)));
    EXPECT_EQ('Z', buf[0]);
    // The default of -1 cannot be confused with the 77 stored before the clear.
    EXPECT_EQ(-1, YomGetGlobalInt32CfgWithDefVal(id, -1));
    YomClearGlobalCfg(id); /* clearing an absent setting is harmless */

    EXPECT_NE(0, YomGetGlobalCfg(id, nullptr, 4));
    EXPECT_NE(0, YomSetGlobalCfg(id, nullptr, 4));
}

} // namespace
