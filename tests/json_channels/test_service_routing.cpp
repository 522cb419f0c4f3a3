// Routing of responses by the service base: the answer of a synchronous
// call goes to that call only; everything else to the asynchronous channel.
#include "yomService.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The overrides do nothing of their own, so whatever the tests observe comes from the routing in
// the base class.
class TestService : public yomService {
public:
    void ProcessRecvMsg(const char *) override {}
    char *SyncCmdCall(Json::Value *) override { return nullptr; }
    uint32_t MakeCmdId(uint16_t cmd) override { return cmd; }
};

bool Send(yomService &svc, const std::string &s)
{
    return svc.SendMsg(s.data(), static_cast<uint32_t>(s.size()));
}

std::string Own(char *msg)
{
    if (msg == nullptr) {
        return "<none>";
    }
    std::string s(msg, MsgText::Length(msg));
    MsgText::Release(msg);
    return s;
}

std::string ExportOne(yomService &svc)
{
    char *msg = nullptr;
    // The condition is evaluated in full before Own reads msg, so the pointer is already set by
    // then.
    return svc.ExportSendMsg(&msg) ? Own(msg) : "<none>";
}

// A reusable rendezvous of a fixed number of threads.
class Barrier {
public:
    explicit Barrier(int n) : m_n(n) {}
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The round is noted on arrival. With eight threads, seven wait in round 0; the eighth
        // resets the count, moves m_gen to 1 and wakes them.
        const int gen = m_gen;
        if (++m_waiting == m_n) {
            m_waiting = 0;
            ++m_gen;
            m_cv.notify_all();
            return;
        }
        // The wait tests the round and not m_waiting, because a fast thread may enter the next
        // round and raise the count again before a slow one has woken. It also covers spurious
        // wakeups.
        m_cv.wait(lock, [&] { return gen != m_gen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_n;
    int m_waiting = 0;
    // Grows by one with each completed round; guarded by m_mutex, as is m_waiting.
    int m_gen = 0;
};

TEST(ServiceRouting, ResponsesOutsideSyncCallGoToAsyncChannel)
{
    TestService svc;
    EXPECT_FALSE(svc.InSyncCall());
    EXPECT_TRUE(Send(svc, "a1"));
    EXPECT_TRUE(Send(svc, "a2"));
    EXPECT_EQ(ExportOne(svc), "a1");
    EXPECT_EQ(ExportOne(svc), "a2");
    EXPECT_EQ(ExportOne(svc), "<none>");
}

TEST(ServiceRouting, ImportFeedsTheAsyncInboundQueue)
{
    TestService svc;
    char buf[] = "{\"cmd\":3}";
    ASSERT_TRUE(svc.ImportRecvMsg(buf, sizeof(buf) - 1));
    EXPECT_EQ(buf[0], '\0');
    char *msg = nullptr;
    ASSERT_TRUE(svc.AsyncChannel().PopRecvMsg(&msg));
    EXPECT_EQ(Own(msg), "{\"cmd\":3}");
}

TEST(ServiceRouting, SyncCallTakesItsAnswerAndRoutingReturnsAfterwards)
{
    TestService svc;
    {
        // The call is open for as long as this object lives, so the enclosing block decides when
        // routing returns to the asynchronous channel.
        yomService::SyncCallScope call(svc);
        EXPECT_TRUE(svc.InSyncCall());
        EXPECT_TRUE(Send(svc, "sync answer"));
        EXPECT_EQ(svc.AsyncChannel().GetSendMsgCount(), 0u);
        EXPECT_EQ(Own(call.TakeAnswer()), "sync answer");
        // Taking the answer hands it over to the caller, so a second take finds nothing.
        EXPECT_EQ(call.TakeAnswer(), nullptr);
    }
    EXPECT_FALSE(svc.InSyncCall());
    EXPECT_TRUE(Send(svc, "later"));
    EXPECT_EQ(ExportOne(svc), "later");
}

TEST(ServiceRouting, SecondAnswerOfOneCallIsRefused)
{
    TestService svc;
    yomService::SyncCallScope call(svc);
    EXPECT_TRUE(Send(svc, "first"));
    EXPECT_FALSE(Send(svc, "second"));
    // The refused answer must not be diverted to the asynchronous channel either.
    EXPECT_EQ(svc.AsyncChannel().GetSendMsgCount(), 0u);
    EXPECT_EQ(Own(call.TakeAnswer()), "first");
}

TEST(ServiceRouting, AnswerOutsideLimitsIsRefusedInSyncCall)
{
    TestService svc;
    yomService::SyncCallScope call(svc);
    EXPECT_FALSE(svc.SendMsg("x", 0));
    EXPECT_FALSE(svc.SendMsg(nullptr, 3));
    // A refused text must not be left behind as the answer of the call.
    EXPECT_EQ(call.TakeAnswer(), nullptr);
}

TEST(ServiceRouting, UntakenAnswerIsReleasedWithTheCall)
{
    // Under the sanitizer build a leak here fails the case.
    TestService svc;
    // Declared after svc and therefore destroyed before it, so the call ends while its service
    // still exists.
    yomService::SyncCallScope call(svc);
    EXPECT_TRUE(Send(svc, "nobody takes this"));
}

TEST(ServiceRouting, NestedCallsEachGetTheirOwnAnswer)
{
    TestService svc;
    yomService::SyncCallScope outer(svc);
    {
        yomService::SyncCallScope inner(svc);
        EXPECT_TRUE(Send(svc, "inner"));
        EXPECT_EQ(Own(inner.TakeAnswer()), "inner");
    }
    // Closing the inner call must bring back the outer one, not end synchronous routing
    // altogether.
    EXPECT_TRUE(svc.InSyncCall());
    EXPECT_TRUE(Send(svc, "outer"));
    EXPECT_EQ(Own(outer.TakeAnswer()), "outer");
}

TEST(ServiceRouting, SyncCallOfAnotherServiceDoesNotCaptureResponses)
{
    TestService a;
    TestService b;
    // An open call belongs to one service, even on the same thread: a keeps its asynchronous
    // routing while the call on b is open.
    yomService::SyncCallScope callOnB(b);
    EXPECT_FALSE(a.InSyncCall());
    EXPECT_TRUE(Send(a, "to a's channel"));
    EXPECT_EQ(callOnB.TakeAnswer(), nullptr);
    EXPECT_EQ(ExportOne(a), "to a's channel");
}

TEST(ServiceRouting, OtherThreadsKeepAsyncRoutingDuringSyncCall)
{
    TestService svc;
    yomService::SyncCallScope call(svc);
    // Both flags start with the opposite of the expected value, so they pass only if the thread
    // really set them.
    bool otherInSync = true;
    bool otherSent = false;
    std::thread other([&] {
        otherInSync = svc.InSyncCall();
        otherSent = Send(svc, "from the service thread");
    });
    other.join();
    EXPECT_FALSE(otherInSync);
    EXPECT_TRUE(otherSent);
    EXPECT_TRUE(Send(svc, "mine"));
    EXPECT_EQ(ExportOne(svc), "from the service thread");
    EXPECT_EQ(ExportOne(svc), "<none>");
    EXPECT_EQ(Own(call.TakeAnswer()), "mine");
}

// Eight synchronous calls open at once, each answering in turn while the
// others are open, while a ninth thread sends asynchronous responses.
TEST(ServiceRouting, EightConcurrentSyncCallsEachGetTheirOwnAnswer)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    TestService svc;
    // Counts the eight callers only; the asynchronous sender and the exporting main thread never
    // wait here.
    Barrier barrier(kThreads);
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                yomService::SyncCallScope call(svc);
                barrier.Wait(); // every call is open now
                const std::string mine = std::to_string(t) + "/" + std::to_string(r);
                if (!Send(svc, mine)) {
                    // A failure is counted and the loop goes on. A caller that left early would
                    // keep the other seven waiting at the barrier for good. Each thread writes
                    // only its own element, so no lock is needed.
                    ++wrong[t];
                }
                barrier.Wait(); // every call has answered
                // All eight answers have been sent by now, so an answer stored in the wrong call
                // would be noticed here.
                if (Own(call.TakeAnswer()) != mine) {
                    ++wrong[t];
                }
            }
        });
    }
    std::thread async([&] {
        for (int i = 0; i < 1000; ++i) {
            const std::string s = "async " + std::to_string(i);
            while (!Send(svc, s)) {
                std::this_thread::yield();
            }
        }
    });
    int asyncSeen = 0;
    bool asyncOrdered = true;
    // Exporting runs alongside the 1600 synchronous calls, so a synchronous answer that strayed
    // into this channel would break the expected numbering.
    while (asyncSeen < 1000) {
        char *msg = nullptr;
        if (!svc.ExportSendMsg(&msg)) {
            std::this_thread::yield();
            continue;
        }
        if (Own(msg) != "async " + std::to_string(asyncSeen)) {
            asyncOrdered = false;
        }
        ++asyncSeen;
    }
    for (std::thread &th : callers) {
        th.join();
    }
    async.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "caller " << t;
    }
    EXPECT_TRUE(asyncOrdered);
    EXPECT_EQ(ExportOne(svc), "<none>"); // no sync answer leaked into the async road
}

} // namespace
