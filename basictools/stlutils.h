#pragma once

#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Velmora {
namespace stlutils {

// Joins the texts of [begin, end) with separator between neighbours; an empty range gives "".
// Throws std::invalid_argument when end cannot be reached from begin (detected for
// random-access iterators, the only ones where that can be checked safely).
template <typename Iterator>
std::string join(Iterator begin, Iterator end, const std::string& separator)
{
    using Category = typename std::iterator_traits<Iterator>::iterator_category;
    if constexpr (std::is_base_of_v<std::random_access_iterator_tag, Category>) {
        if (end < begin)
            throw std::invalid_argument("stlutils::join : end must be reachable from begin");
    }
    std::string joined;
    for (Iterator it = begin; it != end; ++it) {
        if (it != begin)
            joined += separator;
        joined += *it;
    }
    return joined;
}

template <typename Range>
std::string join(const Range& range, const std::string& separator)
{
    return join(std::begin(range), std::end(range), separator);
}

} // namespace stlutils
} // namespace Velmora
