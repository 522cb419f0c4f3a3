// The ring queue of message pointers and the message texts it carries.
#include "yomMsgChannel.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace {

char *NewMsg(const std::string &s)
{
    return MsgText::Make(s.data(), static_cast<uint32_t>(s.size()));
}

// Pops one message, checks its text and releases it.
void ExpectPop(MsgRingQueue &q, const std::string &expected)
{
    char *msg = nullptr;
    ASSERT_TRUE(q.Pop(&msg)) << "expected " << expected;
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(msg, MsgText::Length(msg)), expected);
    MsgText::Release(msg);
}

TEST(MsgText, CopyKeepsEveryByteAndEndsWithNul)
{
    const char raw[] = {'a', 'b', '\0', 'c', 'd'};
    char *msg = MsgText::Make(raw, sizeof(raw));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(MsgText::Length(msg), sizeof(raw));
    EXPECT_EQ(memcmp(msg, raw, sizeof(raw)), 0);
    EXPECT_EQ(msg[sizeof(raw)], '\0');
    MsgText::WipeAndRelease(msg);
}

TEST(MsgText, RefusesNullTextAndLengthsOutsideLimit)
{
    const char text[] = "x";
    EXPECT_EQ(MsgText::Make(nullptr, 1), nullptr);
    EXPECT_EQ(MsgText::Make(text, 0), nullptr);
    // Refused before the text is read, so a short buffer is safe here.
    EXPECT_EQ(MsgText::Make(text, YOM_MSG_MAX_LEN + 1), nullptr);
    EXPECT_EQ(MsgText::Length(nullptr), 0u);
    MsgText::Release(nullptr);
    MsgText::WipeAndRelease(nullptr);
}

TEST(MsgRingQueue, PopsInPushOrder)
{
    MsgRingQueue q(YOM_MSG_QUEUE_CAPACITY);
    ASSERT_TRUE(q.HasSlots());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(q.Push(NewMsg("m" + std::to_string(i))));
    }
    EXPECT_EQ(q.Count(), 10u);
    for (int i = 0; i < 10; ++i) {
        ExpectPop(q, "m" + std::to_string(i));
    }
    EXPECT_EQ(q.Count(), 0u);
    char *msg = nullptr;
    EXPECT_FALSE(q.Pop(&msg));
    EXPECT_EQ(msg, nullptr);
}

TEST(MsgRingQueue, PopWithoutOutputConsumesNothing)
{
    MsgRingQueue q(4);
    ASSERT_TRUE(q.Push(NewMsg("keep")));
    EXPECT_FALSE(q.Pop(nullptr));
    EXPECT_EQ(q.Count(), 1u);
    ExpectPop(q, "keep");
}

TEST(MsgRingQueue, NullSlotIsConsumedButNotHandedOut)
{
    MsgRingQueue q(4);
    ASSERT_TRUE(q.Push(nullptr));
    ASSERT_TRUE(q.Push(NewMsg("after")));
    char *msg = nullptr;
    EXPECT_FALSE(q.Pop(&msg));
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(q.Count(), 1u);
    ExpectPop(q, "after");
}

TEST(MsgRingQueue, CapacityThatIsNoPowerOfTwoGivesNoSlots)
{
    for (uint32_t capacity : {0u, 3u, 2047u, 2049u}) {
        MsgRingQueue q(capacity);
        EXPECT_FALSE(q.HasSlots()) << capacity;
        char dummy = 0;
        EXPECT_FALSE(q.Push(&dummy)) << capacity;
        char *out = nullptr;
        EXPECT_FALSE(q.Pop(&out)) << capacity;
    }
}

// The queue refuses the push past its capacity and takes one again after a
// pop; also where the free-running counters wrap past 2^32 while full.
TEST(MsgRingQueue, FullQueueRefusesNextPushUntilPopped)
{
    const uint32_t starts[] = {0u, UINT32_MAX - 5u, UINT32_MAX - YOM_MSG_QUEUE_CAPACITY + 1u};
    for (uint32_t start : starts) {
        SCOPED_TRACE(start);
        MsgRingQueue q(YOM_MSG_QUEUE_CAPACITY, start);
        for (uint32_t i = 0; i < YOM_MSG_QUEUE_CAPACITY; ++i) {
            ASSERT_TRUE(q.Push(NewMsg("m" + std::to_string(i))));
        }
        EXPECT_EQ(q.Count(), YOM_MSG_QUEUE_CAPACITY);
        char *extra = NewMsg("extra");
        EXPECT_FALSE(q.Push(extra));
        MsgText::Release(extra); // refused: still the caller's
        ExpectPop(q, "m0");
        ASSERT_TRUE(q.Push(NewMsg("late")));
        for (uint32_t i = 1; i < YOM_MSG_QUEUE_CAPACITY; ++i) {
            ExpectPop(q, "m" + std::to_string(i));
        }
        ExpectPop(q, "late");
        EXPECT_EQ(q.Count(), 0u);
    }
}

// Uneven fill levels over a small ring for many cycles, starting just below
// the 2^32 wrap so the counters cross it midway.
TEST(MsgRingQueue, KeepsOrderOverManyCyclesAcrossCounterWrap)
{
    for (uint32_t start : {0u, UINT32_MAX - 1000u}) {
        SCOPED_TRACE(start);
        MsgRingQueue q(8, start);
        uint64_t pushed = 0;
        uint64_t popped = 0;
        for (int cycle = 0; cycle < 5000; ++cycle) {
            const int fill = 1 + (cycle * 7) % 8;
            while (q.Count() < static_cast<uint32_t>(fill)) {
                ASSERT_TRUE(q.Push(NewMsg(std::to_string(pushed++))));
            }
            const int drain = 1 + (cycle * 5) % fill;
            for (int i = 0; i < drain; ++i) {
                ExpectPop(q, std::to_string(popped++));
            }
        }
        while (q.Count() != 0) {
            ExpectPop(q, std::to_string(popped++));
        }
        EXPECT_EQ(pushed, popped);
    }
}

TEST(MsgRingQueue, ReleasesWhatIsStillQueued)
{
    // Under the sanitizer build a leak here fails the case.
    MsgRingQueue q(16);
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(q.Push(NewMsg("left behind " + std::to_string(i))));
    }
}

// One producer and one consumer thread stream texts through a small ring
// (so it is full and empty often); none lost, none reordered.
TEST(MsgRingQueue, StreamsBetweenOneProducerAndOneConsumer)
{
    constexpr int kCount = 100000;
    MsgRingQueue q(64);
    std::thread producer([&q] {
        for (int i = 0; i < kCount; ++i) {
            char *msg = NewMsg(std::to_string(i));
            while (!q.Push(msg)) {
                std::this_thread::yield();
            }
        }
    });
    int next = 0;
    int mismatches = 0;
    while (next < kCount) {
        char *msg = nullptr;
        if (!q.Pop(&msg)) {
            std::this_thread::yield();
            continue;
        }
        if (std::string(msg) != std::to_string(next)) {
            ++mismatches;
        }
        MsgText::WipeAndRelease(msg);
        ++next;
    }
    producer.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(q.Count(), 0u);
}

} // namespace
