#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater {

// The updater's look: JUCE's V3 look, with the progress bar drawn as a flat light-blue fill and
// its text on top; no animation, so a negative progress (unknown) shows an empty bar.
// Message thread only, like every JUCE look and feel.
class UpdaterLookAndFeel final : public juce::LookAndFeel_V3 {
public:
    UpdaterLookAndFeel();

    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& progressBar, int width, int height,
                         double progress, const juce::String& textToShow) override;
};

} // namespace Velmora::Updater
