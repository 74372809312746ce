#pragma once

#include "updatemanager/src/Constants.h"

#include <ostream>
#include <string>

namespace Velmora {
namespace UpdateManager {

// Identity of a product: its SKU (or its numeric product id in decimal) and its type.
// Ordered by SKU first, then type, both compared byte-wise.
struct ProductKey {
    ProductKey() : m_type(DefaultProductType) {}
    ProductKey(std::string sku, std::string type) : m_sku(std::move(sku)), m_type(std::move(type)) {}

    std::string m_sku;
    std::string m_type;
};

inline bool operator==(const ProductKey& a, const ProductKey& b) { return a.m_sku == b.m_sku && a.m_type == b.m_type; }
inline bool operator!=(const ProductKey& a, const ProductKey& b) { return !(a == b); }
inline bool operator<(const ProductKey& a, const ProductKey& b)
{
    if (a.m_sku != b.m_sku)
        return a.m_sku < b.m_sku;
    return a.m_type < b.m_type;
}
inline bool operator>(const ProductKey& a, const ProductKey& b) { return b < a; }
inline bool operator<=(const ProductKey& a, const ProductKey& b) { return !(b < a); }
inline bool operator>=(const ProductKey& a, const ProductKey& b) { return !(a < b); }

// Log messages name a product by its SKU only.
inline std::ostream& operator<<(std::ostream& out, const ProductKey& key) { return out << key.m_sku; }

} // namespace UpdateManager
} // namespace Velmora
