/*
 * Implements the scope timer. The constructor records the start time, and the destructor measures
 * once through Elapsed and passes the number and its unit to the logger.
 */
#include "basictools/CTiming.h"

#include "basictools/logger/CLog.h"

namespace Velmora {

CTiming::CTiming(std::string name, int level, bool milliseconds)
    : m_name(std::move(name)), m_level(level), m_milliseconds(milliseconds),
      m_start(std::chrono::system_clock::now()), m_end(m_start)
{
}

CTiming::~CTiming()
{
    const long long elapsed = Elapsed();
    if (m_level >= 1 && m_level <= 3)
        CLog::GetInstance()->Log("timing", m_level, m_name, " : ", elapsed, " ", UnitName());
}

long long CTiming::Elapsed()
{
    using namespace std::chrono;
    m_end = system_clock::now();
    const auto span = m_end - m_start;
    // duration_cast truncates, so 1999 microseconds are reported as 1 ms.
    return m_milliseconds ? duration_cast<milliseconds>(span).count() : duration_cast<microseconds>(span).count();
}

const char* CTiming::UnitName() const
{
    return m_milliseconds ? "ms" : "micros";
}

} // namespace Velmora
