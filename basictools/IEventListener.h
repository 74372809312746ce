#pragma once

namespace Velmora {

// Receiver of events of type E from an EventSource<E>. Destroying a listener does not
// unregister it: remove it from its sources first.
template <typename E>
class IEventListener {
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const E& event) = 0;
};

} // namespace Velmora
