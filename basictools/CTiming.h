#pragma once

#include <chrono>
#include <string>

namespace Velmora {

// Scope timer: measures from construction to destruction and, for levels 1 to 3, logs
// "<name> : <elapsed> <unit>" in the category "timing" at that level. Other levels log nothing.
// Used on one thread; not shared.
class CTiming {
public:
    CTiming(std::string name, int level, bool milliseconds = true);
    virtual ~CTiming();

    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    // Time since construction in milliseconds or microseconds (by the flag); records the end.
    virtual long long Elapsed();
    // "ms" or "micros".
    virtual const char* UnitName() const;

private:
    std::string m_name;
    int m_level;
    bool m_milliseconds;
    std::chrono::system_clock::time_point m_start;
    std::chrono::system_clock::time_point m_end;
};

} // namespace Velmora
