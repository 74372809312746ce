/*
 * Parses the updater's arguments in one pass using pending flags, and builds the usage text and
 * the quoted relaunch arguments.
 */
#include "updater/CommandLine.h"

namespace Velmora::Updater {

CommandLine CommandLine::Parse(const std::vector<std::string>& arguments)
{
    CommandLine result;
    bool afterSeparator = false;
    bool expectServer = false;
    for (const std::string& argument : arguments) {
        // Checked first, so everything after "--", even "--server", goes to the relaunch command.
        if (afterSeparator) {
            result.m_relaunchArguments.push_back(QuoteRelaunchArgument(argument));
        } else if (result.m_skuPending) {
            result.m_sku = argument;
            result.m_skuPending = false;
        } else if (expectServer) {
            result.m_server = argument;
            expectServer = false;
        } else if (argument == "--product-sku") {
            result.m_skuPending = true;
        } else if (argument == "--server") {
            expectServer = true;
        } else if (argument == "--") {
            afterSeparator = true;
        }
    }
    return result;
}

void CommandLine::WriteUsage(std::ostream& out)
{
    out << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]" << std::endl;
    out << "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2"
        << std::endl;
}

std::string CommandLine::QuoteRelaunchArgument(const std::string& argument)
{
    std::string quoted;
    // An empty text becomes a pair of quotes; a text that already opens with a quote only gets the
    // closing one.
    if (argument.empty() || argument.front() != '"')
        quoted += '"';
    quoted += argument;
    if (argument.empty() || argument.back() != '"')
        quoted += '"';
    return quoted;
}

} // namespace Velmora::Updater
