#include "basictools/xml_tools/XmlTools.h"

#include "basictools/xml_tools/CException.h"

#include <cstring>
#include <fstream>

namespace Velmora {

namespace {

// The text where the parser stopped: up to a NUL or newline (excluded), a '>' (included),
// 100 characters or the end of the content, whichever comes first.
std::string ExcerptAt(const std::string& content, const char* where)
{
    const char* begin = content.data();
    const char* end = begin + content.size();
    if (!where || where < begin || where >= end)
        return {};
    std::string excerpt;
    for (const char* p = where; p < end && excerpt.size() < 100; ++p) {
        if (*p == '\0' || *p == '\n')
            break;
        excerpt += *p;
        if (*p == '>')
            break;
    }
    return excerpt;
}

// rapidxml parses nested elements recursively, so a deeply nested file (a few hundred
// kilobytes of "<a>") overflows the stack. Property lists nest a handful of levels; anything
// deeper than this is refused before parsing.
constexpr std::size_t kMaxNesting = 256;

// Where the element nesting first exceeds kMaxNesting, or nullptr. Skips markup the way
// rapidxml's default mode does (comments, CDATA, DOCTYPE with its internal subset, other "<!"
// nodes, processing instructions, quoted attribute values), so that it never counts fewer
// open elements than the parser would recurse into before stopping.
const char* FindExcessiveNesting(const std::string& content)
{
    const char* p = content.c_str();
    auto skipPast = [&p](const char* terminator) {
        const char* found = std::strstr(p, terminator);
        p = found ? found + std::strlen(terminator) : p + std::strlen(p);
    };
    std::size_t depth = 0;
    while (*p) {
        if (*p != '<') {
            ++p;
            continue;
        }
        const char* start = p;
        if (std::strncmp(p, "<!--", 4) == 0) {
            p += 4;
            skipPast("-->");
        } else if (std::strncmp(p, "<![CDATA[", 9) == 0) {
            p += 9;
            skipPast("]]>");
        } else if (std::strncmp(p, "<!DOCTYPE", 9) == 0 && p[9] && std::strchr(" \t\r\n", p[9])) {
            p += 10;
            for (int brackets = 0; *p && !(*p == '>' && brackets == 0); ++p) {
                if (*p == '[')
                    ++brackets;
                else if (*p == ']' && brackets > 0)
                    --brackets;
            }
        } else if (p[1] == '!') {
            skipPast(">");
        } else if (p[1] == '?') {
            p += 2;
            skipPast("?>");
        } else if (p[1] == '/') {
            skipPast(">");
            if (depth > 0)
                --depth;
        } else {
            // An element's start tag: its attribute values may hold '>' or "/>".
            for (++p; *p && *p != '>'; ++p) {
                if (*p == '"' || *p == '\'') {
                    const char* close = std::strchr(p + 1, *p);
                    p = close ? close : p + std::strlen(p) - 1;
                } else if (*p == '/' && p[1] == '>') {
                    break;
                }
            }
            if (*p == '>' && ++depth > kMaxNesting)
                return start;
            if (*p)
                p += *p == '/' ? 2 : 1;
        }
    }
    return nullptr;
}

std::string ParseErrorText(const std::string& path, const std::string& message, const std::string& content,
                           const char* where)
{
    return "Failed to parse file: " + path + "\nwith message: \"" + message + "\"\nat location: " +
           ExcerptAt(content, where);
}

} // namespace

bool ReadXmlFile(const std::string& path, rapidxml::xml_document<char>& document, std::string& content)
{
    std::ifstream file(path);
    if (!file.is_open())
        return false;
    for (std::string line; std::getline(file, line);)
        content += line;
    file.close();
    if (content.empty())
        return false;

    if (const char* where = FindExcessiveNesting(content))
        throw CException(ParseErrorText(path, "elements nested too deeply", content, where), __FILE__, __LINE__);
    try {
        // std::string keeps a terminating NUL after its data, which the in-place parser needs.
        document.parse<0>(&content[0]);
    } catch (const rapidxml::parse_error& error) {
        throw CException(ParseErrorText(path, error.what(), content, error.where<char>()), __FILE__, __LINE__);
    }
    return true;
}

} // namespace Velmora
