#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora::Test {

// How one route answers. The defaults make a well-behaved HTTP/1.1 server: Content-Length,
// "Accept-Ranges: bytes", single "Range: bytes=a-" / "bytes=a-b" requests answered 206 with
// Content-Range, a range starting at or past the end answered 416 with "Content-Range: bytes */size",
// keep-alive connections.
struct RouteBehaviour {
    // Answer this status instead of the resource (0: serve the resource). The body is
    // "<status> <reason>\n" unless statusBody is set. A 416 gets "Content-Range: bytes */<size>".
    int status = 0;
    std::string statusBody;
    // Close the connection after sending this many body bytes (-1: send everything). With
    // resetOnDrop (which applies to dropAtPosition too) the close is abortive (TCP RST) instead
    // of an orderly FIN.
    std::int64_t dropAfterBytes = -1;
    // Close the connection once the body reaches this position in the resource (-1: never), so
    // that a request resuming before it breaks at the same place again.
    std::int64_t dropAtPosition = -1;
    bool resetOnDrop = false;
    // Send no Content-Length; the body ends when the server closes the connection.
    bool omitContentLength = false;
    // Send the body with "Transfer-Encoding: chunked" (no Content-Length).
    bool chunked = false;
    // Answer 200 with the whole body even when the request carries a Range header.
    bool ignoreRange = false;
    // Value of a Content-Disposition header ("" sends none).
    std::string contentDisposition;
    // Wait this long before the status line, and between body pieces of pieceSize bytes.
    std::chrono::milliseconds headerDelay{0};
    std::chrono::milliseconds pieceDelay{0};
    std::size_t pieceSize = 64 * 1024;
    // Extra header fields; a field of the same name (case-insensitive) that the server would
    // send itself is replaced, so tests can send bad Content-Range or Content-Length values;
    // an empty value removes the field.
    std::vector<std::pair<std::string, std::string>> headers;
};

// One request as it arrived on the wire.
struct RecordedRequest {
    std::string method;
    std::string target; // exactly as sent, still percent-encoded
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // names and values as sent, in order

    // Value of the first header with this name (case-insensitive); "" when there is none.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// A loopback HTTP or HTTPS server for tests and demos, listening on 127.0.0.1 at a free port.
// Routes are registered by their request target as it appears on the wire (query included or
// not: a target is looked up whole first, then without its query). Unknown targets get 404.
// Every request is recorded before it is answered.
//
// Threads: one accepting thread and one thread per connection, all owned by the server. Every
// public operation may be called from any thread while the server runs. The destructor closes
// every connection (clients see a reset or an end of stream) and joins the threads.
//
// HTTPS: kTrustedTls serves a certificate of TestAuthority's trusted authority (which a program
// linking this server trusts through SSL_CERT_FILE); kUntrustedTls one of the rogue authority.
//
// Example:
//   LoopbackServer server;
//   RouteBehaviour flaky; flaky.dropAfterBytes = 1000;
//   server.Serve("/files/app.dmg", bytes, "application/octet-stream", flaky);
//   ... download server.Url("/files/app.dmg") ...
//   EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=67232-");
class LoopbackServer final {
public:
    enum class Security { kPlain, kTrustedTls, kUntrustedTls };

    // Starts listening at once, on the given port or (0) on a free one chosen by the system;
    // throws std::runtime_error when it cannot.
    explicit LoopbackServer(Security security = Security::kPlain, std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string BaseUrl() const;
    // BaseUrl() followed by target (which starts with "/").
    std::string Url(const std::string& target) const;

    // Serves body at target (replacing any route there).
    void Serve(const std::string& target, std::string body, std::string contentType = "application/octet-stream",
        RouteBehaviour behaviour = {});
    void ServeJson(const std::string& target, std::string json, RouteBehaviour behaviour = {});
    // Serves a file from disk, read when requested (for large files and demos).
    void ServeFile(const std::string& target, const std::string& filePath,
        std::string contentType = "application/octet-stream", RouteBehaviour behaviour = {});
    // Changes how an existing route answers from the next request on.
    void SetBehaviour(const std::string& target, RouteBehaviour behaviour);
    void Remove(const std::string& target);

    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    // Waits until at least count requests were recorded; false on timeout.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    void ClearRequests();
    // Connections accepted so far (a client that reuses its connection adds none).
    std::size_t ConnectionCount() const { return m_connectionCount.load(); }

private:
    struct Route;
    class Connection;

    void AcceptLoop();
    void ServeConnection(int fd);
    bool HandleRequest(Connection& connection, const RecordedRequest& request);
    std::shared_ptr<const Route> FindRoute(const std::string& target) const;
    void AddRoute(const std::string& target, std::shared_ptr<Route> route);

    Security m_security;
    void* m_tlsContext = nullptr; // SSL_CTX*, kept opaque so users need no OpenSSL headers
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::size_t> m_connectionCount{0};

    mutable std::mutex m_routesMutex;
    std::map<std::string, std::shared_ptr<const Route>> m_routes;

    mutable std::mutex m_requestsMutex;
    mutable std::condition_variable m_requestsChanged;
    std::vector<RecordedRequest> m_requests;

    std::mutex m_connectionsMutex;
    std::vector<int> m_openFds; // shut down by the destructor to wake their threads
    std::vector<std::thread> m_connectionThreads;
    std::thread m_acceptThread;
};

} // namespace Velmora::Test
