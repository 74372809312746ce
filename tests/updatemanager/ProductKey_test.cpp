/*
 * Checks that ProductKey orders by sku first and by type only on equal skus, under every
 * comparison operator and as a std::set key, and that streaming it prints the sku alone.
 */
#include "updatemanager/src/ProductKey.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace Velmora::UpdateManager;

namespace {

TEST(ProductKey, SkuDecidesBeforeType)
{
    const ProductKey abcSoft("abc", "soft"), abdFirmware("abd", "firmware"), abdSoft("abd", "soft");
    EXPECT_LT(abcSoft, abdFirmware);
    EXPECT_LT(abdFirmware, abdSoft);
    // The shorter sku "ab" sorts first, whatever the types are.
    EXPECT_LT(ProductKey("ab", "soft"), ProductKey("abc", "firmware"));
    EXPECT_TRUE(abdSoft > abdFirmware && abdSoft >= abdSoft && abcSoft <= abcSoft);
    EXPECT_EQ(abdSoft, ProductKey("abd", "soft"));
    EXPECT_NE(abdSoft, abdFirmware);
    std::set<ProductKey> keys{abdSoft, abcSoft, abdFirmware};
    EXPECT_EQ(abcSoft, *keys.begin());

    std::ostringstream out;
    out << abdFirmware;
    // The type "firmware" is absent from the output.
    EXPECT_EQ("abd", out.str());
}

} // namespace
