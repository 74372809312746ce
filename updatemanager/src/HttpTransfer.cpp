/*
 * Runs one HTTP or HTTPS GET at a time over a kept-alive Poco session, optionally resuming at a
 * byte offset through a Range header, and hands the body out in chunks that the caller writes to
 * its own output stream. The expected order is SetOffset, Start, then ReadChunk for as long as
 * HasMoreData is true. Start reuses the session when scheme, host and port match, sends the
 * request, classifies the answer and sets the body framing. Fill then refills a 256 KiB read-ahead
 * buffer, either straight from the socket for a fixed length or through the session's stream
 * otherwise. m_unreadBody records whether the connection still holds part of an answer, which
 * forces a reset before the next request.
 */
#include "updatemanager/src/HttpTransfer.h"

#include "basictools/logger/CLog.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

namespace Velmora::UpdateManager {

namespace {

constexpr const char* kCategory = "web";
// 256 * 1024 = 262144 bytes; a single fixed-length socket read asks for at most this many.
constexpr std::size_t kReadAheadSize = 256 * 1024;
// Applies only to sessions that Start creates; a read that waits longer throws, and Fill turns
// that into a body failure.
constexpr long kSessionTimeoutSeconds = 10;

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Poco::icompare(text, 0, prefix.size(), prefix) == 0;
}

// Uses the last path segment from its final dot: "/files/Setup.v2.dmg" gives ".dmg", and a segment
// without a dot gives "".
std::string ExtensionOf(const Poco::URI& uri)
{
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    if (segments.empty())
        return {};
    const std::string& last = segments.back();
    const auto dot = last.rfind('.');
    if (dot == std::string::npos || last == "." || last == "..")
        return {};
    return last.substr(dot);
}

// Poco exceptions give displayText, which carries the exception name as well as its message.
std::string ExceptionText(const std::exception& error)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error))
        return poco->displayText();
    return error.what();
}

} // namespace

// Gives the transfer the session's own body reads: they return what the session has buffered,
// else receive straight from the socket into the caller's buffer, as much as is there.
class HttpTransfer::BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual int ReadBody(char* buffer, std::streamsize length) = 0;
};

// Deriving from the concrete session makes its protected read reachable through BodyReader.
template <typename Session>
class HttpTransfer::ReadableSession final : public Session, public HttpTransfer::BodyReader {
public:
    using Session::Session;
    int ReadBody(char* buffer, std::streamsize length) override { return this->read(buffer, length); }
};

HttpTransfer::HttpTransfer()
{
    // An empty host and port 0 keep m_session and m_bodyReader non-null. Start never computes port
    // 0, so the first real request always replaces this session.
    auto session = std::make_unique<ReadableSession<Poco::Net::HTTPClientSession>>(std::string(), Poco::UInt16(0));
    // m_bodyReader points into the object that m_session owns, so it is reassigned every time
    // m_session is replaced.
    m_bodyReader = session.get();
    m_session = std::move(session);
    m_readAhead.reset(new char[kReadAheadSize]);
}

HttpTransfer::~HttpTransfer() = default;

void HttpTransfer::SetOffset(std::int64_t offset)
{
    // Takes effect at the next Start, which copies it into the body offset and the written count.
    m_offset = offset;
}

std::int64_t HttpTransfer::GetTotalSize() const
{
    const std::int64_t length = m_contentLength.load();
    // Resuming at 1000 with a 206 answer announcing 500 bytes gives 1500. When the server ignored
    // Range, the body offset is 0, so the total is the announced length alone. The result is -1
    // when no length is known.
    return length < 0 ? -1 : m_bodyOffset.load() + length;
}

std::string HttpTransfer::UrlForLog(const std::string& url)
{
    const auto schemeEnd = url.find("://");
    const std::size_t authorityBegin = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityBegin), url.size());
    // The search runs backwards from the end of the authority, so an '@' in the path or query is
    // ignored.
    const auto at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authorityBegin)
        return url;
    const auto colon = url.find(':', authorityBegin);
    // A colon after the '@' separates the port, not a password.
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + url.substr(at);
}

void HttpTransfer::ResetSession()
{
    // The body stream belongs to the session being reset, so the pointer is dropped first.
    m_body = nullptr;
    m_unreadBody = false;
    m_session->reset();
}

void HttpTransfer::EndBody()
{
    m_body = nullptr;
    m_framing = Framing::kNone;
    m_readAheadBegin = m_readAheadEnd = 0;
}

void HttpTransfer::Start(const std::string& url, const HeaderTable& headers)
{
    // Every per-request field is reset. The body offset and the written count start at the offset
    // because the output is expected to hold that many bytes already.
    m_status = kNone;
    m_progress = 0.0;
    m_bytesRead = 0;
    m_accepted = false;
    m_contentLength = -1;
    m_bodyOffset = m_offset.load();
    m_bytesWritten = m_offset.load();
    m_bodyEnded = m_bodyFailed = m_movedOutput = false;
    m_socketRemaining = 0;
    EndBody();

    const bool secure = StartsWithIgnoringCase(url, "https://");
    // A URL without a scheme is treated as plain HTTP.
    const std::string fullUrl = secure || StartsWithIgnoringCase(url, "http://") ? url : "http://" + url;
    try {
        Poco::URI uri(fullUrl);
        m_extension = ExtensionOf(uri);

        // A connection that still carries part of an earlier answer cannot take a new request.
        if (m_unreadBody)
            ResetSession();
        const Poco::UInt16 port = uri.getPort() != 0 ? uri.getPort() : Poco::UInt16(secure ? 443 : 80);
        // The kept-alive connection is reused only when the scheme, host and port all match the
        // current session.
        if (secure != m_secure || m_session->getHost() != uri.getHost() || m_session->getPort() != port) {
            std::unique_ptr<Poco::Net::HTTPClientSession> session;
            if (secure) {
                auto created = std::make_unique<ReadableSession<Poco::Net::HTTPSClientSession>>(uri.getHost(), port);
                m_bodyReader = created.get();
                session = std::move(created);
            } else {
                auto created = std::make_unique<ReadableSession<Poco::Net::HTTPClientSession>>(uri.getHost(), port);
                m_bodyReader = created.get();
                session = std::move(created);
            }
            session->setTimeout(Poco::Timespan(kSessionTimeoutSeconds, 0));
            session->setKeepAlive(true);
            m_session = std::move(session);
            m_secure = secure;
        }

        std::string pathAndQuery = uri.getPath();
        if (!uri.getQuery().empty())
            pathAndQuery += "?" + uri.getQuery();
        if (pathAndQuery.empty())
            pathAndQuery = "/";
        std::string target;
        // getPath and getQuery return decoded text, so the target is encoded again, with ';' and
        // ',' escaped as well.
        Poco::URI::encode(pathAndQuery, ";,", target);
        CLog::GetInstance()->Log(kCategory, kInfo, "Request URI: ", target);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        const std::string& userInfo = uri.getUserInfo();
        if (!userInfo.empty()) {
            // Split before decoding: an escaped ":" belongs to the password.
            const auto colon = userInfo.find(':');
            std::string user;
            std::string password;
            // For example, "u:p%3Aw" gives the user "u" and the password "p:w".
            Poco::URI::decode(userInfo.substr(0, colon), user);
            if (colon != std::string::npos)
                Poco::URI::decode(userInfo.substr(colon + 1), password);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
            CLog::GetInstance()->Log(kCategory, kDebug, "Authenticate with ", user);
        }
        // These are set after authentication, so a caller's Authorization header replaces the
        // computed one.
        for (const auto& [name, value] : headers)
            request.set(name, value);
        const std::int64_t offset = m_offset.load();
        if (offset > 0)
            request.set("Range", "bytes=" + std::to_string(offset) + "-");

        m_session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = m_session->receiveResponse(response);
        // From here on, the connection carries this answer's body until Fill reads it to the end.
        m_unreadBody = true;
        if (!body.good()) {
            ResetSession();
            m_status = kConnectionFailed;
            CLog::GetInstance()->Log(kCategory, kError, "Connection failed.");
            return;
        }
        m_body = &body;

        std::ostringstream head;
        response.write(head);
        if (CLog::GetInstance()->GetCategoryLevel(kCategory) <= kDebug)
            CLog::GetInstance()->Log(kCategory, kDebug, "Response Header: ", head.str());

        const bool chunked = response.getChunkedTransferEncoding();
        // Content-Length is ignored for chunked answers; -1 means the length is unknown.
        const std::int64_t announced = !chunked && response.hasContentLength() ? response.getContentLength64() : -1;
        m_contentLength = announced;
        // Stream framing reads through the session's stream until it ends, while a fixed length
        // reads exactly the announced bytes from the socket.
        if (chunked || announced < 0) {
            m_framing = Framing::kStream;
        } else {
            m_framing = Framing::kFixedLength;
            m_socketRemaining = announced;
        }

        const int code = response.getStatus();
        if (code == 200 || code == 201 || code == 202 || code == 206 || code == 302) {
            m_accepted = true;
            if (code == 206) {
                // A 206 answer must start exactly at the offset, or its bytes would land at the
                // wrong place.
                if (!CheckPartialAnswer(response.get("Content-Range", "")))
                    m_accepted = false;
            } else if (offset > 0) {
                // Not a partial answer: the body is the resource from its first byte and must
                // replace what the output holds, not follow it.
                m_bodyOffset = 0;
                CLog::GetInstance()->Log(kCategory, kWarning, "Range not honoured by the server (status ", code,
                    "); the body replaces the output from its first byte");
            }
        } else if (code == 416) {
            const std::string contentRange = response.get("Content-Range");
            const auto slash = contentRange.rfind('/');
            if (slash != std::string::npos) {
                Poco::UInt64 fullSize = 0;
                if (Poco::NumberParser::tryParseUnsigned64(contentRange.substr(slash + 1), fullSize)) {
                    m_contentLength = static_cast<std::int64_t>(fullSize) - offset;
                    m_accepted = m_contentLength == 0;
                } else {
                    CLog::GetInstance()->Log(kCategory, kError, "Bad response header: Content-Range: ", contentRange);
                    m_status = kFailed;
                }
            }
            // When accepted there is nothing to read (the announced length is now 0): the output
            // already holds the whole resource. The answer's own text stays on the connection,
            // which is therefore not reused.
        }

        if (!m_accepted) {
            // Reads part of the body for the log and ends the body, so HasMoreData returns false
            // afterwards.
            LogRefusedResponse(target, head.str());
            return;
        }

        if (response.has("Content-Disposition")) {
            std::string value = response.get("Content-Disposition");
            // Semicolons become spaces, so "attachment; filename=\"Setup.pkg\"" splits into pieces
            // and yields ".pkg".
            std::replace(value.begin(), value.end(), ';', ' ');
            std::istringstream pieces(value);
            std::string piece;
            while (pieces >> piece) {
                if (piece.compare(0, 9, "filename=") != 0)
                    continue;
                std::string name = piece.substr(9);
                while (!name.empty() && name.front() == '"')
                    name.erase(0, 1);
                while (!name.empty() && name.back() == '"')
                    name.pop_back();
                const auto dot = name.rfind('.');
                if (dot != std::string::npos)
                    m_extension = name.substr(dot);
                break;
            }
        }

        const std::int64_t total = GetTotalSize();
        // A resumed transfer starts with the bytes already present counted, for example 1000 of
        // 1500, which is about 0.667.
        m_progress = total > 0 ? static_cast<double>(m_bytesWritten.load()) / static_cast<double>(total) : 0.0;
    } catch (const std::exception& error) {
        // Any exception here, including a URI syntax error, a network error, a timeout or a
        // missing header, ends the request as a connection failure with the connection dropped.
        CLog::GetInstance()->Log(kCategory, kError, "Error connecting to ", UrlForLog(url), ": ", ExceptionText(error));
        m_accepted = false;
        EndBody();
        ResetSession();
        m_status = kConnectionFailed;
    }
}

bool HttpTransfer::CheckPartialAnswer(const std::string& contentRange)
{
    // "bytes <first>-<last>/<size>": the part must begin where the output ends, or it would be
    // written at the wrong place.
    const std::int64_t offset = m_offset.load();
    Poco::UInt64 first = 0;
    const std::string prefix = "bytes ";
    const auto dash = contentRange.find('-');
    bool valid = contentRange.compare(0, prefix.size(), prefix) == 0 && dash != std::string::npos &&
        Poco::NumberParser::tryParseUnsigned64(contentRange.substr(prefix.size(), dash - prefix.size()), first);
    // With offset 4096, "bytes 4096-9999/10000" is valid. A missing header is accepted only when
    // there is no offset.
    if (contentRange.empty() && offset == 0)
        return true;
    if (valid && static_cast<std::int64_t>(first) == offset)
        return true;
    CLog::GetInstance()->Log(kCategory, kError, "Bad response header: Content-Range: ", contentRange);
    m_status = kFailed;
    return false;
}

void HttpTransfer::LogRefusedResponse(const std::string& target, const std::string& head)
{
    std::ostringstream text;
    text << head;
    // Read what the answer announces (a bounded amount when it announces nothing) so the log
    // shows the server's explanation.
    constexpr std::int64_t kUnannouncedLimit = 64 * 1024;
    // The bytes read here count towards m_bytesRead, and the body is ended afterwards whether or
    // not it was fully read.
    const std::int64_t limit = m_contentLength.load() >= 0 ? m_contentLength.load() : kUnannouncedLimit;
    if (m_body) {
        try {
            while (m_bytesRead < limit) {
                Fill();
                const std::size_t available = m_readAheadEnd - m_readAheadBegin;
                if (available == 0)
                    break;
                const std::size_t count = std::min<std::size_t>(available, static_cast<std::size_t>(limit - m_bytesRead));
                text.write(m_readAhead.get() + m_readAheadBegin, static_cast<std::streamsize>(count));
                m_readAheadBegin += count;
                m_bytesRead += static_cast<std::int64_t>(count);
            }
        } catch (const std::exception&) {
        }
    }
    EndBody();
    // A more specific status that was already set, such as kFailed from a Content-Range check, is
    // kept.
    if (m_status == kNone)
        m_status = kFailed;
    CLog::GetInstance()->Log(kCategory, kError, "Request ", target, " failed,", "\n", "  response:", "\n", text.str());
}

void HttpTransfer::Fill()
{
    // A refill happens only after the buffer has been fully consumed and while the body is neither
    // ended nor failed.
    if (m_readAheadBegin < m_readAheadEnd || m_bodyEnded || m_bodyFailed)
        return;
    m_readAheadBegin = m_readAheadEnd = 0;
    try {
        if (m_framing == Framing::kFixedLength) {
            const auto wanted = static_cast<std::streamsize>(std::min<std::int64_t>(kReadAheadSize, m_socketRemaining));
            if (wanted == 0) {
                m_bodyEnded = true;
                return;
            }
            const int count = m_bodyReader->ReadBody(m_readAhead.get(), wanted);
            // A read returning 0 or less before the announced length is reached is treated as the
            // end of the body; HasMoreData then reports the transfer as incomplete.
            if (count <= 0) {
                m_bodyEnded = true;
                return;
            }
            m_socketRemaining -= count;
            // With every announced byte read, the connection is clean and can take the next
            // request.
            if (m_socketRemaining == 0)
                m_unreadBody = false;
            m_readAheadEnd = static_cast<std::size_t>(count);
        } else if (m_framing == Framing::kStream && m_body) {
            // The stream handles chunked decoding, and gcount captures a short last read at the
            // end.
            m_body->read(m_readAhead.get(), static_cast<std::streamsize>(kChunkSize));
            m_readAheadEnd = static_cast<std::size_t>(m_body->gcount());
            if (m_body->bad())
                m_bodyFailed = true;
            else if (m_body->eof()) {
                m_bodyEnded = true;
                m_unreadBody = false;
            }
        } else {
            m_bodyEnded = true;
        }
    } catch (const std::exception&) {
        // A timeout or socket error marks the body as failed rather than ended.
        m_bodyFailed = true;
    }
}

bool HttpTransfer::FinishBody(bool complete)
{
    // Always returns false, so HasMoreData can return its result directly. For an incomplete body
    // with 3000 of 5000 bytes written, the status is kInterrupted; with an unknown total (-1), it
    // is kFailed.
    EndBody();
    if (complete) {
        m_status = kComplete;
        return false;
    }
    ResetSession();
    const std::int64_t total = GetTotalSize();
    m_status = m_bytesWritten.load() < total ? kInterrupted : kFailed;
    return false;
}

bool HttpTransfer::HasMoreData()
{
    if (m_framing == Framing::kNone)
        return false;
    const std::int64_t length = m_contentLength.load();
    // When the length is known, the transfer completes as soon as it has been read, without
    // touching the socket. An accepted 416 answer with length 0 completes at once.
    if (length >= 0 && m_bytesRead >= length)
        return FinishBody(true);
    Fill();
    if (m_readAheadBegin < m_readAheadEnd)
        return true;
    if (m_bodyFailed)
        return FinishBody(false);
    // The stream ended: complete, unless it ended before the announced length.
    return FinishBody(length < 0);
}

// Expects the output to be positioned at the offset. Writes at most kChunkSize buffered bytes and
// updates the written count and the progress from tellp, or from -1 once the output has failed.
std::size_t HttpTransfer::ReadChunk(std::ostream& output)
{
    if (m_framing == Framing::kNone)
        return 0;
    Fill();
    const std::size_t count = std::min(kChunkSize, m_readAheadEnd - m_readAheadBegin);
    if (count > 0) {
        if (!m_movedOutput) {
            m_movedOutput = true;
            // This is 0 normally. When the server ignored Range, the body offset is 0, so with
            // offset 8192 the output moves back 8192 bytes and the body overwrites it from the
            // start.
            const std::int64_t back = m_bodyOffset.load() - m_offset.load();
            if (back != 0)
                output.seekp(static_cast<std::streamoff>(back), std::ios::cur);
        }
        output.write(m_readAhead.get() + m_readAheadBegin, static_cast<std::streamsize>(count));
        m_readAheadBegin += count;
        m_bytesRead += static_cast<std::int64_t>(count);
        const std::int64_t position = output ? static_cast<std::int64_t>(output.tellp()) : -1;
        m_bytesWritten = position;
        const std::int64_t total = GetTotalSize();
        m_progress = total > 0 ? static_cast<double>(position) / static_cast<double>(total) : 0.0;
    }
    // After a failure, the connection is dropped as soon as the last buffered bytes have been
    // handed out.
    if (m_bodyFailed && m_readAheadBegin == m_readAheadEnd)
        ResetSession();
    return count;
}

} // namespace Velmora::UpdateManager
