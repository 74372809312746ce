#include "tests/support/ScopedTemporaryFolder.h"

#include <fstream>
#include <iterator>

namespace Velmora::Test {

ScopedTemporaryFolder::ScopedTemporaryFolder()
    : m_path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("velmora-test-%%%%-%%%%-%%%%"))
{
    boost::filesystem::create_directories(m_path);
}

ScopedTemporaryFolder::~ScopedTemporaryFolder()
{
    // A process that still cleans up inside the folder (a helper on its way out) can make one
    // pass fail half-way, when an entry vanishes under it; the next pass removes the rest.
    for (int attempt = 0; attempt < 3; ++attempt) {
        boost::system::error_code error;
        boost::filesystem::remove_all(m_path, error);
        if (!error)
            break;
    }
}

std::string ScopedTemporaryFolder::Write(const std::string& name, const std::string& content) const
{
    const std::string path = File(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

std::string ScopedTemporaryFolder::Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace Velmora::Test
