#pragma once

#include "basictools/IEventListener.h"
#include "updatemanager/src/Events.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/UpdateManager.h"
#include "updater/IUpdaterWindow.h"
#include "updater/UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <string>

namespace Velmora::Updater {

// The updater's only window, "Auto Update", and the driver of the whole update: it owns the
// update manager, registers the one product, forces its download, and then follows the
// product's status from the manager's events and from a 50 ms timer that runs the state pass.
// It shows one status line and a progress bar, launches the silent install once the installer
// is on disk, retries up to five interruptions of the download in a row that make no progress,
// offers "Launch Installer" and "Quit" after a failed install, and quits when the update is over
// (asking for the relaunch only after a complete install).
//
// Threads: everything runs on the JUCE message thread (constructor, Start, the timer, the
// button actions, and OnEvent, which the manager calls synchronously from the operations the
// window calls). The progress values read from the downloader and the installer are written by
// their own threads and are atomics.
class UpdaterWindow final : public juce::DocumentWindow,
                            public IUpdaterWindow,
                            public IEventListener<UpdateManager::ProductChangedEvent>,
                            private juce::Timer {
public:
    // Empty server: the default resources server.
    UpdaterWindow(const std::string& sku, const std::string& server);
    ~UpdaterWindow() override;

    // Registers the product, starts its download and shows the window. Ends the process with
    // status 1, before anything is shown, when the product cannot be updated (unknown to the
    // server, not supported here, in error, or its download refused).
    void Start() override;
    // Stops following the update: no more timer steps, no more events.
    virtual void Stop();
    bool IsRelaunchRequested() const override { return m_relaunchRequested; }

    // The product's status changed: the window looks its product up again (the event's own
    // fields are not read) and reacts.
    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;

    // Asks the application to quit; the title bar's close button, "Quit" and the window itself
    // come here.
    void closeButtonPressed() override;

    // How many download interruptions in a row without progress are retried; the next one fails
    // the update.
    static constexpr std::int32_t kMaxRetries = 5;
    static constexpr int kTimerIntervalMs = 50;
    static constexpr int kRetryPauseMs = 200;

private:
    void timerCallback() override;
    void LaunchInstaller();
    // The product's record, or null (with the diagnostic line, "Update failed." and a quit
    // request) when the manager no longer lists it.
    UpdateManager::ProductInfo* FindProductOrFail();

    UpdaterPanel m_panel;
    // Declared after the panel so that it is destroyed first.
    UpdateManager::UpdateManager m_updateManager;
    bool m_quitRequested = false;
    UpdateManager::ProductKey m_productKey;
    bool m_relaunchRequested = false;
    bool m_installLaunched = false;
    // Download interruptions counted since the download last made progress.
    std::int32_t m_interruptionCount = 0;
    // The downloader's progress when the last interruption was counted.
    double m_progressAtInterruption = 0.0;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};

} // namespace Velmora::Updater
