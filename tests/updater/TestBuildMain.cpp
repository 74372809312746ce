// The updater as the end-to-end tests run it: the same application and window as the shipped
// program, with two test-only additions that the shipped program never has.
//  1. Platform settings for the Linux stand-ins, from the environment (the shipped program keeps
//     the system's paths):
//       UPDATER_TEST_HDIUTIL       disk-image tool          UPDATER_TEST_MOUNT_BASE   mount point base
//       UPDATER_TEST_RUN_FOLDER    helper socket folder     UPDATER_TEST_TOOLS_FOLDER installed helper
//       UPDATER_TEST_INSTALLER     the helper's system installer (a "--map" of /usr/sbin/installer)
//       UPDATER_TEST_OPENER        the document opener of "Launch Installer"
//  2. An observer of the window, UPDATER_TEST_RECORD=<file>: every change of what the window
//     shows is appended as one line "<status text> | bar|buttons | on top|not on top", starting
//     when the window first shows. UPDATER_TEST_PRESS=<button text> clicks that button once it is
//     shown, and records "pressed <button text>".

#include "platform/DiskImageTool.h"
#include "platform/DocumentOpener.h"
#include "platform/HelperBlesser_linux.h"
#include "platform/MessageChannel_linux.h"
#include "updater/JUCEUpdaterApplication.h"
#include "updater/UpdaterWindow.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace Velmora;
using Velmora::Updater::IUpdaterWindow;
using Velmora::Updater::UpdaterWindow;

std::string Setting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void ApplyPlatformSettings()
{
    auto tool = Platform::DiskImageTool::Instance();
    if (!Setting("UPDATER_TEST_HDIUTIL").empty())
        tool->SetToolPath(Setting("UPDATER_TEST_HDIUTIL"));
    if (!Setting("UPDATER_TEST_MOUNT_BASE").empty())
        tool->SetMountPointBase(Setting("UPDATER_TEST_MOUNT_BASE"));
    if (!Setting("UPDATER_TEST_OPENER").empty())
        Platform::DocumentOpener::Instance()->SetToolPath(Setting("UPDATER_TEST_OPENER"));

    auto blesser = std::make_shared<Platform::LinuxHelperBlesser>();
    if (!Setting("UPDATER_TEST_RUN_FOLDER").empty()) {
        blesser->SetRunFolder(Setting("UPDATER_TEST_RUN_FOLDER"));
        Platform::MessageChannel::SetInstance(
            std::make_shared<Platform::SocketMessageChannel>(Setting("UPDATER_TEST_RUN_FOLDER")));
    }
    if (!Setting("UPDATER_TEST_TOOLS_FOLDER").empty())
        blesser->SetToolsFolder(Setting("UPDATER_TEST_TOOLS_FOLDER"));
    if (!Setting("UPDATER_TEST_INSTALLER").empty())
        blesser->SetExtraArguments({"--map", "/usr/sbin/installer=" + Setting("UPDATER_TEST_INSTALLER")});
    Platform::HelperBlesser::SetInstance(blesser);
}

// Watches the window's content every few milliseconds, and once more when the window goes.
class WindowObserver final : private juce::Timer {
public:
    WindowObserver(UpdaterWindow& window, std::string recordFile, std::string press)
        : m_window(window), m_recordFile(std::move(recordFile)), m_press(std::move(press))
    {
        startTimer(5);
    }
    ~WindowObserver() override
    {
        stopTimer();
        Observe();
    }

private:
    void timerCallback() override { Observe(); }

    void Observe()
    {
        if (!m_window.isVisible() && m_last.empty())
            return;
        juce::Component* panel = m_window.getContentComponent();
        if (!panel)
            return;
        std::string message;
        bool barShown = false;
        juce::Button* toPress = nullptr;
        bool buttonsShown = false;
        for (juce::Component* child : panel->getChildren()) {
            if (auto* label = dynamic_cast<juce::Label*>(child))
                message = label->getText().toStdString();
            else if (dynamic_cast<juce::ProgressBar*>(child))
                barShown = child->isVisible();
            else if (auto* button = dynamic_cast<juce::Button*>(child)) {
                buttonsShown = buttonsShown || button->isVisible();
                if (button->isVisible() && button->getButtonText().toStdString() == m_press)
                    toPress = button;
            }
        }
        std::string state = message + " |";
        if (barShown)
            state += " bar";
        if (buttonsShown)
            state += " buttons";
        state += m_window.isAlwaysOnTop() ? " | on top" : " | not on top";
        if (state != m_last)
            Record(state);
        m_last = state;
        if (toPress && !m_pressed) {
            m_pressed = true;
            Record("pressed " + m_press);
            toPress->triggerClick();
        }
    }

    void Record(const std::string& line)
    {
        std::ofstream(m_recordFile, std::ios::app) << line << "\n";
    }

    UpdaterWindow& m_window;
    std::string m_recordFile;
    std::string m_press;
    std::string m_last;
    bool m_pressed = false;
};

// The real window, watched when the test asks for it.
class ObservedWindow final : public IUpdaterWindow {
public:
    ObservedWindow(const std::string& sku, const std::string& server)
        : m_window(std::make_unique<UpdaterWindow>(sku, server))
    {
        if (!Setting("UPDATER_TEST_RECORD").empty())
            m_observer = std::make_unique<WindowObserver>(*m_window, Setting("UPDATER_TEST_RECORD"),
                Setting("UPDATER_TEST_PRESS"));
    }
    ~ObservedWindow() override
    {
        m_observer.reset();
        m_window.reset();
    }

    void Start() override { m_window->Start(); }
    bool IsRelaunchRequested() const override { return m_window->IsRelaunchRequested(); }

private:
    std::unique_ptr<UpdaterWindow> m_window;
    std::unique_ptr<WindowObserver> m_observer;
};

} // namespace

int main(int argc, char* argv[])
{
    ApplyPlatformSettings();
    return Velmora::Updater::JUCEUpdaterApplication::Main(argc, const_cast<const char**>(argv),
        [](const std::string& sku, const std::string& server) -> std::unique_ptr<IUpdaterWindow> {
            return std::make_unique<ObservedWindow>(sku, server);
        });
}
