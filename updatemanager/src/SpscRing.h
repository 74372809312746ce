#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

namespace Velmora {
namespace UpdateManager {

// A fixed ring of Slots places for exactly one producer thread and one consumer thread.
// One place always stays free to tell full from empty, so at most Slots - 1 values wait.
// Push and Pop never block and never allocate: a full ring refuses the value, an empty one
// gives nothing. A value is published with release ordering and taken with acquire ordering,
// so whatever the producer wrote before Push is visible to the consumer after Pop.
// The two indexes sit on separate cache lines so that the threads do not fight over one line.
template <typename T, std::size_t Slots>
class SpscRing final {
    static_assert(Slots >= 2, "a ring needs a free place besides its values");
    static_assert(std::is_trivially_copyable<T>::value, "values are copied into the slots as they are");

public:
    static constexpr std::size_t kCacheLine = 64;
    static constexpr std::size_t kCapacity = Slots - 1;

    SpscRing() = default;
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Producer thread only. False when the ring is full; the value is then not stored.
    bool Push(const T& value) noexcept
    {
        const std::size_t write = m_write.load(std::memory_order_relaxed);
        const std::size_t next = Next(write);
        if (next == m_read.load(std::memory_order_acquire))
            return false;
        m_slots[write] = value;
        m_write.store(next, std::memory_order_release);
        return true;
    }

    // Consumer thread only. False when the ring is empty; value is then left alone.
    bool Pop(T& value) noexcept
    {
        const std::size_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire))
            return false;
        value = m_slots[read];
        m_read.store(Next(read), std::memory_order_release);
        return true;
    }

    // Exact for the consumer; for any other thread a snapshot that may already be stale.
    bool Empty() const noexcept
    {
        return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
    }

    // Layout, for the checks of the tests.
    const void* WriteIndexAddress() const noexcept { return &m_write; }
    const void* ReadIndexAddress() const noexcept { return &m_read; }
    const void* SlotsAddress() const noexcept { return m_slots; }

private:
    static constexpr std::size_t Next(std::size_t index) noexcept { return index + 1 == Slots ? 0 : index + 1; }

    alignas(kCacheLine) std::atomic<std::size_t> m_write{0};
    alignas(kCacheLine) std::atomic<std::size_t> m_read{0};
    alignas(kCacheLine) T m_slots[Slots]{};
};

} // namespace UpdateManager
} // namespace Velmora
