#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

namespace Poco::Net {
class HTTPClientSession;
}

namespace Velmora::UpdateManager {

// One HTTP or HTTPS GET at a time; the owner pulls the response body chunk by chunk into any
// output stream. Resumes from an offset with a Range request, keeps its session (and, when the
// server allows, its connection) between transfers to the same scheme, host and port.
//
// Calling order: SetOffset (optional), Start, then while IsAccepted() and HasMoreData():
// ReadChunk; finally GetStatus().
//
// Threads: one thread at a time drives a transfer (Start, HasMoreData, ReadChunk and the
// non-atomic accessors IsAccepted, GetStatus, GetExtension, GetBodyOffset). GetProgress,
// GetWrittenSize and GetTotalSize read atomics and may be called from any thread meanwhile.
class HttpTransfer {
public:
    enum eTransferStatus : int {
        kNone = 0,             // no transfer finished yet
        kComplete = 1,         // the whole body was read
        kFailed = 3,           // refused, bad range answer, or the stream failed after all bytes were written
        kInterrupted = 4,      // the stream failed or ended before all announced bytes were written
        kConnectionFailed = 5, // no connection, no response, or an error while connecting or reading the header
    };

    using HeaderTable = std::map<std::string, std::string>;

    // Largest piece of body that ReadChunk moves at once.
    static constexpr std::size_t kChunkSize = 8192;

    HttpTransfer();
    virtual ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Bytes the output already holds; the next Start asks for the rest with "Range: bytes=<offset>-".
    // Stays until set again.
    void SetOffset(std::int64_t offset);

    // Sends the request and reads the response header. A URL without "http://" or "https://"
    // (in any case) is taken as plain HTTP. headers are set on the request, replacing fields of
    // the same name. Never throws: failures end in a status and a log line.
    void Start(const std::string& url, const HeaderTable& headers);

    // True while body data can be read; may wait for the network. When it returns false the
    // status is final. A body without an announced length (chunked, or ended by the server
    // closing the connection) is read to its end; one that ends before its announced length is
    // an interruption.
    bool HasMoreData();

    // Moves up to kChunkSize bytes of body to output and returns how many. The body's first byte
    // goes where GetBodyOffset() says: an output positioned at the offset is moved back when the
    // server answered with the whole resource. Returns 0 at the end of the body or on a broken
    // stream (HasMoreData then tells which).
    std::size_t ReadChunk(std::ostream& output);

    bool IsAccepted() const { return m_accepted; }
    eTransferStatus GetStatus() const { return m_status; }
    // Bytes written / total size; 0 when the total is unknown.
    double GetProgress() const { return m_progress.load(); }
    // Size of the whole resource: where the body starts plus its announced length; -1 when the
    // server announced no length.
    std::int64_t GetTotalSize() const;
    // Position of the output after the last chunk (bytes before the offset included); -1 once
    // the output failed.
    std::int64_t GetWrittenSize() const { return m_bytesWritten.load(); }
    // Extension of the resource with its dot (".dmg"), from Content-Disposition or the URL; "".
    const std::string& GetExtension() const { return m_extension; }
    // Where the body's first byte belongs in the output: the offset for a partial answer (206),
    // 0 when the server sent the whole resource instead.
    std::int64_t GetBodyOffset() const { return m_bodyOffset.load(); }

    // The URL with any password removed from its user information, for log lines.
    static std::string UrlForLog(const std::string& url);

private:
    class BodyReader;
    template <typename Session>
    class ReadableSession;
    enum class Framing { kNone, kFixedLength, kStream };

    void ResetSession();
    void EndBody();
    void Fill();
    bool FinishBody(bool complete);
    bool CheckPartialAnswer(const std::string& contentRange);
    void LogRefusedResponse(const std::string& target, const std::string& head);

    std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
    BodyReader* m_bodyReader = nullptr; // the session's fixed-length body access
    bool m_secure = false;
    std::istream* m_body = nullptr; // owned by the session
    Framing m_framing = Framing::kNone;
    bool m_unreadBody = false; // the connection still holds bytes of the last response
    std::int64_t m_socketRemaining = 0;
    bool m_bodyEnded = false;
    bool m_bodyFailed = false;
    bool m_movedOutput = false;

    // Body bytes are received in large reads (fewer system calls) and handed out in chunks of
    // at most kChunkSize, so stop requests and progress keep their granularity.
    std::unique_ptr<char[]> m_readAhead;
    std::size_t m_readAheadBegin = 0;
    std::size_t m_readAheadEnd = 0;

    std::int64_t m_bytesRead = 0;
    std::atomic<double> m_progress{0.0};
    std::atomic<std::int64_t> m_bytesWritten{0};
    eTransferStatus m_status = kNone;
    bool m_accepted = false;
    std::atomic<std::int64_t> m_contentLength{-1};
    std::atomic<std::int64_t> m_offset{0};
    std::atomic<std::int64_t> m_bodyOffset{0};
    std::string m_extension;
};

} // namespace Velmora::UpdateManager
