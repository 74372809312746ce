#pragma once

#include "updater/IUpdaterWindow.h"
#include "updater/UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace Velmora::Updater {

// The updater's only window, "Auto Update": always on top, a close button only, the panel as
// its content. It will drive the product's update through the update manager; until that
// exists it shows the panel and waits for the user to close it. Message thread only.
class UpdaterWindow final : public juce::DocumentWindow, public IUpdaterWindow {
public:
    // Empty server: the default resources server.
    UpdaterWindow(const std::string& sku, const std::string& server);
    ~UpdaterWindow() override;

    void Start() override;
    bool IsRelaunchRequested() const override { return m_relaunchRequested; }

    // Asks the application to quit; the title bar's close button and "Quit" come here.
    void closeButtonPressed() override;

private:
    void LaunchInstaller();

    UpdaterPanel m_panel;
    std::string m_sku;
    std::string m_server;
    bool m_relaunchRequested = false;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};

} // namespace Velmora::Updater
