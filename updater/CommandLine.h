#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Velmora::Updater {

// The updater's command line:
//   updater --product-sku SKU [--server HOST] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]
// Everything after "--" is the product's relaunch command, kept in order and wrapped in
// double quotes; other unknown arguments are ignored. Message thread only (it runs in
// the application's initialise), but it has no JUCE state and may be used anywhere.
class CommandLine final {
public:
    // Parses the arguments that follow the program path, all UTF-8.
    static CommandLine Parse(const std::vector<std::string>& arguments);

    // Writes the two usage lines, each flushed.
    static void WriteUsage(std::ostream& out);

    // Wraps a relaunch argument in double quotes, keeping a quote it already has at either end.
    static std::string QuoteRelaunchArgument(const std::string& argument);

    // False when there is no SKU: none given, an empty one, or "--product-sku" with no value.
    bool IsValid() const { return !m_skuPending && !m_sku.empty(); }

    const std::string& GetSku() const { return m_sku; }
    // Empty when not given, or given without a value: the default server is then used.
    const std::string& GetServer() const { return m_server; }
    // In their quoted form; the first one is the program path.
    const std::vector<std::string>& GetRelaunchArguments() const { return m_relaunchArguments; }

private:
    std::string m_sku;
    std::string m_server;
    std::vector<std::string> m_relaunchArguments;
    bool m_skuPending = false;
};

} // namespace Velmora::Updater
