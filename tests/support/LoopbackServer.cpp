#include "tests/support/LoopbackServer.h"

#include "tests/support/TestAuthority.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Velmora::Test {

namespace {

// Test programs that link the server trust the test authority from their very start, before
// any TLS context of the code under test exists.
const bool s_authorityInstalled = (TestAuthority::Instance(), true);

// The longest single wait in any loop before m_stopping is checked again, which bounds how long
// the destructor waits for threads to notice it.
constexpr int kPollSliceMs = 50;

// Compares byte by byte after tolower; the cast to unsigned char keeps bytes above 127 valid for
// tolower. Header lookups use this, so "content-length" matches "Content-Length".
bool EqualsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Strips only spaces and tabs from both ends; text made only of blanks gives an empty string. Used
// on header values, so "Range:  bytes=0-" yields "bytes=0-".
std::string Trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Reason phrase for status lines and default status bodies; any status not listed gets the word
// "Status", so 418 is sent as "418 Status".
const char* ReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// "bytes=a-" or "bytes=a-b" (a single range); false for anything else.
bool ParseRange(const std::string& value, std::int64_t& first, std::int64_t& last)
{
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string spec = value.substr(prefix.size());
    // Suffix ranges ("bytes=-500", dash at 0) and lists ("bytes=0-1,5-9") are rejected, so such
    // requests are answered as if they carried no Range header.
    const auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos)
        return false;
    try {
        std::size_t used = 0;
        // stoll throws on missing digits or overflow, which the catch below turns into false;
        // comparing used with dash rejects trailing junk such as "12x-".
        first = std::stoll(spec.substr(0, dash), &used);
        if (used != dash || first < 0)
            return false;
        const std::string tail = spec.substr(dash + 1);
        // An open end is reported as last = -1; HandleRequest turns it into the resource's last
        // byte.
        if (tail.empty()) {
            last = -1;
            return true;
        }
        last = std::stoll(tail, &used);
        // Example: "bytes=100-199" gives first 100 and last 199; "bytes=200-100" fails the order
        // check and "bytes=1-2x" the length check.
        return used == tail.size() && last >= first;
    } catch (const std::exception&) {
        return false;
    }
}

// Sleeps for delay in slices of at most kPollSliceMs, returning early once stopping is set.
void SleepUnlessStopping(std::chrono::milliseconds delay, const std::atomic<bool>& stopping)
{
    const auto until = std::chrono::steady_clock::now() + delay;
    // The added millisecond keeps each sleep nonzero: with 0.4 ms left the cast truncates to 0,
    // and the loop would otherwise spin until the deadline.
    while (!stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(kPollSliceMs),
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) +
                std::chrono::milliseconds(1)));
}

} // namespace

// Linear scan in arrival order, so with duplicate names the first one wins; a missing header and
// an empty one both give "".
std::string RecordedRequest::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (EqualsIgnoringCase(key, name))
            return value;
    return {};
}

// Tells a missing header apart from one sent with an empty value, which Header cannot do.
bool RecordedRequest::HasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& field) { return EqualsIgnoringCase(field.first, name); });
}

// Once registered a Route is never modified: handlers hold a shared_ptr<const Route>, and every
// change replaces the whole object instead of editing it.
struct LoopbackServer::Route {
    std::shared_ptr<const std::string> body; // in memory, or
    std::string filePath;                    // read from disk when requested
    std::string contentType;
    RouteBehaviour behaviour;

    // Measured on each request, so a served file may change size between requests; an unreadable
    // file counts as 0 bytes, which makes any Range request get a 416.
    std::int64_t Size() const
    {
        if (body)
            return static_cast<std::int64_t>(body->size());
        std::ifstream file(filePath, std::ios::binary | std::ios::ate);
        return file ? static_cast<std::int64_t>(file.tellg()) : 0;
    }
};

// One accepted connection, plain or TLS. Reads wait in short slices so that the server's
// destructor is noticed quickly.
class LoopbackServer::Connection {
public:
    // With a TLS context the SSL object is bound to fd but not yet negotiated, so Handshake must
    // run before any read or write. m_stopping refers to the server's flag, which outlives the
    // connection because the destructor joins every connection thread.
    Connection(int fd, SSL_CTX* context, const std::atomic<bool>& stopping) : m_fd(fd), m_stopping(stopping)
    {
        if (context) {
            m_ssl = SSL_new(context);
            SSL_set_fd(m_ssl, fd);
        }
    }
    ~Connection()
    {
        if (m_ssl)
            SSL_free(m_ssl);
    }

    // Plain connections need no handshake; a failed TLS handshake makes ServeConnection close the
    // connection without reading any request.
    bool Handshake() { return !m_ssl || SSL_accept(m_ssl) == 1; }

    // > 0 bytes read, 0 at the peer's end of stream, -1 on error or when the server stops.
    int ReceiveSome(char* buffer, int size)
    {
        while (!m_stopping) {
            // Decrypted bytes already buffered inside the TLS object do not show up on the socket,
            // so poll is skipped while SSL_pending reports some; polling then could wait for data
            // that has already arrived.
            if (!(m_ssl && SSL_pending(m_ssl) > 0)) {
                pollfd entry{m_fd, POLLIN, 0};
                const int ready = ::poll(&entry, 1, kPollSliceMs);
                if (ready < 0 && errno != EINTR)
                    return -1;
                // A poll timeout or EINTR loops back so that m_stopping is checked again.
                if (ready <= 0)
                    continue;
            }
            if (m_ssl) {
                const int count = SSL_read(m_ssl, buffer, size);
                if (count > 0)
                    return count;
                // Only a TLS close_notify counts as end of stream; every other failure is reported
                // as an error.
                return SSL_get_error(m_ssl, count) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
            }
            const ssize_t count = ::recv(m_fd, buffer, static_cast<std::size_t>(size), 0);
            if (count < 0 && errno == EINTR)
                continue;
            return count < 0 ? -1 : static_cast<int>(count);
        }
        return -1;
    }

    bool SendAll(const char* data, std::size_t size)
    {
        while (size > 0) {
            if (m_stopping)
                return false;
            int sent;
            if (m_ssl) {
                // SSL_write takes an int length, so large buffers go out in pieces of at most 1
                // MiB; a partial write simply continues the loop.
                sent = SSL_write(m_ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
            } else {
                // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the send fails
                // with an error instead, which ends the loop.
                const ssize_t count = ::send(m_fd, data, size, MSG_NOSIGNAL);
                if (count < 0 && errno == EINTR)
                    continue;
                sent = static_cast<int>(count);
            }
            // Zero or a negative count means the peer is gone or the send timeout set in
            // AcceptLoop expired; the caller then drops the connection.
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    bool SendAll(const std::string& text) { return SendAll(text.data(), text.size()); }

    // Makes the coming close abortive: the peer sees a connection reset.
    void PrepareReset()
    {
        // Linger on with a zero timeout makes close discard unsent data and send RST; the close
        // itself happens later, in ServeConnection.
        linger option{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
    const std::atomic<bool>& m_stopping;
};

LoopbackServer::LoopbackServer(Security security, std::uint16_t port) : m_security(security)
{
    std::signal(SIGPIPE, SIG_IGN); // a TLS write to a closed peer must not end the test program
    if (security != Security::kPlain) {
        const auto& authority = TestAuthority::Instance();
        const auto& identity =
            security == Security::kTrustedTls ? authority.TrustedServer() : authority.RogueServer();
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        // A missing context or a file that fails to load throws before any socket exists;
        // SSL_CTX_free accepts the null context in that case.
        if (!context || SSL_CTX_use_certificate_file(context, identity.certificateFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, identity.privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(context);
            throw std::runtime_error("loopback server: cannot load the TLS identity");
        }
        m_tlsContext = context;
    }

    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // SO_REUSEADDR lets a fixed port be bound again while connections of an earlier server on it
    // are still in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    socklen_t length = sizeof address;
    // One check covers socket, bind, listen and getsockname failures; each releases the descriptor
    // and TLS context before throwing, because the destructor does not run for a constructor that
    // throws.
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        SSL_CTX_free(static_cast<SSL_CTX*>(m_tlsContext));
        throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
    }
    // With port 0 the system picks the port at bind and getsockname reads it back; Port and
    // BaseUrl report this value.
    m_port = ntohs(address.sin_port);
    // Started last, so the thread only ever sees a listening socket and TLS context that are fully
    // set up.
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    // Order matters: the flag first so every loop ends at its next slice, shutdown to wake the
    // accept poll at once, and the accept thread joined before the listening socket closes and
    // before m_connectionThreads is read, since only that thread appends to it.
    m_stopping = true;
    ::shutdown(m_listenFd, SHUT_RDWR);
    m_acceptThread.join();
    ::close(m_listenFd);
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        // Shutting down rather than closing wakes each connection's poll or blocked send while its
        // thread still owns the descriptor and closes it itself.
        for (int fd : m_openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : m_connectionThreads)
        thread.join();
    // Freed only after every connection thread is joined, because each Connection's SSL object was
    // made from this context.
    SSL_CTX_free(static_cast<SSL_CTX*>(m_tlsContext));
}

std::string LoopbackServer::BaseUrl() const
{
    return std::string(m_security == Security::kPlain ? "http" : "https") + "://127.0.0.1:" + std::to_string(m_port);
}

std::string LoopbackServer::Url(const std::string& target) const
{
    return BaseUrl() + target;
}

// Replaces the whole pointer under the lock; a request already holding the old route finishes with
// it.
void LoopbackServer::AddRoute(const std::string& target, std::shared_ptr<Route> route)
{
    std::lock_guard<std::mutex> lock(m_routesMutex);
    m_routes[target] = std::move(route);
}

void LoopbackServer::Serve(const std::string& target, std::string body, std::string contentType, RouteBehaviour behaviour)
{
    auto route = std::make_shared<Route>();
    // The body sits in its own shared string, so a copied Route, as SetBehaviour makes, shares it
    // instead of duplicating a large body.
    route->body = std::make_shared<const std::string>(std::move(body));
    route->contentType = std::move(contentType);
    route->behaviour = std::move(behaviour);
    AddRoute(target, std::move(route));
}

void LoopbackServer::ServeJson(const std::string& target, std::string json, RouteBehaviour behaviour)
{
    Serve(target, std::move(json), "application/json", std::move(behaviour));
}

void LoopbackServer::ServeFile(const std::string& target, const std::string& filePath, std::string contentType,
    RouteBehaviour behaviour)
{
    auto route = std::make_shared<Route>();
    route->filePath = filePath;
    route->contentType = std::move(contentType);
    route->behaviour = std::move(behaviour);
    AddRoute(target, std::move(route));
}

void LoopbackServer::SetBehaviour(const std::string& target, RouteBehaviour behaviour)
{
    std::lock_guard<std::mutex> lock(m_routesMutex);
    const auto found = m_routes.find(target);
    if (found == m_routes.end())
        throw std::invalid_argument("loopback server: no route " + target);
    // Copy-on-write: the stored Route is const and may be in use by a connection thread, so a copy
    // carrying the new behaviour replaces it, and requests already being answered keep the old
    // behaviour.
    auto route = std::make_shared<Route>(*found->second);
    route->behaviour = std::move(behaviour);
    found->second = std::move(route);
}

void LoopbackServer::Remove(const std::string& target)
{
    std::lock_guard<std::mutex> lock(m_routesMutex);
    m_routes.erase(target);
}

// Exact target first, then the target cut at its first '?': "/a?x=1" finds a route registered as
// "/a?x=1" if there is one, otherwise "/a"; null when neither exists.
std::shared_ptr<const LoopbackServer::Route> LoopbackServer::FindRoute(const std::string& target) const
{
    std::lock_guard<std::mutex> lock(m_routesMutex);
    auto found = m_routes.find(target);
    if (found == m_routes.end())
        found = m_routes.find(target.substr(0, target.find('?')));
    return found == m_routes.end() ? nullptr : found->second;
}

std::vector<RecordedRequest> LoopbackServer::Requests() const
{
    // Returns a copy, so callers can read it while connection threads keep appending.
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    return m_requests;
}

std::size_t LoopbackServer::RequestCount() const
{
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    return m_requests.size();
}

bool LoopbackServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_requestsMutex);
    // The predicate is checked under the lock before waiting, so requests recorded before the call
    // count as well; ServeConnection notifies after each push.
    return m_requestsChanged.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

void LoopbackServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    m_requests.clear();
}

void LoopbackServer::AcceptLoop()
{
    // Polls in slices so m_stopping is seen even when no client connects; a failed accept is
    // skipped and the loop goes on.
    while (!m_stopping) {
        pollfd entry{m_listenFd, POLLIN, 0};
        if (::poll(&entry, 1, kPollSliceMs) <= 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // TCP_NODELAY sends headers and small pieces without waiting to coalesce them, keeping
        // pieceDelay timing visible to clients; the 10 s timeouts bound a blocked send or recv on
        // a stuck client.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Atomic and counted outside the lock, so ConnectionCount can read it without locking.
        ++m_connectionCount;
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        // The descriptor is listed before its thread starts, so the destructor can shut it down;
        // ServeConnection removes it again under the same mutex.
        m_openFds.push_back(fd);
        m_connectionThreads.emplace_back([this, fd] { ServeConnection(fd); });
    }
}

void LoopbackServer::ServeConnection(int fd)
{
    {
        Connection connection(fd, static_cast<SSL_CTX*>(m_tlsContext), m_stopping);
        if (connection.Handshake()) {
            std::string pending;
            char buffer[16 * 1024];
            bool open = true;
            while (open && !m_stopping) {
                // pending may already hold bytes of a following request, so the next header end is
                // searched for before reading more.
                const auto headerEnd = pending.find("\r\n\r\n");
                if (headerEnd == std::string::npos) {
                    const int count = connection.ReceiveSome(buffer, sizeof buffer);
                    if (count <= 0)
                        break;
                    pending.append(buffer, static_cast<std::size_t>(count));
                    continue;
                }
                RecordedRequest request;
                // The headers keep their final CRLF so every line, the last included, is ended;
                // the blank line and everything before it leave pending.
                std::istringstream lines(pending.substr(0, headerEnd + 2));
                pending.erase(0, headerEnd + 4);
                std::string line;
                std::getline(lines, line);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::istringstream requestLine(line);
                // Missing words in a short request line leave the matching fields empty.
                requestLine >> request.method >> request.target >> request.version;
                while (std::getline(lines, line)) {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    const auto colon = line.find(':');
                    // Lines without a colon are dropped; names keep their case, and repeated names
                    // all stay, in order.
                    if (colon != std::string::npos)
                        request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
                }
                // A request body (none is expected) is skipped.
                std::int64_t bodyLength = 0;
                try {
                    // A non-numeric Content-Length counts as 0 instead of failing the request.
                    bodyLength = request.HasHeader("Content-Length") ? std::stoll(request.Header("Content-Length")) : 0;
                } catch (const std::exception&) {
                }
                // If the peer stops sending early the loop ends, and only the bytes that arrived
                // are discarded.
                while (static_cast<std::int64_t>(pending.size()) < bodyLength) {
                    const int count = connection.ReceiveSome(buffer, sizeof buffer);
                    if (count <= 0)
                        break;
                    pending.append(buffer, static_cast<std::size_t>(count));
                }
                pending.erase(0, static_cast<std::size_t>(std::min<std::int64_t>(bodyLength, pending.size())));
                {
                    std::lock_guard<std::mutex> lock(m_requestsMutex);
                    // Recorded before the answer is sent, so a client that has seen a response can
                    // already find its request in Requests().
                    m_requests.push_back(request);
                }
                // Notified after the lock is released, so woken waiters need not block on it.
                m_requestsChanged.notify_all();
                // HandleRequest gives false to close the connection: after a send failure, a drop,
                // or when the response announced Connection: close.
                open = HandleRequest(connection, request);
            }
        }
        // The connection (and its TLS state) goes before the descriptor is closed.
    }
    // Removing and closing under the mutex the destructor uses means it never shuts down a
    // descriptor number that was already closed and possibly reused by another connection.
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
    ::close(fd);
}

bool LoopbackServer::HandleRequest(Connection& connection, const RecordedRequest& request)
{
    std::shared_ptr<const Route> route = FindRoute(request.target);
    // The 404 route lives on the stack; the shared_ptr's no-op deleter lets it be used like a
    // registered route without ever being freed, and it outlives every use in this call.
    Route notFound;
    if (!route) {
        notFound.body = std::make_shared<const std::string>();
        notFound.behaviour.status = 404;
        route = std::shared_ptr<const Route>(&notFound, [](const Route*) {});
    }
    const RouteBehaviour& behaviour = route->behaviour;
    // The delay comes before anything is sent, so the client waits for the first byte of the
    // status line.
    SleepUnlessStopping(behaviour.headerDelay, m_stopping);

    const std::int64_t size = route->Size();
    int status = 200;
    std::int64_t first = 0;
    // Default: the whole resource, first 0 to last size - 1; for an empty resource last is -1 and
    // the body length 0.
    std::int64_t last = size - 1;
    std::string statusBody;
    bool fromResource = true;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("Content-Type", route->contentType.empty() ? "text/plain" : route->contentType);

    std::int64_t rangeFirst = 0;
    std::int64_t rangeLast = 0;
    const bool ranged = !behaviour.ignoreRange && request.HasHeader("Range") &&
        ParseRange(request.Header("Range"), rangeFirst, rangeLast);
    if (behaviour.status != 0 || (ranged && rangeFirst >= size)) {
        status = behaviour.status != 0 ? behaviour.status : 416;
        fromResource = false;
        statusBody = behaviour.status != 0 ? behaviour.statusBody : std::string();
        if (statusBody.empty())
            statusBody = std::to_string(status) + " " + ReasonPhrase(status) + "\n";
        if (status == 416)
            fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    } else if (ranged) {
        status = 206;
        first = rangeFirst;
        // An open or overlong end is clamped to the last byte. Example: size 1000 with
        // "bytes=900-" or "bytes=900-5000" both give 900-999/1000 and a 100-byte body.
        last = rangeLast < 0 || rangeLast >= size ? size - 1 : rangeLast;
        fields.emplace_back("Content-Range",
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    }
    // Status answers send statusBody instead of resource bytes, so their length comes from it.
    const std::int64_t bodyLength = fromResource ? last - first + 1 : static_cast<std::int64_t>(statusBody.size());
    std::int64_t dropAfter = behaviour.dropAfterBytes;
    // dropAtPosition counts in the resource and becomes a count from first. Example:
    // dropAtPosition 600 and a range from 500 give 100 bytes; with dropAfterBytes 300 as well, the
    // smaller 100 wins; a range from 700 gives 0, dropping right after the header.
    if (fromResource && behaviour.dropAtPosition >= 0) {
        const std::int64_t untilPosition = std::max<std::int64_t>(0, behaviour.dropAtPosition - first);
        dropAfter = dropAfter < 0 ? untilPosition : std::min(dropAfter, untilPosition);
    }

    fields.emplace_back("Accept-Ranges", "bytes");
    // Chunked wins over omitContentLength, so at most one framing field is announced.
    if (behaviour.chunked)
        fields.emplace_back("Transfer-Encoding", "chunked");
    else if (!behaviour.omitContentLength)
        fields.emplace_back("Content-Length", std::to_string(bodyLength));
    if (!behaviour.contentDisposition.empty())
        fields.emplace_back("Content-Disposition", behaviour.contentDisposition);
    // The connection closes after this response when the body is framed only by the close, when
    // any drop is set, or when the client asked for it or spoke HTTP/1.0.
    const bool closeAfter = (behaviour.omitContentLength && !behaviour.chunked) || dropAfter >= 0 ||
        EqualsIgnoringCase(request.Header("Connection"), "close") || request.version == "HTTP/1.0";
    if (closeAfter)
        fields.emplace_back("Connection", "close");
    // Custom fields go last: a default of the same name is removed first, so a test can send a
    // wrong Content-Length in its place; an empty value leaves the field removed.
    for (const auto& [name, value] : behaviour.headers) {
        fields.erase(std::remove_if(fields.begin(), fields.end(),
                         [&](const auto& field) { return EqualsIgnoringCase(field.first, name); }),
            fields.end());
        if (!value.empty())
            fields.emplace_back(name, value);
    }

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : fields)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!connection.SendAll(head))
        return false;

    // File routes are opened per request and positioned at the range start; memory routes are read
    // in place.
    std::ifstream file;
    if (fromResource && !route->body) {
        file.open(route->filePath, std::ios::binary);
        file.seekg(first);
    }
    const std::int64_t limit =
        dropAfter >= 0 ? std::min(dropAfter, bodyLength) : bodyLength;
    // At least 1, so a pieceSize of 0 cannot make the loop send nothing forever.
    const std::size_t pieceSize = std::max<std::size_t>(1, behaviour.pieceSize);
    std::vector<char> piece(pieceSize);
    std::int64_t sent = 0;
    // Sends at most limit bytes, which is below bodyLength only when a drop is set; pieceDelay
    // falls between pieces, never before the first.
    while (sent < limit) {
        if (sent > 0)
            SleepUnlessStopping(behaviour.pieceDelay, m_stopping);
        const std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(pieceSize, limit - sent));
        const char* data;
        if (!fromResource) {
            data = statusBody.data() + sent;
        } else if (route->body) {
            data = route->body->data() + first + sent;
        } else {
            file.read(piece.data(), static_cast<std::streamsize>(count));
            // A file that yields fewer bytes than asked for ends the connection in the middle of
            // the body.
            if (file.gcount() != static_cast<std::streamsize>(count))
                return false;
            data = piece.data();
        }
        if (behaviour.chunked) {
            std::ostringstream size;
            // Each piece is one chunk announced by its size in hex: 65536 bytes become "10000".
            size << std::hex << count << "\r\n";
            if (!connection.SendAll(size.str()) || !connection.SendAll(data, count) || !connection.SendAll("\r\n", 2))
                return false;
        } else if (!connection.SendAll(data, count)) {
            return false;
        }
        sent += static_cast<std::int64_t>(count);
    }
    // A drop before the full body ends the connection without the chunked terminator, so the
    // client sees a truncated body; with resetOnDrop the close is a reset.
    if (dropAfter >= 0 && dropAfter < bodyLength) {
        if (behaviour.resetOnDrop)
            connection.PrepareReset();
        return false;
    }
    if (behaviour.chunked && !connection.SendAll("0\r\n\r\n", 5))
        return false;
    // Keeps the connection for the next request unless closeAfter was decided above.
    return !closeAfter;
}

} // namespace Velmora::Test
