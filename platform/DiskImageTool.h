#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Velmora::Platform {

// The system's disk-image tool: attaches an image at a chosen mount point and detaches it.
// On macOS the tool is hdiutil and detaching is a forced umount. On Linux there are no disk
// images; the tool path names a stand-in that "attaches" by creating the mount point folder
// and filling it from the image, and detaches through the same tool.
// Thread safety: the settings are set before use (start-up, test set-up); Attach/Detach block
// until the tool ends and are called from the install thread.
class DiskImageTool {
public:
    static constexpr const char* kDefaultToolPath = "/usr/bin/hdiutil";
    static constexpr const char* kDefaultMountPointBase = "/Volumes/updatemanager";

    virtual ~DiskImageTool() = default;

    static std::shared_ptr<DiskImageTool> Instance();
    static std::shared_ptr<DiskImageTool> SetInstance(std::shared_ptr<DiskImageTool> instance);
    static std::shared_ptr<DiskImageTool> CreateDefault();

    const std::string& GetToolPath() const { return m_toolPath; }
    void SetToolPath(const std::string& path) { m_toolPath = path; }
    // The mount points the installer chooses are this path or this path + "-n".
    const std::string& GetMountPointBase() const { return m_mountPointBase; }
    void SetMountPointBase(const std::string& path) { m_mountPointBase = path; }

    // tool attach <image> -mountpoint <mountPoint>
    std::vector<std::string> AttachCommand(const std::string& image, const std::string& mountPoint) const;

    // Attaches image at mountPoint; returns the tool's status as system() reports it.
    virtual int Attach(const std::string& image, const std::string& mountPoint);
    // Forcibly detaches what is mounted at mountPoint; returns the command's status.
    virtual int Detach(const std::string& mountPoint) = 0;

protected:
    DiskImageTool() = default;

private:
    std::string m_toolPath = kDefaultToolPath;
    std::string m_mountPointBase = kDefaultMountPointBase;
};

} // namespace Velmora::Platform
