#pragma once

namespace Velmora::Updater {

// What the application needs of its main window: the window drives the whole update once
// started and says at the end whether the product is to be relaunched. The update window is
// the real one; tests put their own in its place. Message thread only.
class IUpdaterWindow {
public:
    virtual ~IUpdaterWindow() = default;

    // Starts the update and shows the window; may end the process with status 1 when the
    // product cannot be updated.
    virtual void Start() = 0;

    // True once the update is installed and the product is to be started again.
    virtual bool IsRelaunchRequested() const = 0;
};

} // namespace Velmora::Updater
