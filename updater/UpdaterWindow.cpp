#include "updater/UpdaterWindow.h"

namespace Velmora::Updater {

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server)
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      m_panel("main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      m_sku(sku),
      m_server(server)
{
    setResizable(false, false);
}

UpdaterWindow::~UpdaterWindow()
{
    clearContentComponent();
}

void UpdaterWindow::Start()
{
    m_panel.setBounds(0, 0, 300, 100);
    m_panel.SetMessage("Downloading latest version...");

    setUsingNativeTitleBar(true);
    centreWithSize(m_panel.getWidth(), m_panel.getHeight());
    setVisible(true);
    setContentNonOwned(&m_panel, true);
    toFront(true);
    setAlwaysOnTop(true);
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplication::quit();
}

void UpdaterWindow::LaunchInstaller()
{
}

} // namespace Velmora::Updater
