#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace Velmora::Test {

// Captures log lines for a test: makes a fresh logger whose output is open, lowers the
// thresholds of the given categories to "debug", and sends standard output into memory. The
// destructor gives standard output back and destroys the logger.
class LogCapture final {
public:
    explicit LogCapture(const std::vector<std::string>& debugCategories = {});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written to standard output since construction (or Clear()).
    std::string Text() const { return m_captured.str(); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    void Clear() { m_captured.str(""); }

private:
    std::ostringstream m_captured;
    std::streambuf* m_previous = nullptr;
};

} // namespace Velmora::Test
