#pragma once

#include <cstdint>
#include <string>

namespace Velmora {
namespace UpdateManager {

// Packs "a.b[.c[.d]]" into a << 48 | b << 32 | c << 16 | d; components past the fourth are
// ignored. Each component is a strict unsigned 16-bit number (optional sign, digits only; a
// minus sign wraps modulo 65536). Fewer than two components, or any component that does not
// convert (empty ones included), gives 0, which everywhere means "no usable version".
std::uint64_t VersionToNumber(const std::string& version);

} // namespace UpdateManager
} // namespace Velmora
