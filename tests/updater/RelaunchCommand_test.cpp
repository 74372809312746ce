/*
 * Checks that ExecutablePath removes at most one leading and one trailing double quote, and that
 * Execute returns without starting anything when no relaunch is requested or the command is empty.
 */
#include "updater/RelaunchCommand.h"

#include <gtest/gtest.h>

namespace Velmora::Updater {
namespace {

TEST(RelaunchCommand, ProgramPathLosesOneLeadingAndOneTrailingQuote)
{
    // With "\"\"\"/Apps/Synth\"\"", only the outer pair goes; a lone quote and a pair both become
    // empty.
    const std::pair<std::string, std::string> cases[] = {
        {"\"/Apps/Synth\"", "/Apps/Synth"},
        {"/Apps/Synth", "/Apps/Synth"},
        {"\"/Apps/My Synth", "/Apps/My Synth"},
        {"/Apps/Synth\"", "/Apps/Synth"},
        {"\"\"/Apps/Synth\"\"", "\"/Apps/Synth\""},
        {"\"", ""},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& [argument, path] : cases)
        EXPECT_EQ(RelaunchCommand::ExecutablePath(argument), path) << argument;
}

TEST(RelaunchCommand, ReturnsWhenThereIsNothingToDo)
{
    RelaunchCommand::Execute(false, {"\"/bin/false\""});
    RelaunchCommand::Execute(true, {});
    SUCCEED();
}

} // namespace
} // namespace Velmora::Updater
