#include "app/live_view/gated_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace gated_server {
namespace {

// cpp-httplib keeps the function that serves one accepted socket private. An explicit
// instantiation may name a private member (access is not checked there), which gives a pointer
// to it without changing the library. Called on the handler, a plain httplib::Server, it runs
// the library's own request handling.
using ProcessSocket = bool (httplib::Server::*)(socket_t);
ProcessSocket ServeSocket();
template <ProcessSocket member>
struct ServeSocketAccess {
    friend ProcessSocket ServeSocket() { return member; }
};
template struct ServeSocketAccess<&httplib::Server::process_and_close_socket>;

// The library serves a socket only while the server's listening socket is open (its stop ends
// every connection that way); the handler, which never listens, is given the front's.
using ListeningSocket = std::atomic<socket_t> httplib::Server::*;
ListeningSocket ListenSocket();
template <ListeningSocket member>
struct ListenSocketAccess {
    friend ListeningSocket ListenSocket() { return member; }
};
template struct ListenSocketAccess<&httplib::Server::svr_sock_>;

// Headers longer than this are the handler's to refuse; waiting for more would not help.
constexpr std::size_t kMostHeaderBytes = 16 * 1024;

void Close(int sock) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

}  // namespace

void ConnectionThreads::enqueue(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    Reap();
    room_.wait(lock, [this] { return open_ < most_; });
    ++open_;
    workers_.emplace_back();
    Worker* worker = &workers_.back();
    worker->thread = std::thread([this, worker, fn = std::move(fn)] {
        fn();
        std::lock_guard done(mutex_);
        --open_;
        worker->done = true;
        room_.notify_all();
    });
}

void ConnectionThreads::shutdown() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.splice(workers.end(), workers_);
    }
    for (Worker& worker : workers) {
        if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
}

std::size_t ConnectionThreads::Open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void ConnectionThreads::Reap() {
    for (auto i = workers_.begin(); i != workers_.end();) {
        if (i->done) {
            i->thread.join();  // it has left the lock and is only returning
            i = workers_.erase(i);
        } else {
            ++i;
        }
    }
}

bool WaitForHeaders(int sock, std::chrono::steady_clock::time_point deadline) {
    std::vector<char> seen(kMostHeaderBytes);
    int waitFor = 1;  // bytes that must be there before looking again
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return false;
        }
        // Wake only when more bytes than were looked at have come.
        setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &waitFor, sizeof(waitFor));
        pollfd p{sock, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = recv(sock, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;  // closed, or broken
        }
        if (got < 0) {
            continue;
        }
        if (got < waitFor) {
            // Readable with nothing new: the peer has stopped sending (a half-close). What came
            // is the handler's to answer or refuse.
            break;
        }
        const auto end = seen.begin() + got;
        static const char kBlankLine[] = "\r\n\r\n";
        if (static_cast<std::size_t>(got) == seen.size() ||
            std::search(seen.begin(), end, kBlankLine, kBlankLine + 4) != end) {
            waitFor = 1;
            setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &waitFor, sizeof(waitFor));
            return true;
        }
        waitFor = static_cast<int>(got) + 1;
    }
    waitFor = 1;
    setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &waitFor, sizeof(waitFor));
    return true;
}

GatedServer::GatedServer(httplib::Server& handler, const Limits& limits)
    : handler_(handler), limits_(limits) {
    const std::size_t most = limits.connections;
    new_task_queue = [most] { return new ConnectionThreads(most); };
    set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Each connection carries one request, so that every request passes the header limit.
    handler_.set_keep_alive_max_count(1);
}

int GatedServer::Bind(const std::string& host, int port) {
    if (port == 0) {
        port = bind_to_any_port(host);
    } else if (!bind_to_port(host, port)) {
        port = -1;
    }
    if (port <= 0) {
        return -1;
    }
    // The library listens with a backlog of a few connections; a burst of them (a page's files,
    // many idle ones) would see refused or retried handshakes and wait seconds.
    ::listen((this->*ListenSocket()).load(), SOMAXCONN);
    return port;
}

GatedServer::~GatedServer() {
    Stop();
}

void GatedServer::Stop() {
    stop();
    (handler_.*ListenSocket()).store(INVALID_SOCKET);
}

std::size_t GatedServer::OpenConnections() const {
    return open_.load();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    ++open_;
    const auto deadline = std::chrono::steady_clock::now() + limits_.headerTime;
    bool served = false;
    if (is_running() && WaitForHeaders(sock, deadline)) {
        (handler_.*ListenSocket()).store((this->*ListenSocket()).load());
        served = (handler_.*ServeSocket())(sock);  // closes the socket
    } else {
        Close(sock);
    }
    --open_;
    return served;
}

void RaiseOpenFileLimit(std::size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) {
        return;
    }
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace gated_server
