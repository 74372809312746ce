/*
 * Draws the updater's progress bar as a flat fill, clamped to 0 to 1, with optional centred text.
 */
#include "updater/UpdaterLookAndFeel.h"

namespace Velmora::Updater {

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    // Bars without their own foreground colour fall back to this one.
    setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& progressBar, int width, int height,
                                         double progress, const juce::String& textToShow)
{
    const juce::Colour background = progressBar.findColour(juce::ProgressBar::backgroundColourId, false);
    const juce::Colour foreground = progressBar.findColour(juce::ProgressBar::foregroundColourId, false);

    g.fillAll(background);

    // Written so that NaN, which compares false with everything, gives an empty bar too.
    if (progress > 1.0)
        progress = 1.0;
    else if (!(progress > 0.0))
        progress = 0.0;
    g.setColour(foreground);
    // Truncated to whole pixels: width 200 at progress 0.25 fills 50.
    g.fillRect(0, 0, static_cast<int>(width * progress), height);

    if (textToShow.isNotEmpty()) {
        g.setColour(juce::Colour::contrasting(background, foreground));
        // A 30-pixel bar gets an 18-pixel font, in a colour contrasting with both fills.
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

} // namespace Velmora::Updater
