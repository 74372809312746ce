#pragma once

#include <memory>
#include <string>

namespace Velmora::Platform {

// Installs and starts the privileged install helper, with the user's consent where the system
// asks for it (SMJobBless on macOS).
// Thread safety: Bless blocks until done; called from the install thread.
class HelperBlesser {
public:
    virtual ~HelperBlesser() = default;

    static std::shared_ptr<HelperBlesser> Instance();
    static std::shared_ptr<HelperBlesser> SetInstance(std::shared_ptr<HelperBlesser> instance);
    static std::shared_ptr<HelperBlesser> CreateDefault();

    // Installs the helper registered under label (replacing an older one) and starts it. True
    // when it now runs; false on refused consent or any failure.
    virtual bool Bless(const std::string& label) = 0;
};

} // namespace Velmora::Platform
