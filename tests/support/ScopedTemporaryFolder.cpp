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
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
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
