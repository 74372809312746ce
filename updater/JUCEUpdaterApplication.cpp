#include "updater/JUCEUpdaterApplication.h"

#include "basictools/logger/CLog.h"
#include "updater/CommandLine.h"
#include "updater/RelaunchCommand.h"
#include "updater/UpdaterWindow.h"

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace Velmora::Updater {

JUCEUpdaterApplication::WindowFactory JUCEUpdaterApplication::s_windowFactory;
std::vector<std::string> JUCEUpdaterApplication::s_relaunchArguments;
bool JUCEUpdaterApplication::s_relaunchRequested = false;

JUCEUpdaterApplication::JUCEUpdaterApplication(WindowFactory windowFactory)
    : m_windowFactory(std::move(windowFactory))
{
}

JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    m_lookAndFeel.reset();
    m_mainWindow.reset();
}

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return "Updater";
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return "1.7.2.905";
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    std::vector<std::string> arguments;
    for (const juce::String& argument : getCommandLineParameterArray())
        arguments.push_back(argument.toStdString());
    const CommandLine commandLine = CommandLine::Parse(arguments);
    for (const std::string& relaunchArgument : commandLine.GetRelaunchArguments())
        s_relaunchArguments.push_back(relaunchArgument);
    if (!commandLine.IsValid()) {
        CommandLine::WriteUsage(std::cout);
        std::exit(1);
    }

    m_lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(m_lookAndFeel.get());

    // Nothing may escape into JUCE's loop; a window that cannot start ends the process as
    // a product that cannot be updated does.
    try {
        m_mainWindow = m_windowFactory(commandLine.GetSku(), commandLine.GetServer());
        m_mainWindow->Start();
    } catch (const std::exception& error) {
        CLog::GetInstance()->Log("init", kError, "Cannot start the update of ", commandLine.GetSku(), ": ",
                                 error.what());
        std::exit(1);
    }
}

void JUCEUpdaterApplication::shutdown()
{
    if (m_mainWindow) {
        s_relaunchRequested = m_mainWindow->IsRelaunchRequested();
        m_mainWindow.reset();
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String&)
{
}

int JUCEUpdaterApplication::Main(int argc, const char* argv[], WindowFactory windowFactory)
{
    s_windowFactory = std::move(windowFactory);
    // A TLS write to a server that has gone away raises SIGPIPE, which would end the updater in
    // the middle of a download; the failed write is reported as an error instead. The product
    // must not inherit this through execv, so the old disposition is put back before it.
    struct sigaction ignorePipe {};
    struct sigaction previousPipe {};
    ignorePipe.sa_handler = SIG_IGN;
    sigemptyset(&ignorePipe.sa_mask);
    sigaction(SIGPIPE, &ignorePipe, &previousPipe);

    juce::JUCEApplicationBase::createInstance = &JUCEUpdaterApplication::CreateInstance;
    juce::JUCEApplicationBase::main(argc, argv);

    sigaction(SIGPIPE, &previousPipe, nullptr);
    RelaunchCommand::Execute(s_relaunchRequested, s_relaunchArguments);

    CLog::GetInstance();
    CLog::Destroy();
    return 0;
}

std::unique_ptr<IUpdaterWindow> JUCEUpdaterApplication::CreateUpdaterWindow(const std::string& sku,
                                                                            const std::string& server)
{
    return std::make_unique<UpdaterWindow>(sku, server);
}

juce::JUCEApplicationBase* JUCEUpdaterApplication::CreateInstance()
{
    return new JUCEUpdaterApplication(s_windowFactory);
}

} // namespace Velmora::Updater
