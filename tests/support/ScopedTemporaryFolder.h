#pragma once

#include <boost/filesystem.hpp>

#include <string>

namespace Velmora::Test {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away. For file-system tests that need real files.
class ScopedTemporaryFolder final {
public:
    ScopedTemporaryFolder();
    ~ScopedTemporaryFolder();
    ScopedTemporaryFolder(const ScopedTemporaryFolder&) = delete;
    ScopedTemporaryFolder& operator=(const ScopedTemporaryFolder&) = delete;

    const boost::filesystem::path& Path() const { return m_path; }
    // Path of an entry inside the folder, as text.
    std::string File(const std::string& name) const { return (m_path / name).string(); }

    // Writes (replaces) a file inside the folder and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;
    // Whole content of a file ("" when it cannot be read).
    static std::string Read(const std::string& path);

private:
    boost::filesystem::path m_path;
};

} // namespace Velmora::Test
