#pragma once

#include <memory>
#include <string>

namespace Velmora::Platform {

// Opens a file in its default application for the user (a package or a disk image the silent
// install could not handle).
// Thread safety: the tool path is set before use; Open blocks (see below) on the calling thread.
class DocumentOpener {
public:
    virtual ~DocumentOpener() = default;

    static std::shared_ptr<DocumentOpener> Instance();
    static std::shared_ptr<DocumentOpener> SetInstance(std::shared_ptr<DocumentOpener> instance);
    static std::shared_ptr<DocumentOpener> CreateDefault();

    // "/usr/bin/open" on macOS, "xdg-open" (looked up in PATH) on Linux.
    const std::string& GetToolPath() const { return m_toolPath; }
    void SetToolPath(const std::string& path) { m_toolPath = path; }

    // Opens path, passed as one argument without a shell. On macOS ("open -W") this waits until
    // the opening application quits. Returns the tool's status as system() reports it.
    virtual int Open(const std::string& path) = 0;

protected:
    explicit DocumentOpener(std::string toolPath) : m_toolPath(std::move(toolPath)) {}

private:
    std::string m_toolPath;
};

} // namespace Velmora::Platform
