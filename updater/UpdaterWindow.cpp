/*
 * Drives the whole update from the window. Start registers the product, forces its download and
 * shows the panel. After that, the manager's events (OnEvent) and a timer pass (timerCallback)
 * both read the product's status again and update the panel's text, bar and buttons. Both paths
 * share m_quitRequested, m_installLaunched and the interruption counter. Once m_quitRequested is
 * set, OnEvent ignores further events and the next timer tick asks the application to quit. A
 * failure inside either path is caught by Guarded and logged rather than thrown.
 */
#include "updater/UpdaterWindow.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/Constants.h"
#include "updatemanager/src/QueuedDownload.h"
#include "updatemanager/src/ResourcesServerClient.h"

#include <cstdlib>
#include <exception>
#include <iostream>

namespace Velmora::Updater {

namespace {

using UpdateManager::ProductInfo;
using UpdateManager::ProductStatus;

const char* const kDownloading = "Downloading latest version...";
const char* const kInstalling = "Install in progress...";
const char* const kUpdateFailed = "Update failed.";
const char* const kInstallFailed = "Install failed.";

// A product with no downloader yet reads as 0, so the bar shows empty instead of dereferencing
// null.
double DownloadProgress(const ProductInfo& info)
{
    return info.m_downloader ? info.m_downloader->GetProgress() : 0.0;
}

// Nothing may escape into JUCE's loop, nor into the update manager's pass that delivers an
// event: a failure is logged and the update goes on with the next step.
template <typename Step>
void Guarded(const char* what, Step step)
{
    try {
        step();
    } catch (const std::exception& error) {
        CLog::GetInstance()->Log("init", kError, what, " failed: ", error.what());
    } catch (...) {
        CLog::GetInstance()->Log("init", kError, what, " failed");
    }
}

} // namespace

// The panel's lambdas capture this and only run when a button is clicked, after construction has
// finished.
UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server)
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      m_panel("main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      m_updateManager("", server.empty() ? UpdateManager::DefaultResourcesServer() : server, UpdateManager::PlatformName,
          0),
      m_productKey(sku, UpdateManager::DefaultProductType)
{
    setResizable(false, false);
}

// The timer is stopped and the listener removed before members are destroyed, so no tick or event
// reaches a half-destroyed window; the non-owned panel is detached so the window no longer refers
// to it.
UpdaterWindow::~UpdaterWindow()
{
    stopTimer();
    m_updateManager.RemoveListener(this);
    clearContentComponent();
}

void UpdaterWindow::Start()
{
    // Set first because centreWithSize below takes the window's size from the panel.
    m_panel.setBounds(0, 0, 300, 100);
    // Reset so that a second Start counts interruptions afresh.
    m_interruptionCount = 0;
    m_progressAtInterruption = 0.0;

    m_updateManager.AddProduct(m_productKey, "0.0", "");
    m_updateManager.AddListener(this);

    // Each check below exits with status 1 before the window is made visible, so a failed start
    // leaves nothing on screen.
    const ProductInfo* info = m_updateManager.FindProductInfo(m_productKey);
    if (!info)
        std::exit(1);
    const ProductStatus status = info->m_installer.GetStatus();
    if (status == ProductStatus::Unknown || status == ProductStatus::UnsupportedOS || status == ProductStatus::Error)
        std::exit(1);
    if (!m_updateManager.LaunchDownload(m_productKey, UpdateManager::kLaunchForce))
        std::exit(1);

    m_panel.SetMessage(kDownloading);

    setUsingNativeTitleBar(true);
    centreWithSize(m_panel.getWidth(), m_panel.getHeight());
    setVisible(true);
    // The second argument resizes the window to fit the panel; the window does not delete it,
    // since it is a member.
    setContentNonOwned(&m_panel, true);
    toFront(true);
    setAlwaysOnTop(true);

    // Every kTimerIntervalMs (50 ms) the timer runs the manager's state pass, which is where the
    // events reaching OnEvent come from.
    startTimer(kTimerIntervalMs);
}

void UpdaterWindow::Stop()
{
    stopTimer();
    m_updateManager.RemoveListener(this);
}

void UpdaterWindow::OnEvent(const UpdateManager::ProductChangedEvent&)
{
    // Once the update is over (installed, or failed for good) the window only waits to close:
    // the statuses that follow (the cancelled download record of a complete install reads as
    // "update needed") must not bring back a message of an earlier phase.
    if (m_quitRequested)
        return;
    // The status is read again from the manager rather than from the event.
    Guarded("Update step", [this] {
        ProductInfo* info = FindProductOrFail();
        if (!info)
            return;
        const ProductStatus status = info->m_installer.GetStatus();
        switch (status) {
        case ProductStatus::UpdateNeeded:
        case ProductStatus::DownloadInProgress:
            m_interruptionCount = 0;
            m_panel.SetMessage(kDownloading);
            m_panel.SetProgress(DownloadProgress(*info));
            break;
        case ProductStatus::DownloadPaused:
        case ProductStatus::DownloadInterrupted: {
            // Only interruptions that keep the download where it was add up: a long download
            // over a flaky link may break many times as long as each attempt gets further. The
            // downloader's progress is final once it reports the interruption, and a resumed
            // attempt first fetches the last bytes it already had again, so only getting past
            // where the previous attempt stopped counts as progress.
            const double progress = DownloadProgress(*info);
            // With kMaxRetries 5, six interruptions at progress 0.4 get counts 0 to 5: the first
            // reset happens because 0.4 > 0.0, the next five counts are 1 to 5, and the sixth
            // fails the update. An interruption at 0.45 instead would restart the count at 0.
            if (progress > m_progressAtInterruption)
                m_interruptionCount = 0;
            m_progressAtInterruption = progress;
            const std::int32_t count = m_interruptionCount++;
            if (count >= kMaxRetries) {
                m_panel.SetProgress(0.0);
                m_panel.SetMessage(kUpdateFailed);
                m_quitRequested = true;
            } else {
                // The relaunch is not forced; the sleep blocks the message thread for
                // kRetryPauseMs, so painting and the timer wait for it.
                m_updateManager.LaunchDownload(m_productKey, 0);
                juce::Thread::sleep(kRetryPauseMs);
            }
            break;
        }
        case ProductStatus::DownloadError:
        case ProductStatus::Error:
            m_panel.SetProgress(0.0);
            // Once an install has been launched, a failure leaves the window open with the buttons
            // so the user can retry by hand or quit; before that, the update just ends.
            if (m_installLaunched) {
                m_panel.SetMessage(kInstallFailed);
                m_panel.ShowButtons(true);
            } else {
                m_panel.SetMessage(kUpdateFailed);
                m_quitRequested = true;
            }
            break;
        case ProductStatus::InstallerAvailable:
            // InstallerAvailable may be reported again, and the flag keeps the automatic install
            // to a single launch.
            if (m_installLaunched)
                break;
            m_installLaunched = true;
            m_updateManager.LaunchInstall(m_productKey, 1, "", "");
            m_panel.SetMessage(kInstalling);
            // The bar stays empty until the installer reports a value.
            m_panel.SetProgress(-1.0);
            break;
        case ProductStatus::InstallInProgress: {
            m_panel.SetMessage(kInstalling);
            const double progress = info->m_installer.GetProgress();
            // A negative installer progress is skipped, so the bar keeps its last value.
            if (progress >= 0.0)
                m_panel.SetProgress(progress);
            break;
        }
        case ProductStatus::InstallComplete:
            m_updateManager.CancelDownload(m_productKey);
            // Both flags are set before closeButtonPressed, so the relaunch request is already
            // recorded when quitting is asked for, and later events return early.
            m_relaunchRequested = true;
            m_quitRequested = true;
            closeButtonPressed();
            break;
        default:
            std::cout << "Update status not handled: " << static_cast<int>(status) << std::flush;
            break;
        }
    });
}

void UpdaterWindow::timerCallback()
{
    Guarded("Update pass", [this] {
        // Events raised by these calls reach OnEvent synchronously; the switch below then
        // refreshes progress between events.
        m_updateManager.UpdateStates();
        m_updateManager.ProcessCompletedInstalls();

        if (ProductInfo* info = FindProductOrFail()) {
            switch (info->m_installer.GetStatus()) {
            case ProductStatus::DownloadInProgress:
                m_panel.SetProgress(DownloadProgress(*info));
                break;
            case ProductStatus::DownloadError:
            case ProductStatus::Error:
                if (m_installLaunched) {
                    m_panel.SetMessage(kInstallFailed);
                    m_panel.ShowButtons(true);
                } else {
                    // Unlike OnEvent, only the quit flag is set here, with no "Update failed."
                    // message, because the window closes at the end of this call.
                    m_quitRequested = true;
                }
                break;
            case ProductStatus::InstallInProgress: {
                const double progress = info->m_installer.GetProgress();
                if (progress >= 0.0)
                    m_panel.SetProgress(progress);
                break;
            }
            default:
                break;
            }
        }
    });
    // Checked outside Guarded, so a quit requested by any step before an exception still closes
    // the window.
    if (m_quitRequested)
        closeButtonPressed();
}

void UpdaterWindow::closeButtonPressed()
{
    // Quitting goes through the application; the window is not deleted here.
    juce::JUCEApplication::quit();
}

void UpdaterWindow::LaunchInstaller()
{
    m_updateManager.RescanProduct(m_productKey);
    // Always-on-top is turned off only when the launch succeeds, letting the installer's window
    // come to the front; a failed launch leaves the window on top with its buttons.
    if (m_updateManager.LaunchInstall(m_productKey, 0, "", ""))
        setAlwaysOnTop(false);
}

ProductInfo* UpdaterWindow::FindProductOrFail()
{
    ProductInfo* info = m_updateManager.FindProductInfo(m_productKey);
    if (!info) {
        std::cout << "Error: Product " << m_productKey.m_sku << " not found" << std::flush;
        m_panel.SetMessage(kUpdateFailed);
        m_quitRequested = true;
    }
    return info;
}

} // namespace Velmora::Updater
