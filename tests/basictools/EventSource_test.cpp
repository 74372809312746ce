/*
 * Tests EventSource delivery: listeners are called in ascending address order, adding a listener
 * twice or adding null changes nothing, removing an unknown listener is harmless, and listeners
 * may add or remove others while an event is being delivered.
 */
#include "basictools/EventSource.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Velmora;

namespace {

struct Ping {
    int m_value = 0;
};

// Records which listeners were called, through a log shared by a test's listeners.
class Recorder final : public IEventListener<Ping> {
public:
    // All recorders of one test append themselves to the same vector, so the order of calls across
    // listeners can be compared.
    explicit Recorder(std::vector<const Recorder*>& calls) : m_calls(calls) {}
    void OnEvent(const Ping& event) override
    {
        m_calls.push_back(this);
        // Keeping the address shows that the very object passed to Notify reaches each listener.
        m_lastEvent = &event;
        if (m_onEvent)
            m_onEvent();
    }

    std::vector<const Recorder*>& m_calls;
    const Ping* m_lastEvent = nullptr;
    std::function<void()> m_onEvent;
};

TEST(EventSource, DeliversTheSameEventInPointerOrder)
{
    EventSource<Ping> source;
    source.Notify(Ping{1}); // no listeners: nothing happens

    std::vector<const Recorder*> calls;
    // Array elements sit at ascending addresses, so pair[0] must be called before pair[1] although
    // it was added later.
    Recorder pair[2] = {Recorder(calls), Recorder(calls)};
    source.AddListener(&pair[1]);
    source.AddListener(&pair[0]);
    source.AddListener(&pair[1]);
    source.AddListener(nullptr);
    const Ping ping{7};
    source.Notify(ping);
    EXPECT_EQ((std::vector<const Recorder*>{&pair[0], &pair[1]}), calls);
    EXPECT_EQ(&ping, pair[0].m_lastEvent);
    EXPECT_EQ(&ping, pair[1].m_lastEvent);
}

TEST(EventSource, RemovalIsIdempotentAndUndoesDoubleAdds)
{
    EventSource<Ping> source;
    std::vector<const Recorder*> calls;
    Recorder a(calls), never(calls);
    source.AddListener(&a);
    // The second add is ignored, so one Notify records one call and a single removal silences a.
    source.AddListener(&a);
    source.RemoveListener(&never);
    source.Notify(Ping{});
    EXPECT_EQ(1u, calls.size());
    source.RemoveListener(&a);
    source.Notify(Ping{});
    EXPECT_EQ(1u, calls.size());
}

TEST(EventSource, ListenersMayChangeTheSetDuringDelivery)
{
    EventSource<Ping> source;
    std::vector<const Recorder*> calls;
    Recorder trio[3] = {Recorder(calls), Recorder(calls), Recorder(calls)};
    for (auto& recorder : trio)
        source.AddListener(&recorder);

    // The first removes itself and the last; the second is still called.
    trio[0].m_onEvent = [&] {
        source.RemoveListener(&trio[0]);
        source.RemoveListener(&trio[2]);
    };
    source.Notify(Ping{});
    // trio[2] was removed before its turn and is skipped, while trio[1], still registered, is
    // called.
    EXPECT_EQ((std::vector<const Recorder*>{&trio[0], &trio[1]}), calls);

    // The remaining listener adds one behind itself, which is called in the same delivery.
    calls.clear();
    // trio[2] sits at a higher address than trio[1], so the pass still reaches it in the same
    // delivery.
    trio[1].m_onEvent = [&] { source.AddListener(&trio[2]); };
    source.Notify(Ping{});
    EXPECT_EQ((std::vector<const Recorder*>{&trio[1], &trio[2]}), calls);
}

} // namespace
