/*
 * Downloads one URL into a file on a background std::async task, resuming a partial file by
 * fetching again from kResumeMargin bytes before its end and checking that the fetched overlap
 * matches the bytes already there. StartDownload stops and waits for any earlier task, records the
 * request in m_data and starts DownloadTask, which runs Transfer and then Verify. Transfer writes
 * through a buffered FileWriter at explicit file positions. Verify checks the final size against
 * the server's total and the MD5 digest against the expected checksum. Callers watch m_state,
 * m_progress and m_bytesOnDisk while the task runs; Stop clears m_running, which the transfer loop
 * checks after each chunk.
 */
#include "updatemanager/src/BackgroundDownloader.h"

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/HttpTransfer.h"

#include <Poco/String.h>
#include <Poco/URI.h>
#include <boost/filesystem.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <streambuf>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace Velmora::UpdateManager {

namespace {

// Category under which every log line of this file is written.
constexpr const char* kCategory = "download";
// Chunks reach the file in writes of this size: a few system calls per megabyte, and small
// enough to be cheap for the system's file cache to place (much larger writes were slower, not
// faster, in measurements).
constexpr std::size_t kFileBufferSize = 64 * 1024;

// Installers are hundreds of megabytes: large reads keep the system-call count low, which is
// most of what separates a digest loop from the bare hashing speed.
constexpr std::size_t kChecksumReadSize = 1 << 20;

// Closes the descriptor when it goes out of scope; Transfer closes the file itself and then sets
// fd to -1, so the close is not repeated.
struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads exactly length bytes at position; false on an error or a short file.
bool ReadAt(int fd, char* data, std::size_t length, std::int64_t position)
{
    // pread leaves the file offset alone, so the same descriptor can also be written through
    // FileWriter. A call interrupted by a signal is retried, and a count of 0 means the file ended
    // early.
    while (length > 0) {
        const ssize_t count = ::pread(fd, data, length, static_cast<off_t>(position));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        data += count;
        length -= static_cast<std::size_t>(count);
        position += count;
    }
    return true;
}

// Output to a file through one large buffer, so that the transfer's small chunks reach the disk
// in few system calls. The position is kept here, so asking for it costs nothing. Errors make the
// stream bad; Error() tells the system's reason.
class FileWriter final : public std::streambuf {
public:
    // The buffer belongs to the caller (m_fileBuffer in Transfer) and all of it becomes the put
    // area; position is the file offset where the first buffered byte will land.
    FileWriter(int fd, std::int64_t position, char* buffer, std::size_t size) : m_fd(fd), m_position(position)
    {
        setp(buffer, buffer + size);
    }
    // errno of the last failed write, EIO when pwrite wrote nothing, or 0 when no write has
    // failed.
    int Error() const { return m_error; }

protected:
    // Reached through ostream::flush; returning -1 makes the stream bad.
    int sync() override { return Flush() ? 0 : -1; }

    // Called when the buffer is full; the buffer is written out first, then the pending character
    // becomes its first byte.
    int_type overflow(int_type character) override
    {
        if (!Flush())
            return traits_type::eof();
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(character);
            pbump(1);
        }
        return traits_type::not_eof(character);
    }

    // Copies into the buffer piece by piece and writes it out each time it fills; when that write
    // fails it returns less than count, and ostream then sets badbit.
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::streamsize done = 0;
        while (done < count) {
            if (pptr() == epptr() && !Flush())
                break;
            const auto piece = std::min<std::streamsize>(count - done, epptr() - pptr());
            std::memcpy(pptr(), data + done, static_cast<std::size_t>(piece));
            pbump(static_cast<int>(piece));
            done += piece;
        }
        return done;
    }

    // The logical position counts the buffered bytes not yet written. Seeking from the end is
    // refused because the file's length is not tracked, and a seek to the current position answers
    // without flushing.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override
    {
        const std::int64_t current = m_position + (pptr() - pbase());
        if (!(which & std::ios_base::out) || direction == std::ios_base::end)
            return pos_type(off_type(-1));
        const std::int64_t target = direction == std::ios_base::cur ? current + offset : offset;
        if (target == current)
            return pos_type(static_cast<off_type>(current));
        return seekpos(pos_type(static_cast<off_type>(target)), which);
    }

    // Flushes first so the buffered bytes reach their old position before later bytes go to the
    // new one.
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::out) || static_cast<std::int64_t>(position) < 0 || !Flush())
            return pos_type(off_type(-1));
        m_position = static_cast<std::int64_t>(position);
        return position;
    }

private:
    // Writes the buffer at m_position, retrying after EINTR and advancing past partial writes. On
    // success the put area is reset to empty; on failure the unwritten bytes stay in the buffer.
    bool Flush()
    {
        const char* data = pbase();
        std::size_t length = static_cast<std::size_t>(pptr() - pbase());
        while (length > 0) {
            const ssize_t count = ::pwrite(m_fd, data, length, static_cast<off_t>(m_position));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                m_error = count < 0 ? errno : EIO;
                return false;
            }
            data += count;
            length -= static_cast<std::size_t>(count);
            m_position += count;
        }
        setp(pbase(), epptr());
        return true;
    }

    int m_fd;
    std::int64_t m_position;
    int m_error = 0;
};

// Lets unique_ptr free the OpenSSL digest context on every return path.
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Two lowercase digits per byte, high nibble first: byte 0x3f gives "3f".
std::string ToLowerHex(const unsigned char* bytes, unsigned int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

} // namespace

// Returns an empty string when the file is missing, the digest cannot be set up, a read fails, or
// finishing the digest fails. The file is read in 1 MiB blocks and reads interrupted by a signal
// are retried.
std::string BackgroundDownloader::ComputeFileChecksum(const std::string& path)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error)
        return {};

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return {};

    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd >= 0) {
        std::unique_ptr<char[]> buffer(new char[kChecksumReadSize]);
        for (;;) {
            const ssize_t count = ::read(file.fd, buffer.get(), kChecksumReadSize);
            if (count == 0)
                break;
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return {};
            }
            if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(count)) != 1)
                return {};
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return {};
    return ToLowerHex(digest, length);
}

// Returns 0 on any error, so a missing file and an empty file look the same here.
std::int64_t BackgroundDownloader::GetFileSize(const std::string& path)
{
    boost::system::error_code error;
    const auto size = boost::filesystem::file_size(path, error);
    if (error)
        return 0;
    return static_cast<std::int64_t>(size);
}

BackgroundDownloader::BackgroundDownloader() : m_transfer(std::make_unique<HttpTransfer>()) {}

// Waiting for the task keeps it from touching members that are being destroyed; the transfer
// object is released only after that.
BackgroundDownloader::~BackgroundDownloader()
{
    try {
        Stop(true);
    } catch (...) {
    }
    m_transfer.reset();
}

// Returns whether a download was flagged as running. The transfer loop ends with kPaused once it
// sees the cleared flag. wait() does not rethrow anything the task threw.
bool BackgroundDownloader::Stop(bool wait)
{
    const bool wasRunning = m_running.exchange(false);
    if (wait && m_task.valid())
        m_task.wait();
    return wasRunning;
}

// Clamped only from above; values from the transfer above 1 show as complete.
void BackgroundDownloader::SetProgress(double progress)
{
    m_progress = std::min(progress, 1.0);
}

void BackgroundDownloader::StartDownload(const Data& data)
{
    // The earlier task must end before m_data is replaced, since DownloadTask reads it by
    // reference.
    Stop(true);

    m_data = data;
    try {
        // An existing destination's real size replaces the caller's bytesOnDisk; when there is no
        // file, the caller's value is kept.
        if (boost::filesystem::exists(m_data.destination))
            m_data.bytesOnDisk = static_cast<std::int64_t>(boost::filesystem::file_size(m_data.destination));
    } catch (const std::exception& error) {
        CLog::GetInstance()->Log(kCategory, kError, "Error while reading file size for", m_data.destination, " : ", error.what());
    }

    m_bytesOnDisk = m_data.bytesOnDisk;
    m_state = kNotStarted;
    // For example, 50000 bytes on disk of an expected 200000 gives 0.25; an expected size below 1
    // gives 0.
    SetProgress(m_data.expectedSize < 1 ? 0.0
                                        : static_cast<double>(m_data.bytesOnDisk) / static_cast<double>(m_data.expectedSize));
    // Set before the task starts, so the transfer loop's first check does not mistake it for a
    // stop.
    m_running = true;

    if (Poco::icompare(m_data.url, 0, 3, std::string("ftp")) == 0)
        m_task = std::async(std::launch::async, [] {}); // FTP is not supported
    else
        m_task = std::async(std::launch::async, [this] { DownloadTask(); });
}

void BackgroundDownloader::DownloadTask()
{
    // Refers to m_data, which StartDownload changes only after the previous task has ended.
    const Data& data = m_data;
    const std::string urlForLog = HttpTransfer::UrlForLog(data.url);
    eDownloadState state = kRunning;
    try {
        CLog::GetInstance()->Log(kCategory, kInfo, "HttpDownload Start ", urlForLog, " -> ", data.destination,
            " (expected size: ", data.expectedSize, ", checksum: ", data.checksum);

        // Without a scheme the text is a host and a path, fetched over plain HTTP.
        std::string url = data.url;
        if (Poco::URI(url).getScheme().empty())
            url = "http://" + url;

        m_state = kRunning;

        // If the file's size no longer equals what StartDownload recorded, it is removed and the
        // download starts from byte 0. Otherwise, for example, 100000 bytes present with a margin
        // of 32768 gives offset 67232. With no more than the margin present, everything is fetched
        // again.
        const std::int64_t present = data.bytesOnDisk;
        std::int64_t offset = 0;
        if (GetFileSize(data.destination) != present)
            boost::filesystem::remove(data.destination);
        else if (present > kResumeMargin)
            offset = present - kResumeMargin;

        SetProgress(data.expectedSize < 1 || present < 0
                ? 0.0
                : static_cast<double>(present) / static_cast<double>(data.expectedSize));
        // Only the bytes before the refetched overlap count as downloaded until new data arrives.
        m_bytesOnDisk = offset;

        state = Transfer(url, present, offset);
        if (state == kRunning) {
            CLog::GetInstance()->Log(kCategory, kInfo, "Download complete (", data.destination, ")");
            state = Verify(data.destination);
        }
    } catch (const std::exception& error) {
        CLog::GetInstance()->Log(kCategory, kError, "Error while downloading ", urlForLog, " to ", data.destination, " : ",
            error.what());
        // A failure with no more than the margin on disk is final; with more, the download ends
        // interrupted so it can be resumed.
        state = m_bytesOnDisk <= kResumeMargin ? kFailed : kInterrupted;
    } catch (...) {
        CLog::GetInstance()->Log(kCategory, kError, "Error while downloading ", urlForLog, " to ", data.destination, " : ",
            "unknown error");
        state = m_bytesOnDisk <= kResumeMargin ? kFailed : kInterrupted;
    }
    // Callers see the final state only here; until then m_state stays kRunning.
    m_state = state;
}

// Moves the body into the destination; returns kRunning when it arrived whole, else the state
// the download ends in.
BackgroundDownloader::eDownloadState BackgroundDownloader::Transfer(
    const std::string& url, std::int64_t present, std::int64_t offset)
{
    const std::string& destination = m_data.destination;
    // No O_TRUNC: the bytes already on disk are kept for the overlap check and for resuming.
    FileDescriptor file{::open(destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (file.fd < 0)
        throw std::runtime_error("cannot open " + destination + ": " + std::strerror(errno));

    // The bytes fetched again must equal those already on disk; if they differ the resource has
    // changed since the partial file was written and the two must not be joined.
    std::string previous;
    // previous holds the bytes from offset up to present, which the new answer must reproduce.
    if (present > offset) {
        previous.resize(static_cast<std::size_t>(present - offset));
        if (!ReadAt(file.fd, &previous[0], previous.size(), offset))
            throw std::runtime_error("cannot read " + destination);
    }
    // Allocated on the first transfer and reused by later ones.
    if (m_fileBuffer.empty())
        m_fileBuffer.resize(kFileBufferSize);
    FileWriter writer(file.fd, offset, m_fileBuffer.data(), m_fileBuffer.size());
    std::ostream output(&writer);

    eDownloadState state = kRunning;
    {
        CTiming timer("Download " + destination, 2, true);
        // The offset must be set before Start, since Start begins the request.
        m_transfer->SetOffset(offset);
        m_transfer->Start(url, {});
        // Kept for Verify, which compares the final file size with it.
        m_totalSize = m_transfer->GetTotalSize();

        if (m_transfer->IsAccepted()) {
            m_extension = m_transfer->GetExtension();
            SetProgress(m_transfer->GetProgress());
            // A whole answer (the server ignored the range) replaces the file from its first byte.
            bool compared = previous.empty() || m_transfer->GetBodyOffset() != offset;
            // Writes out the buffer, reads back what the answer put over the overlap, and compares
            // it with previous. For example, with offset 67232, present 100000 and 120000 written,
            // it compares 32768 bytes.
            const auto overlapMatches = [&](std::int64_t end) {
                compared = true;
                const auto length = static_cast<std::size_t>(std::min<std::int64_t>(end, present) - offset);
                std::string fetched(length, '\0');
                if (!output.flush() || !ReadAt(file.fd, &fetched[0], length, offset))
                    throw std::runtime_error("cannot read " + destination);
                if (fetched.compare(0, length, previous, 0, length) == 0)
                    return true;
                CLog::GetInstance()->Log(kCategory, kError, "The server's copy of ", destination,
                    " changed since the partial download; it cannot be resumed");
                return false;
            };

            // A chunk of zero bytes means the connection broke, and the download ends interrupted
            // so a retry can resume.
            while (m_transfer->HasMoreData()) {
                if (m_transfer->ReadChunk(output) == 0) {
                    state = kInterrupted;
                    break;
                }
                const std::int64_t written = m_transfer->GetWrittenSize();
                if (written < 0 || !output)
                    throw std::runtime_error("cannot write " + destination + ": " + std::strerror(writer.Error()));
                SetProgress(m_transfer->GetProgress());
                m_bytesOnDisk = written;
                // The check runs once, as soon as the written size reaches the old end of the
                // file.
                if (!compared && written >= present && !overlapMatches(written)) {
                    state = kFailed;
                    break;
                }
                // Stop has cleared the flag; it is set again here and the download ends paused.
                if (!m_running.exchange(true)) {
                    state = kPaused;
                    break;
                }
            }
            // An answer that stopped short of the old end is still checked over the part it did
            // fetch.
            if (!compared && m_bytesOnDisk > offset && !overlapMatches(m_bytesOnDisk))
                state = kFailed;
            if (state == kRunning) {
                const auto status = m_transfer->GetStatus();
                if (status == HttpTransfer::kInterrupted)
                    state = kInterrupted;
                else if (status != HttpTransfer::kComplete)
                    state = m_bytesOnDisk <= kResumeMargin ? kFailed : kInterrupted;
            }
        } else if (m_transfer->GetStatus() == HttpTransfer::kConnectionFailed) {
            state = kInterrupted;
        } else {
            state = m_bytesOnDisk <= kResumeMargin ? kFailed : kInterrupted;
        }
        const bool flushed = static_cast<bool>(output.flush());
        // What a whole answer did not overwrite belongs to the old file: cut it off.
        const bool replaced = m_transfer->IsAccepted() && m_transfer->GetBodyOffset() != offset;
        // A ranged answer keeps the old tail beyond m_bytesOnDisk, so truncation happens only when
        // the answer replaced the file. For example, a whole answer of 80000 bytes over a
        // 100000-byte file cuts it to 80000.
        const bool cut = !replaced || !flushed || ::ftruncate(file.fd, static_cast<off_t>(m_bytesOnDisk)) == 0;
        const bool closed = ::close(file.fd) == 0;
        file.fd = -1;
        // Write errors are raised only for a download that otherwise succeeded; the other states
        // already report a problem.
        if ((!flushed || !cut || !closed) && state == kRunning)
            throw std::runtime_error("cannot write " + destination);
    }
    return state;
}

// A total size of zero or less is only logged and does not fail the download. Both checks run even
// after the size has failed.
BackgroundDownloader::eDownloadState BackgroundDownloader::Verify(const std::string& destination)
{
    eDownloadState result = kFinished;
    if (m_totalSize <= 0) {
        CLog::GetInstance()->Log(kCategory, kError, "Invalid expected size for ", destination, " (", m_totalSize, ")");
    } else {
        // Updates m_bytesOnDisk to the real size, which callers then see.
        m_bytesOnDisk = GetFileSize(destination);
        if (m_bytesOnDisk != m_totalSize) {
            CLog::GetInstance()->Log(kCategory, kError, "The size of ", destination, " is ", m_bytesOnDisk, " while ",
                m_totalSize, " is expected");
            result = kFailed;
        }
    }

    m_computedChecksum.clear();
    if (!m_data.checksum.empty()) {
        m_computedChecksum = ComputeFileChecksum(destination);
        CLog::GetInstance()->Log(kCategory, kDebug, "Checksum : '", m_computedChecksum, "'. Expected: '", m_data.checksum, "'");
        // An exact text match: the expected checksum has to be lowercase hex, as
        // ComputeFileChecksum produces.
        if (m_computedChecksum != m_data.checksum) {
            CLog::GetInstance()->Log(kCategory, kError, "Bad checksum for ", destination);
            result = kFailed;
        }
    } else {
        // A missing checksum only logs a warning; the size check alone decides the result.
        CLog::GetInstance()->Log(kCategory, kWarning, "No expected checksum for ", destination, ". Can't verify download.");
    }
    return result;
}

} // namespace Velmora::UpdateManager
