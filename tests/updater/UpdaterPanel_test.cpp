/*
 * Builds an UpdaterPanel whose launch and quit actions count their calls, then checks its four
 * children and their layout at several sizes. It also checks how ShowButtons swaps the bar for the
 * buttons, the message label, the click actions, and pixel snapshots of the drawn panel. With no
 * running message loop, clicks and bar updates are delivered by stepping JUCE's queue directly.
 */
#include "updater/UpdaterPanel.h"
#include "updater/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

namespace juce {
// JUCE's own step of its message loop; lets a test deliver the messages a click posts.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace Velmora::Updater {
namespace {

// The foreground colour UpdaterLookAndFeel gives progress bars.
const juce::Colour kLightBlue(0xffadd8e6);

class UpdaterPanelTest : public ::testing::Test {
protected:
    // Makes the panel's children use UpdaterLookAndFeel; the destructor resets it before
    // m_lookAndFeel is destroyed.
    UpdaterPanelTest() { juce::LookAndFeel::setDefaultLookAndFeel(&m_lookAndFeel); }
    ~UpdaterPanelTest() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // The children in the order the panel adds them.
    juce::Label& Label() { return dynamic_cast<juce::Label&>(*m_panel.getChildComponent(0)); }
    // Each accessor depends on the order label, bar, launch, quit; a cast to a reference throws
    // std::bad_cast if a child is of another type.
    juce::ProgressBar& Bar() { return dynamic_cast<juce::ProgressBar&>(*m_panel.getChildComponent(1)); }
    juce::TextButton& LaunchButton() { return dynamic_cast<juce::TextButton&>(*m_panel.getChildComponent(2)); }
    juce::TextButton& QuitButton() { return dynamic_cast<juce::TextButton&>(*m_panel.getChildComponent(3)); }

    static void DeliverMessages()
    {
        // Passing true makes the step return false once the queue is empty, which ends the loop.
        while (juce::dispatchNextMessageOnSystemQueue(true)) {
        }
    }

    // Runs the message loop long enough for the bar's 30 ms timer to pick up the panel's value.
    static void RefreshBar()
    {
        // 150 ms covers several of the bar's 30 ms ticks.
        const juce::uint32 end = juce::Time::getMillisecondCounter() + 150;
        while (juce::Time::getMillisecondCounter() < end) {
            DeliverMessages();
            juce::Thread::sleep(5);
        }
    }

    juce::ScopedJuceInitialiser_GUI m_juce;
    UpdaterLookAndFeel m_lookAndFeel;
    int m_launches = 0;
    int m_quits = 0;
    // Declared after the counters and m_juce, so the actions can count from the start and JUCE is
    // ready when the panel is built.
    UpdaterPanel m_panel{"main", [this] { ++m_launches; }, [this] { ++m_quits; }};
};

TEST_F(UpdaterPanelTest, BuildsLabelBarAndHiddenButtons)
{
    EXPECT_EQ(m_panel.getName(), "main");
    ASSERT_EQ(m_panel.getNumChildComponents(), 4);
    EXPECT_EQ(Label().getName(), "message");
    EXPECT_EQ(Label().getText(), "");
    EXPECT_EQ(Label().getJustificationType(), juce::Justification(juce::Justification::centred));
    EXPECT_EQ(LaunchButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(QuitButton().getButtonText(), "Quit");
    EXPECT_TRUE(Label().isVisible());
    EXPECT_TRUE(Bar().isVisible());
    EXPECT_FALSE(LaunchButton().isVisible());
    EXPECT_FALSE(QuitButton().isVisible());
}

TEST_F(UpdaterPanelTest, LayoutFollowsTheSizeWithIntegerArithmetic)
{
    struct Case {
        int width, height;
        juce::Rectangle<int> label, bar, launch, quit;
    };
    // The label fills the width and the top half, truncated: 99 gives 49 and 61 gives 30. The bar
    // is inset by 10 on each side. The buttons are 110 wide and centred on the quarter points: 402
    // / 4 = 100, minus 55, is 45, and 402 * 3 / 4 = 301, minus 55, is 246.
    const Case cases[] = {
        {300, 100, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        {300, 40, {0, 0, 300, 20}, {10, 10, 280, 20}, {20, 6, 110, 24}, {170, 6, 110, 24}},
        {301, 99, {0, 0, 301, 49}, {10, 44, 281, 30}, {20, 50, 110, 24}, {170, 50, 110, 24}},
        {402, 61, {0, 0, 402, 30}, {10, 15, 382, 30}, {45, 21, 110, 24}, {246, 21, 110, 24}},
    };
    for (const Case& c : cases) {
        m_panel.setSize(c.width, c.height);
        EXPECT_EQ(Label().getBounds(), c.label) << c.width << "x" << c.height;
        EXPECT_EQ(Bar().getBounds(), c.bar) << c.width << "x" << c.height;
        EXPECT_EQ(LaunchButton().getBounds(), c.launch) << c.width << "x" << c.height;
        EXPECT_EQ(QuitButton().getBounds(), c.quit) << c.width << "x" << c.height;
    }
}

TEST_F(UpdaterPanelTest, ShowButtonsSwapsBarAndButtons)
{
    m_panel.ShowButtons(true);
    // A second call changes nothing.
    m_panel.ShowButtons(true);
    EXPECT_FALSE(Bar().isVisible());
    EXPECT_TRUE(LaunchButton().isVisible());
    EXPECT_TRUE(QuitButton().isVisible());

    m_panel.ShowButtons(false);
    EXPECT_TRUE(Bar().isVisible());
    EXPECT_FALSE(LaunchButton().isVisible());
    EXPECT_FALSE(QuitButton().isVisible());
}

TEST_F(UpdaterPanelTest, MessageIsTheLabelText)
{
    for (const char* text : {"Downloading latest version...", "Install in progress...", "Update failed.",
                             "Install failed.", "Pr\xc3\xbc" "fung"}) {
        m_panel.SetMessage(text);
        EXPECT_EQ(Label().getText().toStdString(), text);
    }
}

TEST_F(UpdaterPanelTest, ClicksCallTheirActions)
{
    m_panel.ShowButtons(true);
    // A click posts a message, so the action runs only after the messages are delivered.
    LaunchButton().triggerClick();
    DeliverMessages();
    EXPECT_EQ(m_launches, 1);
    EXPECT_EQ(m_quits, 0);
    QuitButton().triggerClick();
    DeliverMessages();
    EXPECT_EQ(m_launches, 1);
    EXPECT_EQ(m_quits, 1);
}

TEST_F(UpdaterPanelTest, EmptyActionsAndFailingActionsAreHarmless)
{
    // A null launch action and a throwing quit action. Calling buttonClicked directly must neither
    // fail nor let the exception out, and a button the panel does not own is ignored.
    UpdaterPanel panel("main", nullptr, [] { throw std::runtime_error("refused"); });
    panel.ShowButtons(true);
    auto& launch = dynamic_cast<juce::TextButton&>(*panel.getChildComponent(2));
    auto& quit = dynamic_cast<juce::TextButton&>(*panel.getChildComponent(3));
    EXPECT_NO_THROW(panel.buttonClicked(&launch));
    EXPECT_NO_THROW(panel.buttonClicked(&quit));
    juce::TextButton other("other");
    EXPECT_NO_THROW(m_panel.buttonClicked(&other));
    EXPECT_EQ(m_launches + m_quits, 0);
}

TEST_F(UpdaterPanelTest, RendersTheBarInItsBandAndTheButtonsInItsPlace)
{
    m_panel.setSize(300, 100);
    // The bar takes the panel's value only on its timer, so the loop has to run before the
    // snapshot.
    m_panel.SetProgress(0.5);
    RefreshBar();
    const juce::Colour background = m_lookAndFeel.findColour(juce::ProgressBar::backgroundColourId);

    juce::Image shot = m_panel.createComponentSnapshot(m_panel.getLocalBounds());
    // Row 46 is inside the bar (45 to 74) and above its centred percentage text.
    EXPECT_EQ(shot.getPixelAt(10, 46), kLightBlue);
    // Half of the 280-pixel bar starting at x 10 fills columns 10 to 149. Column 150 is
    // background, and pixels outside the bar's band stay transparent.
    EXPECT_EQ(shot.getPixelAt(149, 46), kLightBlue);
    EXPECT_EQ(shot.getPixelAt(150, 46), background);
    EXPECT_EQ(shot.getPixelAt(289, 46), background);
    EXPECT_EQ(shot.getPixelAt(9, 46).getAlpha(), 0);
    EXPECT_EQ(shot.getPixelAt(290, 46).getAlpha(), 0);
    EXPECT_EQ(shot.getPixelAt(150, 44).getAlpha(), 0);
    EXPECT_EQ(shot.getPixelAt(150, 75).getAlpha(), 0);

    // A negative value leaves no fill.
    m_panel.SetProgress(-1.0);
    RefreshBar();
    shot = m_panel.createComponentSnapshot(m_panel.getLocalBounds());
    EXPECT_EQ(shot.getPixelAt(10, 46), background);

    m_panel.ShowButtons(true);
    shot = m_panel.createComponentSnapshot(m_panel.getLocalBounds());
    // Row 62 lies within the buttons' band (51 to 74); x 75 is inside Launch Installer (20 to
    // 129), x 225 is inside Quit (170 to 279), and x 150 is in the gap between them.
    EXPECT_EQ(shot.getPixelAt(12, 46).getAlpha(), 0) << "the bar is hidden";
    EXPECT_GT(shot.getPixelAt(75, 62).getAlpha(), 0) << "Launch Installer";
    EXPECT_GT(shot.getPixelAt(225, 62).getAlpha(), 0) << "Quit";
    EXPECT_EQ(shot.getPixelAt(150, 62).getAlpha(), 0) << "between the buttons";

    m_panel.ShowButtons(false);
    m_panel.SetProgress(1.0);
    RefreshBar();
    shot = m_panel.createComponentSnapshot(m_panel.getLocalBounds());
    // A full bar fills up to its last column, 289.
    EXPECT_EQ(shot.getPixelAt(289, 46), kLightBlue) << "the bar comes back with its current value";
}

} // namespace
} // namespace Velmora::Updater
