/*
 * Builds the whole text at construction; a null source file leaves the name empty.
 */
#include "basictools/xml_tools/CException.h"

namespace Velmora {

CException::CException(const std::string& message, const char* sourceFile, int line)
    : m_text(message + "(" + (sourceFile ? sourceFile : "") + "::Line " + std::to_string(line) + ")")
{
}

} // namespace Velmora
