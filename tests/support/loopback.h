#pragma once
// TCP sockets on 127.0.0.1 at ports the system picks, for stand-in servers in tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace pl::testing {

// A listening socket on 127.0.0.1; closed at the end.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 16) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, backlog);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() { Close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port that was free a moment ago: nothing listens on it, so connections are refused.
// Taken below the range the system gives outgoing connections, where a test's own clients (to the
// database, to stand-ins) could take it before its server listens on it; picked at random there
// and tried on every address, as the console listens.
inline int FreeLoopbackPort() {
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    // Above 10080, the last port of that range a browser refuses to open (ERR_UNSAFE_PORT).
    constexpr int kFrom = 10081;
    if (low - kFrom >= 1000) {
        thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
        std::uniform_int_distribution<int> port(kFrom, low - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int p = port(pick);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(static_cast<uint16_t>(p));
            const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (free) return p;
        }
    }
    return LoopbackListener().port();
}

}  // namespace pl::testing
