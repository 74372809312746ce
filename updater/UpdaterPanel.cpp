/*
 * A panel with a message line above a row that shows either the progress bar or the two buttons;
 * the owner feeds it text and progress, swaps the row with ShowButtons, and gets the button clicks
 * through the two callbacks given at construction.
 */
#include "updater/UpdaterPanel.h"

#include "basictools/logger/CLog.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace Velmora::Updater {

UpdaterPanel::UpdaterPanel(const std::string& name, std::function<void()> onLaunchInstaller,
                           std::function<void()> onQuit)
    : juce::Component(juce::String::fromUTF8(name.c_str())),
      m_messageLabel("message", juce::String()),
      m_progressBar(m_progress),
      m_launchInstallerButton("Launch Installer"),
      m_quitButton("Quit"),
      m_onLaunchInstaller(std::move(onLaunchInstaller)),
      m_onQuit(std::move(onQuit))
{
    m_messageLabel.setJustificationType(juce::Justification::centred);
    m_launchInstallerButton.addListener(this);
    m_quitButton.addListener(this);

    addAndMakeVisible(m_messageLabel);
    addAndMakeVisible(m_progressBar);
    // The buttons start hidden; ShowButtons puts them in the bar's place.
    addChildComponent(m_launchInstallerButton);
    addChildComponent(m_quitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    // Listeners are removed while the buttons still exist, before the members are destroyed.
    m_launchInstallerButton.removeListener(this);
    m_quitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& text)
{
    m_messageLabel.setText(juce::String::fromUTF8(text.c_str()), juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double value)
{
    // Bitwise, so that NaN, which never equals itself, is not repainted on every call.
    if (std::memcmp(&m_progress, &value, sizeof value) == 0)
        return;
    m_progress = value;
    m_progressBar.Refresh();
}

void UpdaterPanel::StillProgressBar::paint(juce::Graphics& g)
{
    // The percentage while the value lies from 0 to 1, as JUCE's bar writes it; no text otherwise.
    juce::String text;
    // NaN fails both tests, so it gets no text; 0.426 shows 43%.
    if (m_progress >= 0.0 && m_progress <= 1.0)
        text << juce::roundToInt(m_progress * 100.0) << '%';
    getLookAndFeel().drawProgressBar(g, *this, getWidth(), getHeight(), m_progress, text);
}

void UpdaterPanel::ShowButtons(bool show)
{
    m_progressBar.setVisible(!show);
    m_launchInstallerButton.setVisible(show);
    m_quitButton.setVisible(show);
}

void UpdaterPanel::resized()
{
    const int width = getWidth();
    const int height = getHeight();
    const int half = height / 2;
    const int barHeight = std::min(half, 30);
    // Example for 400 by 200: the label fills the top 100, the row is 150, the 30-high bar starts
    // at y 120, and the buttons sit at x 45 and 245, y 126.
    const int row = (3 * height) / 4;

    m_messageLabel.setBounds(0, 0, width, half);
    m_progressBar.setBounds(10, row - barHeight, width - 20, barHeight);
    m_launchInstallerButton.setBounds(width / 4 - 55, row - 24, 110, 24);
    m_quitButton.setBounds((3 * width) / 4 - 55, row - 24, 110, 24);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    // A button callback must not let anything escape into JUCE's message loop.
    try {
        // A click on a button whose callback is empty does nothing.
        if (button == &m_launchInstallerButton && m_onLaunchInstaller)
            m_onLaunchInstaller();
        else if (button == &m_quitButton && m_onQuit)
            m_onQuit();
    } catch (const std::exception& error) {
        // Logged and swallowed, so the panel keeps working after a failed action.
        CLog::GetInstance()->Log("init", kError, "Button action failed: ", error.what());
    } catch (...) {
        CLog::GetInstance()->Log("init", kError, "Button action failed");
    }
}

} // namespace Velmora::Updater
