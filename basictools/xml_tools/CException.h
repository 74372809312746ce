#pragma once

#include <exception>
#include <string>

namespace Velmora {

// The system's own exception: its text is the message followed by the raising place,
// "message(source/path::Line 42)". Raise it as CException(message, __FILE__, __LINE__).
class CException : public std::exception {
public:
    CException(const std::string& message, const char* sourceFile, int line);
    ~CException() override = default;

    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

} // namespace Velmora
