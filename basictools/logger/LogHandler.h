#pragma once

#include <mutex>

namespace Velmora {

// Reference-counted configuration of the logger. The first Init() looks for "log.conf" in the
// path registry's folders and loads it; the Release() that brings the count back to zero
// destroys the logger. Init and Release may be called from any thread (one mutex serializes
// them), but the first Init must run before other threads log.
class LogHandler final {
public:
    static void Init();
    static void Release();

    // Current reference count.
    static int Count();

private:
    static inline int s_count = 0;
    static inline std::mutex s_mutex;
};

} // namespace Velmora
