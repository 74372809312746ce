#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace Velmora::Platform {

// The replaceable process-wide instance of one platform concern T (T provides CreateDefault()).
// The system asks Get() each time it needs the concern and keeps the returned pointer only for
// that use, so a test can install its own implementation with Set() (or Scoped) and the
// system's defaults never have to be edited. Get() and Set() may be called from any thread.
template <typename T>
class Seam {
public:
    static std::shared_ptr<T> Get()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_instance)
            s_instance = T::CreateDefault();
        return s_instance;
    }

    // Installs instance (null brings the default back on next use); returns the previous one.
    static std::shared_ptr<T> Set(std::shared_ptr<T> instance)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        std::swap(s_instance, instance);
        return instance;
    }

    // Installs an instance for the lifetime of this object and puts the previous one back.
    class Scoped {
    public:
        explicit Scoped(std::shared_ptr<T> instance) : m_previous(Set(std::move(instance))) {}
        ~Scoped() { Set(std::move(m_previous)); }
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;

    private:
        std::shared_ptr<T> m_previous;
    };

private:
    static inline std::shared_ptr<T> s_instance;
    static inline std::mutex s_mutex;
};

} // namespace Velmora::Platform
