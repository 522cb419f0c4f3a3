// Helpers of the relay tests: the ground tests' fixture and thread names, a
// stored proxy record, an echo target that counts its connections, and
// blocking socket helpers with bounded waits.
#pragma once

#include "../ws_ground/ws_ground_util.h"

#include "httptrans/yom_http_secret.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ws_relay_test {

using yom_test::WaitFor;

// The test fixture of the WebSocket ground (a private log file, settings
// cleared) and the threads of this process.
using LogTest = ws_ground::WsGroundTest;
using ws_ground::ThreadCount;

inline int AllThreads()
{
    return static_cast<int>(ws_ground::ThreadNames().size());
}

// A type's stored proxy as the adapters keep it: 127.0.0.1:port, no user,
// the (empty) password encrypted.
inline tagHTTP_S_ENCRYPTED_PROXY_PARAM EncryptedProxy(int proxyPort)
{
    tagHTTP_S_PROXY_PARAM plain;
    memset(&plain, 0, sizeof(plain));
    strcpy(plain.ip, "127.0.0.1");
    plain.port = static_cast<uint32_t>(proxyPort);
    tagHTTP_S_ENCRYPTED_PROXY_PARAM stored;
    memset(&stored, 0, sizeof(stored));
    EXPECT_EQ(0u, yom_http_encrypt_proxy_param(&plain, &stored));
    return stored;
}

constexpr const char *kRelayThread = "websocketrelay";

inline std::string RandomBytes(size_t size, unsigned seed = 17)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char &c : out) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

// A blocking TCP connection to 127.0.0.1:port, -1 when refused.
inline int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to ms for the socket to be readable.
inline bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Writes everything (the socket may be non-blocking); false on an error.
inline bool SendAll(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            (void)poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes, each read waiting at most ms; fewer when the
// peer closes or goes quiet.
inline std::string RecvExactly(int fd, size_t size, int ms = 10000)
{
    std::string out;
    std::vector<char> buf(65536);
    while (out.size() < size && Readable(fd, ms)) {
        ssize_t n = recv(fd, buf.data(), std::min(buf.size(), size - out.size()), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

// What one recv returns (as libwebsockets reads a proxy's answer), "" when
// nothing came within ms or the peer closed.
inline std::string RecvOnce(int fd, int ms = 10000)
{
    if (!Readable(fd, ms)) {
        return "";
    }
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// True when the peer closes within ms (reads until the end of the stream);
// *rest gets what came before the end.
inline bool ClosedByPeer(int fd, int ms = 10000, std::string *rest = nullptr)
{
    char buf[4096];
    while (Readable(fd, ms)) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno == ECONNRESET;
        }
        if (rest != nullptr) {
            rest->append(buf, static_cast<size_t>(n));
        }
    }
    return false;
}

// A TCP listener on 127.0.0.1 that echoes every connection until its end
// and counts the connections it accepted.
class EchoTarget {
public:
    EchoTarget()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            throw std::runtime_error("echo target cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~EchoTarget()
    {
        shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        close(fd_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (int c : clients_) {
            shutdown(c, SHUT_RDWR);
        }
        for (std::thread &t : echoes_) {
            t.join();
        }
        for (int c : clients_) {
            close(c);
        }
    }
    EchoTarget(const EchoTarget &) = delete;
    EchoTarget &operator=(const EchoTarget &) = delete;
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Connections whose peer has ended them.
    int ended() const { return ended_.load(); }
    // Ends every connection from this side.
    void closeAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int c : clients_) {
            shutdown(c, SHUT_RDWR);
        }
    }

private:
    void Accept()
    {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return;
            }
            accepted_.fetch_add(1);
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.push_back(c);
            echoes_.emplace_back([this, c] {
                char buf[65536];
                for (;;) {
                    ssize_t n = recv(c, buf, sizeof(buf), 0);
                    if (n <= 0 || send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                        ended_.fetch_add(1);
                        return;
                    }
                }
            });
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> ended_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::list<std::thread> echoes_;
};

// Sends data through a connected tunnel and reads it back from an echo
// target, in pieces so that neither side's buffers fill.
inline std::string EchoThrough(int fd, const std::string &data)
{
    std::string back;
    const size_t piece = 32768;
    for (size_t off = 0; off < data.size(); off += piece) {
        std::string part = data.substr(off, piece);
        if (!SendAll(fd, part)) {
            break;
        }
        std::string got = RecvExactly(fd, part.size());
        back += got;
        if (got.size() != part.size()) {
            break;
        }
    }
    return back;
}

}  // namespace ws_relay_test
