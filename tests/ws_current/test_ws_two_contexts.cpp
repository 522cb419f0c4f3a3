// Two connection types of the current adapter each have a libwebsockets
// context: making the second one must not break a TLS handshake that the
// first is in the middle of.
#include "ws_current_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ws_current {
namespace {

// A TCP relay on 127.0.0.1 that holds each connection it accepts for a
// while before it connects it to the real server, so the client's TLS
// handshake stays in flight meanwhile.
class DelayRelay {
public:
    DelayRelay(int targetPort, int delayMs) : target_(targetPort), delayMs_(delayMs)
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        (void)setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listen_, 8) != 0) {
            throw std::runtime_error("relay: cannot listen");
        }
        socklen_t len = sizeof(addr);
        (void)getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~DelayRelay()
    {
        stop_ = true;
        acceptor_.join();
        for (std::thread &t : pipes_) {
            t.join();
        }
        close(listen_);
    }
    DelayRelay(const DelayRelay &) = delete;
    DelayRelay &operator=(const DelayRelay &) = delete;
    int port() const { return port_; }

private:
    void AcceptLoop()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int client = accept(listen_, nullptr, nullptr);
            if (client >= 0) {
                pipes_.emplace_back([this, client] { Pipe(client); });
            }
        }
    }
    void Pipe(int client)
    {
        for (int waited = 0; waited < delayMs_ && !stop_; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(target_));
        if (connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            char buf[16384];
            while (!stop_) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (poll(p, 2, 50) <= 0) {
                    continue;
                }
                int from = (p[0].revents != 0) ? client : server;
                int to = (from == client) ? server : client;
                ssize_t n = read(from, buf, sizeof(buf));
                if (n <= 0 || write(to, buf, static_cast<size_t>(n)) != n) {
                    break;
                }
            }
        }
        close(server);
        close(client);
    }

    int target_;
    int delayMs_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> pipes_;
};

TEST_F(WsCurrentTest, AHandshakeInFlightSurvivesTheOtherTypesNewContext)
{
    WsServer server;
    DelayRelay relay(server.port(), 1500);
    ASSERT_EQ(0u, a_.yom_websocket_init(WSS_PVX));
    tagWS_CREATE_INFO info = CreateInfo(WSS_PVX, relay.port());
    uint32_t id = 0;
    ASSERT_EQ(0u, a_.yom_websocket_startup(&info, &id));
    // The TLS handshake has begun and waits in the relay while the other
    // type makes its context.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(0u, a_.yom_websocket_init(WSS_CTRL));

    ASSERT_TRUE(yom_test::WaitFor([] { return Calls().Count("established") + Calls().Count("close") >= 1; }, 20000));
    EXPECT_EQ(1u, Calls().Count("established"));
    for (const Seen &s : Calls().Of("close")) {
        ADD_FAILURE() << "closed: reason " << s.reason << " " << s.text;
    }
    Send("after the second context", id, WSS_PVX);
    ASSERT_TRUE(Calls().WaitCount("recv", 1));
    EXPECT_EQ("after the second context", Calls().Of("recv")[0].text);
}

}  // namespace
}  // namespace ws_current
