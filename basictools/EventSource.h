#pragma once

#include "basictools/IEventListener.h"

#include <set>

namespace Velmora {

// Registry of listeners for events of type E; Notify delivers one event synchronously to each,
// in ascending pointer order. The source does not own its listeners.
// No lock: registration, removal and notification all happen on one thread (the GUI message
// thread in this system). A listener may add or remove listeners of the same source from inside
// OnEvent: a removed listener that was not yet called is skipped, an added one is called in the
// same delivery when its pointer sorts after the current one.
template <typename E>
class EventSource {
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<E>* listener) { m_listeners.insert(listener); }
    void RemoveListener(IEventListener<E>* listener) { m_listeners.erase(listener); }

    void Notify(const E& event)
    {
        // No iterator is held across OnEvent, which may change the set.
        auto it = m_listeners.begin();
        while (it != m_listeners.end()) {
            IEventListener<E>* listener = *it;
            if (listener)
                listener->OnEvent(event);
            it = m_listeners.upper_bound(listener);
        }
    }

private:
    std::set<IEventListener<E>*> m_listeners;
};

} // namespace Velmora
