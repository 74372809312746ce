/*
 * Turns a dotted version text into one number, with the first component in the highest 16 bits, so
 * that larger versions give larger numbers.
 */
#include "updatemanager/src/VersionToNumber.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <vector>

namespace Velmora {
namespace UpdateManager {

std::uint64_t VersionToNumber(const std::string& version)
{
    std::vector<std::string> components;
    boost::algorithm::split(components, version, [](char c) { return c == '.'; });
    if (components.size() < 2)
        return 0;

    std::uint64_t number = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint16_t value = 0;
        if (i < components.size() && !boost::conversion::try_lexical_convert(components[i], value))
            return 0;
        // All four shifts always run, so a missing component becomes zero bits: "1.2.3" gives
        // 0x0001000200030000.
        number = (number << 16) | value;
    }
    return number;
}

} // namespace UpdateManager
} // namespace Velmora
