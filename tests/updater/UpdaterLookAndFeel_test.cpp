/*
 * Draws UpdaterLookAndFeel's progress bar into a 280 by 30 image, the way the bar component asks
 * for it. It checks the bar's colours, the width of the light-blue fill for each progress value,
 * and that percentage text appears only when some is given.
 */
#include "updater/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace Velmora::Updater {
namespace {

// The foreground colour the look and feel is expected to give progress bars.
const juce::Colour kLightBlue(0xffadd8e6);

class UpdaterLookAndFeelTest : public ::testing::Test {
protected:
    UpdaterLookAndFeelTest() { m_bar.setLookAndFeel(&m_lookAndFeel); }
    // Detaches the bar before the members are destroyed.
    ~UpdaterLookAndFeelTest() override { m_bar.setLookAndFeel(nullptr); }

    // Draws a bar of 280 by 30 pixels the way the bar component asks for it.
    juce::Image Draw(double progress, const juce::String& text)
    {
        // The final true clears the image to transparent before drawing.
        juce::Image image(juce::Image::ARGB, 280, 30, true);
        juce::Graphics g(image);
        m_lookAndFeel.drawProgressBar(g, m_bar, image.getWidth(), image.getHeight(), progress, text);
        return image;
    }

    // Width of the foreground fill along a row that the text never reaches.
    static int FilledWidth(const juce::Image& image)
    {
        int filled = 0;
        // Counts pixels on row 0 from the left until the first one that is not light blue.
        while (filled < image.getWidth() && image.getPixelAt(filled, 0) == kLightBlue)
            ++filled;
        return filled;
    }

    juce::Colour Background() const { return m_lookAndFeel.findColour(juce::ProgressBar::backgroundColourId); }

    // Declared first, so JUCE's GUI is set up before the look and feel and the bar are built, and
    // shut down after they are gone.
    juce::ScopedJuceInitialiser_GUI m_juce;
    UpdaterLookAndFeel m_lookAndFeel;
    double m_value = 0.0;
    // The bar watches m_value, which is why m_value is declared before it.
    juce::ProgressBar m_bar{m_value};
};

TEST_F(UpdaterLookAndFeelTest, ColoursAreLightBlueOnTheBaseBackground)
{
    EXPECT_EQ(m_lookAndFeel.findColour(juce::ProgressBar::foregroundColourId), kLightBlue);
    EXPECT_EQ(Background(), juce::LookAndFeel_V3().findColour(juce::ProgressBar::backgroundColourId));
}

TEST_F(UpdaterLookAndFeelTest, FillWidthIsTheTruncatedFractionOfTheWidth)
{
    // The fill is progress times 280, truncated: 0.999 gives 279.72, so 279; 0.0036 gives 1.008,
    // so 1. Values below 0, -0.0 and NaN give no fill, and values above 1 fill the whole bar.
    const std::pair<double, int> cases[] = {
        {0.5, 140},  {0.999, 279}, {0.0, 0},   {1.0, 280}, {0.0036, 1},
        {-1.0, 0},   {1.7, 280},   {-0.0, 0},  {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& [progress, width] : cases) {
        const juce::Image image = Draw(progress, {});
        EXPECT_EQ(FilledWidth(image), width) << progress;
        // Everything past the fill is the background, over the whole height.
        for (int y : {0, 15, 29}) {
            // Checks the last filled column and the first background column at the top, middle and
            // bottom rows.
            if (width > 0)
                EXPECT_EQ(image.getPixelAt(width - 1, y), kLightBlue) << progress << " y " << y;
            if (width < 280)
                EXPECT_EQ(image.getPixelAt(width, y), Background()) << progress << " y " << y;
        }
    }
}

TEST_F(UpdaterLookAndFeelTest, TextIsDrawnOnlyWhenThereIsSome)
{
    const auto colours = [](const juce::Image& image) {
        std::set<juce::uint32> found;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                found.insert(image.getPixelAt(x, y).getARGB());
        return found;
    };
    // Without text, exactly two colours appear, so the fill has no blended edge.
    EXPECT_EQ(colours(Draw(0.42, {})), (std::set<juce::uint32>{kLightBlue.getARGB(), Background().getARGB()}));

    // The percentage shows in a colour that contrasts with both, centred: it reaches both halves.
    const juce::Image withText = Draw(0.42, "42%");
    // The text colour contrasts with both the background and the fill.
    const juce::Colour textColour = juce::Colour::contrasting(Background(), kLightBlue);
    int left = 0;
    int right = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 280; ++x)
            if (withText.getPixelAt(x, y) == textColour)
                ++(x < 140 ? left : right);
    EXPECT_GT(left, 0);
    EXPECT_GT(right, 0);
}

} // namespace
} // namespace Velmora::Updater
