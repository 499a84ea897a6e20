// The HTTP front of `pccam serve`: connections accepted and held apart so that idle or slow ones
// cannot keep the live view from its user. Each connection has a thread of its own (up to a bound
// on open connections), a request must arrive whole (its headers) within a time limit or the
// connection is closed, and only then does the request reach the server that routes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace gated_server {

struct Limits {
    // From a connection's accept to the end of its request's headers.
    std::chrono::milliseconds headerTime{5000};
    // Connections held at once; at the bound the next waits in the listen backlog.
    std::size_t connections = 1024;
};

// One thread a connection, up to `most` at once: a connection waiting for its peer holds its own
// thread and no other connection's.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(std::size_t most) : most_(most) {}
    ~ConnectionThreads() override { shutdown(); }

    // Waits while `most` connections are open.
    void enqueue(std::function<void()> fn) override;
    // Waits for every connection to end.
    void shutdown() override;

    std::size_t Open() const;

  private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    void Reap();  // joins finished threads; mutex_ held

    const std::size_t most_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::list<Worker> workers_;
    std::size_t open_ = 0;
};

// Listens and accepts; hands each request whose headers arrived in time to `handler`, a server
// that is set up with the routes and never listens itself. Each connection carries one request.
class GatedServer : public httplib::Server {
  public:
    GatedServer(httplib::Server& handler, const Limits& limits);
    ~GatedServer() override;

    // Binds to `host` and `port` (0: a free port) and listens there; the port, or -1.
    int Bind(const std::string& host, int port);

    // Stops listening and ends the handler's waits; connections in progress end soon after.
    void Stop();
    // Connections being served or waited on now.
    std::size_t OpenConnections() const;

  private:
    bool process_and_close_socket(socket_t sock) override;

    httplib::Server& handler_;
    const Limits limits_;
    std::atomic<std::size_t> open_{0};
};

// Whether the request's headers (up to the blank line) are waiting on `sock` by `deadline`;
// nothing is taken from the socket.
bool WaitForHeaders(int sock, std::chrono::steady_clock::time_point deadline);

// Lifts the soft limit on open files to the hard one (a connection is a file), up to `wanted`.
void RaiseOpenFileLimit(std::size_t wanted);

}  // namespace gated_server
