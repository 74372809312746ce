#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Velmora::Updater {

// The content of the update window: one line of status text, a progress bar, and the buttons
// "Launch Installer" and "Quit", hidden until ShowButtons(true). It knows nothing of the
// update; the window sets its text and progress and gives it the button actions.
// Message thread only.
class UpdaterPanel final : public juce::Component, public juce::Button::Listener {
public:
    // Either action may be empty; its button then does nothing.
    UpdaterPanel(const std::string& name, std::function<void()> onLaunchInstaller, std::function<void()> onQuit);
    ~UpdaterPanel() override;

    // The status line, UTF-8.
    void SetMessage(const std::string& text);
    // 0 to 1 fills the bar and shows the percentage; a negative value shows an empty bar.
    void SetProgress(double value);
    // True: the buttons in place of the bar; false: the bar (with its current value) again.
    void ShowButtons(bool show);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

private:
    // JUCE's bar polls its value every 30 ms and repaints on every poll while the value is
    // negative or full, which would keep the message thread busy for as long as an install of
    // unknown progress runs. This one shows exactly the value it was last given and repaints only
    // when the panel changes it.
    class StillProgressBar final : public juce::ProgressBar {
    public:
        explicit StillProgressBar(double& progress) : juce::ProgressBar(progress), m_progress(progress) {}
        // The value changed: show it.
        void Refresh() { repaint(); }

    protected:
        void paint(juce::Graphics& g) override;
        // No polling timer.
        void visibilityChanged() override {}

    private:
        const double& m_progress;
    };

    // Read by the bar through a reference, so it is declared (and built) before it.
    double m_progress = 0.0;
    juce::Label m_messageLabel;
    StillProgressBar m_progressBar;
    juce::TextButton m_launchInstallerButton;
    juce::TextButton m_quitButton;
    std::function<void()> m_onLaunchInstaller;
    std::function<void()> m_onQuit;

    JUCE_DECLARE_NON_COPYABLE(UpdaterPanel)
};

} // namespace Velmora::Updater
