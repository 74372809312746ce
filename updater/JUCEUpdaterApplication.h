#pragma once

#include "updater/IUpdaterWindow.h"
#include "updater/UpdaterLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Updater {

// The JUCE application object: reads the command line, installs the look and feel, runs the
// main window until it quits, and remembers whether the product is to be relaunched.
// Message thread only; Main() runs on the process's main thread, which JUCE makes the message
// thread.
class JUCEUpdaterApplication final : public juce::JUCEApplication {
public:
    // Builds the main window for a SKU and a server host (empty: the default server).
    using WindowFactory =
        std::function<std::unique_ptr<IUpdaterWindow>(const std::string& sku, const std::string& server)>;

    explicit JUCEUpdaterApplication(WindowFactory windowFactory);
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    // Ends the process with status 1 after the usage text when the command line has no SKU.
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

    // The whole life of the process: runs the application with windows from the factory, then
    // replaces the process with the product's relaunch command when the update asked for it
    // (status 1 if that fails), otherwise shuts the logger down and returns 0.
    static int Main(int argc, const char* argv[], WindowFactory windowFactory);

    // The update window, the application's own main window.
    static std::unique_ptr<IUpdaterWindow> CreateUpdaterWindow(const std::string& sku, const std::string& server);

private:
    static juce::JUCEApplicationBase* CreateInstance();

    // Set by Main() for CreateInstance(), which JUCE calls without arguments.
    static WindowFactory s_windowFactory;
    // Filled by initialise() and shutdown(), read by Main() after the message loop.
    static std::vector<std::string> s_relaunchArguments;
    static bool s_relaunchRequested;

    WindowFactory m_windowFactory;
    // Declared in this order so that the look and feel is deleted first, as the window
    // (normally already gone after shutdown()) only holds weak references to it.
    std::unique_ptr<IUpdaterWindow> m_mainWindow;
    std::unique_ptr<UpdaterLookAndFeel> m_lookAndFeel;
};

} // namespace Velmora::Updater
