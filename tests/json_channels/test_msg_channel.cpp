// The message channel: import with wiping, outbound pushes from many
// threads, limits, full queues and allocation failure.
#include "yomMsgChannel.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// An empty range counts as true, so a check with n equal to 0 would prove nothing; the callers
// here pass at least one byte.
bool AllBytesAre(const char *p, size_t n, char c)
{
    return std::all_of(p, p + n, [c](char b) { return b == c; });
}

std::string Take(bool popped, char *msg)
{
    if (!popped || msg == nullptr) {
        return "<none>";
    }
    std::string s(msg, MsgText::Length(msg));
    MsgText::Release(msg);
    return s;
}

std::string PopRecv(MsgChannel &ch)
{
    char *msg = nullptr;
    // The pop needs its own statement. Written as an argument next to msg, it might be evaluated
    // after msg was read, and Take would then see the old null.
    bool ok = ch.PopRecvMsg(&msg);
    return Take(ok, msg);
}

std::string PopSend(MsgChannel &ch)
{
    char *msg = nullptr;
    bool ok = ch.ExportSendMsg(&msg);
    return Take(ok, msg);
}

// Stands in for an allocator that is out of memory, whatever size is asked for.
void *FailingAlloc(size_t)
{
    return nullptr;
}

// Restores the default allocator even when a case fails.
struct AllocFailure {
    // The hook applies to MsgText as a whole and not to one channel. Keep the scope small, as
    // texts made while this object lives cannot be allocated.
    AllocFailure() { MsgText::SetAllocatorForTest(FailingAlloc); }
    ~AllocFailure() { MsgText::SetAllocatorForTest(nullptr); }
};

TEST(MsgChannel, ImportWipesCallerBufferAndQueuesCopy)
{
    MsgChannel ch;
    char buf[] = "{\"cmd\":1,\"password\":\"secret\"}";
    // The copy has to be made before the import, because afterwards buf holds only zeros.
    const std::string original(buf);
    const uint32_t len = static_cast<uint32_t>(original.size());
    ASSERT_TRUE(ch.ImportRecvMsg(buf, len));
    EXPECT_TRUE(AllBytesAre(buf, len, '\0'));
    EXPECT_EQ(ch.GetRecvMsgCount(), 1u);
    EXPECT_EQ(ch.GetSendMsgCount(), 0u);
    EXPECT_EQ(PopRecv(ch), original);
}

TEST(MsgChannel, ImportWipesOnlyTheGivenLength)
{
    MsgChannel ch;
    char buf[] = "abcdefgh";
    ASSERT_TRUE(ch.ImportRecvMsg(buf, 3));
    EXPECT_TRUE(AllBytesAre(buf, 3, '\0'));
    // Only "abc" was handed over. The five bytes after it belong to the caller and must survive,
    // so a wipe may not run up to the terminator.
    EXPECT_STREQ(buf + 3, "defgh");
    EXPECT_EQ(PopRecv(ch), "abc");
}

TEST(MsgChannel, PushSendLeavesCallerTextAlone)
{
    MsgChannel ch;
    const char text[] = "{\"rsp\":1}";
    ASSERT_TRUE(ch.PushSendMsg(text, sizeof(text) - 1));
    EXPECT_STREQ(text, "{\"rsp\":1}");
    EXPECT_EQ(ch.GetSendMsgCount(), 1u);
    EXPECT_EQ(ch.GetRecvMsgCount(), 0u);
    EXPECT_EQ(PopSend(ch), text);
}

TEST(MsgChannel, EmbeddedNulIsQueuedWhole)
{
    MsgChannel ch;
    // Five bytes without a closing NUL: the channel has to go by the length alone.
    char in[] = {'x', '\0', 'y', '\0', 'z'};
    ASSERT_TRUE(ch.ImportRecvMsg(in, sizeof(in)));
    ASSERT_TRUE(ch.PushSendMsg("p\0q", 3));
    // The expected text needs its length spelled out. Built from the literal alone, the string
    // would end at the first NUL and hold just "x".
    EXPECT_EQ(PopRecv(ch), std::string("x\0y\0z", 5));
    EXPECT_EQ(PopSend(ch), std::string("p\0q", 3));
}

// Lengths at and around the limits, for both directions. A refused text
// leaves the caller's buffer untouched.
TEST(MsgChannel, LengthLimits)
{
    struct Case {
        uint32_t length;
        bool accepted;
    };
    const Case cases[] = {
        {0u, false},
        {1u, true},
        {YOM_MSG_MAX_LEN, true},
        {YOM_MSG_MAX_LEN + 1u, false},
    };
    // The longest length tried is YOM_MSG_MAX_LEN + 1. One byte more leaves an untouched guard
    // byte behind the text in every case, and keeps the refused length inside the buffer as well.
    const size_t bufSize = static_cast<size_t>(YOM_MSG_MAX_LEN) + 2u;
    std::unique_ptr<char[]> buf(new char[bufSize]);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        {
            memset(buf.get(), 'i', bufSize);
            MsgChannel ch;
            EXPECT_EQ(ch.ImportRecvMsg(buf.get(), c.length), c.accepted);
            if (c.accepted) {
                EXPECT_TRUE(AllBytesAre(buf.get(), c.length, '\0'));
                // The guard byte right behind the text shows that the wipe stopped at the given
                // length.
                EXPECT_EQ(buf[c.length], 'i');
                char *msg = nullptr;
                ASSERT_TRUE(ch.PopRecvMsg(&msg));
                EXPECT_EQ(MsgText::Length(msg), c.length);
                EXPECT_TRUE(AllBytesAre(msg, c.length, 'i'));
                // The queued copy is NUL-terminated, but the terminator is not part of its length.
                EXPECT_EQ(msg[c.length], '\0');
                MsgText::WipeAndRelease(msg);
            } else {
                // A length outside the limits is refused before any wiping, so the whole buffer
                // must still be intact. This differs from a full queue, where the import also
                // returns false but the buffer is already wiped.
                EXPECT_TRUE(AllBytesAre(buf.get(), bufSize, 'i'));
                EXPECT_EQ(ch.GetRecvMsgCount(), 0u);
            }
        }
        {
            memset(buf.get(), 's', bufSize);
            // An accepted text stays queued here on purpose; the channel releases it when it goes
            // out of scope.
            MsgChannel ch;
            EXPECT_EQ(ch.PushSendMsg(buf.get(), c.length), c.accepted);
            EXPECT_TRUE(AllBytesAre(buf.get(), bufSize, 's'));
            EXPECT_EQ(ch.GetSendMsgCount(), c.accepted ? 1u : 0u);
        }
    }
}

TEST(MsgChannel, NullTextIsRefused)
{
    MsgChannel ch;
    // The length is a valid one, so it can only be the null pointer that causes the refusal.
    EXPECT_FALSE(ch.ImportRecvMsg(nullptr, 5));
    EXPECT_FALSE(ch.PushSendMsg(nullptr, 5));
    EXPECT_EQ(PopRecv(ch), "<none>");
    EXPECT_EQ(PopSend(ch), "<none>");
    EXPECT_FALSE(ch.PopRecvMsg(nullptr));
    EXPECT_FALSE(ch.ExportSendMsg(nullptr));
}

// 2048 texts fill a queue; the next one is lost (an imported one after its
// buffer was wiped), and one pop makes room again.
TEST(MsgChannel, ImportIntoFullQueue)
{
    MsgChannel ch;
    for (uint32_t i = 0; i < YOM_MSG_QUEUE_CAPACITY; ++i) {
        // The text is built anew for each turn, since the import wipes the string it is given.
        std::string s = "req" + std::to_string(i);
        ASSERT_TRUE(ch.ImportRecvMsg(&s[0], static_cast<uint32_t>(s.size())));
    }
    EXPECT_EQ(ch.GetRecvMsgCount(), YOM_MSG_QUEUE_CAPACITY);
    char extra[] = "req-extra";
    EXPECT_FALSE(ch.ImportRecvMsg(extra, sizeof(extra) - 1));
    EXPECT_TRUE(AllBytesAre(extra, sizeof(extra) - 1, '\0'));
    EXPECT_EQ(ch.GetRecvMsgCount(), YOM_MSG_QUEUE_CAPACITY);

    EXPECT_EQ(PopRecv(ch), "req0");
    char late[] = "req-late";
    EXPECT_TRUE(ch.ImportRecvMsg(late, sizeof(late) - 1));
    // "req0" has already been popped, so the count starts at 1. "req-late" took the freed slot and
    // must come out behind the last of the original texts.
    for (uint32_t i = 1; i < YOM_MSG_QUEUE_CAPACITY; ++i) {
        ASSERT_EQ(PopRecv(ch), "req" + std::to_string(i));
    }
    EXPECT_EQ(PopRecv(ch), "req-late");
    EXPECT_EQ(PopRecv(ch), "<none>");
}

TEST(MsgChannel, PushIntoFullQueue)
{
    MsgChannel ch;
    for (uint32_t i = 0; i < YOM_MSG_QUEUE_CAPACITY; ++i) {
        std::string s = "rsp" + std::to_string(i);
        ASSERT_TRUE(ch.PushSendMsg(s.data(), static_cast<uint32_t>(s.size())));
    }
    const char extra[] = "rsp-extra";
    EXPECT_FALSE(ch.PushSendMsg(extra, sizeof(extra) - 1));
    // Unlike an import, a push that finds the queue full leaves the caller's text readable, so the
    // caller can try again with it.
    EXPECT_STREQ(extra, "rsp-extra");
    EXPECT_EQ(ch.GetSendMsgCount(), YOM_MSG_QUEUE_CAPACITY);
    EXPECT_EQ(PopSend(ch), "rsp0");
    EXPECT_TRUE(ch.PushSendMsg("rsp-late", 8));
    for (uint32_t i = 1; i < YOM_MSG_QUEUE_CAPACITY; ++i) {
        ASSERT_EQ(PopSend(ch), "rsp" + std::to_string(i));
    }
    EXPECT_EQ(PopSend(ch), "rsp-late");
}

TEST(MsgChannel, AllocationFailure)
{
    MsgChannel ch;
    ASSERT_TRUE(ch.HasMutex());
    char buf[] = "request";
    {
        AllocFailure failing;
        EXPECT_FALSE(ch.ImportRecvMsg(buf, 7));
        EXPECT_STREQ(buf, "request"); // nothing imported, nothing wiped
        EXPECT_FALSE(ch.PushSendMsg("answer", 6));
    }
    EXPECT_EQ(ch.GetRecvMsgCount(), 0u);
    EXPECT_EQ(ch.GetSendMsgCount(), 0u);
    // The failed push left the mutex free: another thread gets through
    // (it would hang here otherwise).
    bool pushed = false;
    // The push has to come from another thread. If the mutex allowed its owner to lock it again,
    // this thread would get through even with the lock still held.
    std::thread other([&] { pushed = ch.PushSendMsg("next", 4); });
    other.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(PopSend(ch), "next");
}

TEST(MsgChannel, ReleasesQueuedMessagesOnDestruction)
{
    // Under the sanitizer build a leak here fails the case.
    MsgChannel ch;
    for (int i = 0; i < 100; ++i) {
        std::string s = "left " + std::to_string(i);
        ASSERT_TRUE(ch.ImportRecvMsg(&s[0], static_cast<uint32_t>(s.size())));
        ASSERT_TRUE(ch.PushSendMsg(s.data(), static_cast<uint32_t>(s.size())));
    }
}

// One importing and one popping thread (as the message layer and the service
// thread), and likewise one pushing and one exporting thread.
enum class Road { Inbound, Outbound };

// The parameter selects the direction, so one test body covers the import and pop pair as well as
// the push and export pair.
class ChannelStream : public ::testing::TestWithParam<Road> {};

TEST_P(ChannelStream, HundredThousandTextsWithoutLossOrReorder)
{
    constexpr int kCount = 100000;
    const Road road = GetParam();
    MsgChannel ch;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            for (;;) {
                // Import wipes the buffer even when the queue is full, so
                // each try builds the text afresh.
                std::string s = "{\"sno\":" + std::to_string(i) + "}";
                const uint32_t len = static_cast<uint32_t>(s.size());
                const bool ok = road == Road::Inbound ? ch.ImportRecvMsg(&s[0], len) : ch.PushSendMsg(s.data(), len);
                if (ok) {
                    break;
                }
                std::this_thread::yield();
            }
        }
    });
    int next = 0;
    int mismatches = 0;
    // The loop runs until kCount texts have come out, and an empty queue only makes it yield. Text
    // number next must be exactly the one expected, so a lost or swapped text shows up as a
    // mismatch.
    while (next < kCount) {
        char *msg = nullptr;
        const bool ok = road == Road::Inbound ? ch.PopRecvMsg(&msg) : ch.ExportSendMsg(&msg);
        if (!ok) {
            std::this_thread::yield();
            continue;
        }
        if (std::string(msg) != "{\"sno\":" + std::to_string(next) + "}") {
            ++mismatches;
        }
        MsgText::WipeAndRelease(msg);
        ++next;
    }
    producer.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(ch.GetRecvMsgCount(), 0u);
    EXPECT_EQ(ch.GetSendMsgCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, ChannelStream, ::testing::Values(Road::Inbound, Road::Outbound),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             // Gives the two instances readable names in the test output in place
                             // of an index.
                             return info.param == Road::Inbound ? "Inbound" : "Outbound";
                         });

// Eight threads push responses at once while one consumer exports: every
// text arrives once, each producer's texts in its own order.
TEST(MsgChannel, EightConcurrentPushersUnderTheChannelMutex)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10000;
    MsgChannel ch;
    std::atomic<int> ready{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number t is captured by value, because the loop changes it while the threads
        // are already running.
        pushers.emplace_back([&, t] {
            ready.fetch_add(1);
            // A start gate: no thread pushes until all eight are running, so that they really
            // compete for the mutex.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kPerThread; ++i) {
                const std::string s = std::to_string(t) + ":" + std::to_string(i);
                // The same string can be offered again after a refusal, since a push does not wipe
                // it.
                while (!ch.PushSendMsg(s.data(), static_cast<uint32_t>(s.size()))) {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::vector<int> nextOf(kThreads, 0);
    int received = 0;
    int bad = 0;
    while (received < kThreads * kPerThread) {
        char *msg = nullptr;
        if (!ch.ExportSendMsg(&msg)) {
            std::this_thread::yield();
            continue;
        }
        const std::string s(msg);
        MsgText::Release(msg);
        ++received;
        const size_t colon = s.find(':');
        const int t = colon == std::string::npos ? -1 : std::stoi(s.substr(0, colon));
        // For "3:17" the thread is 3 and 17 must equal nextOf[3]. The range check comes first, so
        // a malformed text neither reaches the second conversion nor indexes outside the vector. A
        // bad text does not advance the counter, so later texts of that thread are counted as bad
        // too.
        if (t < 0 || t >= kThreads || std::stoi(s.substr(colon + 1)) != nextOf[t]) {
            ++bad;
            continue;
        }
        ++nextOf[t];
    }
    for (std::thread &th : pushers) {
        th.join();
    }
    EXPECT_EQ(bad, 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(nextOf[t], kPerThread) << "thread " << t;
    }
    // All 80000 texts have been received, so anything still queued would be a duplicate.
    EXPECT_EQ(PopSend(ch), "<none>");
}

} // namespace
