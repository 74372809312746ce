#pragma once

#include <atomic>
#include <mutex>

namespace Velmora {

// One lazily created, process-wide instance of T. Creation and destruction are serialized by a
// per-type mutex; the fast path of GetInstance() reads the pointer without locking.
// Destroy() must not race with users of the instance: callers destroy at a point (end of main,
// end of a test) where no other thread still uses it.
template <typename T>
class CSingleton {
public:
    static T* GetInstance()
    {
        T* instance = s_instance.load(std::memory_order_acquire);
        if (instance)
            return instance;
        std::lock_guard<std::mutex> lock(s_mutex);
        instance = s_instance.load(std::memory_order_relaxed);
        if (!instance) {
            instance = new T();
            s_instance.store(instance, std::memory_order_release);
        }
        return instance;
    }

    static void Destroy()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        T* instance = s_instance.exchange(nullptr, std::memory_order_acq_rel);
        delete instance;
    }

protected:
    CSingleton() = default;
    virtual ~CSingleton() = default;
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

private:
    static inline std::atomic<T*> s_instance{nullptr};
    static inline std::mutex s_mutex;
};

} // namespace Velmora
