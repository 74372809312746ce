#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::UpdateManager {

class HttpTransfer;

// Downloads one product's installer into its destination file on a task thread of its own,
// resuming a partial file, and verifies it against the size the server announced and the
// expected MD5 checksum.
//
// Threads: StartDownload, Stop and the destructor are called on the owner's thread (the update
// manager's). The task thread writes the state, the progress, the result texts and the sizes.
// GetState and GetProgress read atomics and may be called at any time from any thread;
// GetChecksum and GetExtension are meaningful once GetState() returned kFinished, which the task
// stores after everything else. The running flag is the only stop request: the task checks it
// after every chunk of at most 8192 bytes.
class BackgroundDownloader {
public:
    enum eDownloadState : int {
        kNotStarted = 0,  // no task has started a transfer
        kRunning = 1,     // downloading or verifying
        kInterrupted = 2, // stopped by a failure; the file is kept for resumption
        kPaused = 3,      // stopped on request (Stop)
        kFinished = 4,    // complete and verified
        kFailed = 5,      // verification failed, or a failure with at most kResumeMargin bytes on disk
    };

    struct Data {
        std::string url;
        std::string destination;
        std::string checksum;         // 32 lowercase hexadecimal digits, or "" when unknown
        std::int64_t expectedSize = 0; // from the product description; only feeds the progress
        std::int64_t bytesOnDisk = 0;  // of the destination, as the caller knows them
    };

    // A resumed download fetches the last kResumeMargin bytes of the partial file again; a
    // failure with at most this many bytes on disk counts as failed rather than interrupted.
    static constexpr std::int64_t kResumeMargin = 32768;

    BackgroundDownloader();
    // Stops the task and waits for it (at most one chunk, or the network timeout while a read
    // waits). Never throws.
    virtual ~BackgroundDownloader();
    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    // Stops and waits for any previous task, then starts a new one and returns at once. A URL
    // beginning with "ftp" (any case) starts nothing: the state stays kNotStarted.
    void StartDownload(const Data& data);
    // Asks the task to stop (it ends kPaused after its current chunk); with wait, returns only
    // after the task ended. Returns the previous value of the running flag.
    bool Stop(bool wait);

    eDownloadState GetState() const { return m_state.load(); }
    double GetProgress() const { return m_progress.load(); }
    // Checksum computed during verification ("" when none was expected).
    const std::string& GetChecksum() const { return m_computedChecksum; }
    // The installer's extension with its dot, from the URL or Content-Disposition.
    const std::string& GetExtension() const { return m_extension; }

    // MD5 of the file's bytes as 32 lowercase hexadecimal digits. Empty when the file does not
    // exist, when checking it fails, or when reading it fails part-way (a digest of part of the
    // file would pass for a real one). A file that exists but cannot be opened gives the digest
    // of no bytes. Safe to call from any thread.
    static std::string ComputeFileChecksum(const std::string& path);

    // Size of the file in bytes; 0 when it does not exist or its size cannot be read.
    static std::int64_t GetFileSize(const std::string& path);

private:
    void DownloadTask();
    eDownloadState Transfer(const std::string& url, std::int64_t present, std::int64_t offset);
    eDownloadState Verify(const std::string& destination);
    void SetProgress(double progress);

    std::future<void> m_task;
    std::atomic<bool> m_running{false};
    std::atomic<double> m_progress{0.0};
    std::atomic<eDownloadState> m_state{kNotStarted};
    std::unique_ptr<HttpTransfer> m_transfer;
    std::int64_t m_bytesOnDisk = 0;
    std::int64_t m_totalSize = 0;
    std::string m_computedChecksum;
    std::string m_extension;
    Data m_data; // copy for the running task
    std::vector<char> m_fileBuffer;
};

} // namespace Velmora::UpdateManager
