#include "updatemanager/src/BackgroundDownloader.h"

#include <boost/filesystem.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace Velmora::UpdateManager {

namespace {

// Installers are hundreds of megabytes: large reads keep the system-call count low, which is
// most of what separates a digest loop from the bare hashing speed.
constexpr std::size_t kChecksumReadSize = 1 << 20;

struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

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

std::int64_t BackgroundDownloader::GetFileSize(const std::string& path)
{
    boost::system::error_code error;
    const auto size = boost::filesystem::file_size(path, error);
    if (error)
        return 0;
    return static_cast<std::int64_t>(size);
}

} // namespace Velmora::UpdateManager
