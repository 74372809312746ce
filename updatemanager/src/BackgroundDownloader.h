#pragma once

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

// Downloads one product's installer on a task thread of its own and verifies it.
class BackgroundDownloader {
public:
    // MD5 of the file's bytes as 32 lowercase hexadecimal digits. Empty when the file does not
    // exist, when checking it fails, or when reading it fails part-way (a digest of part of the
    // file would pass for a real one). A file that exists but cannot be opened gives the digest
    // of no bytes. Safe to call from any thread.
    static std::string ComputeFileChecksum(const std::string& path);

    // Size of the file in bytes; 0 when it does not exist or its size cannot be read.
    static std::int64_t GetFileSize(const std::string& path);
};

} // namespace Velmora::UpdateManager
