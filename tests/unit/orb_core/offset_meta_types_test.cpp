/*
 * Checks that, after registerOffsetMetaTypes, the textual type names used in signal signatures
 * resolve to the same meta-type ids as the C++ types themselves.
 */
#include <orb_core/offset_meta_types.h>

#include <gtest/gtest.h>

namespace {

TEST(OffsetMetaTypes, AreRegisteredUnderTheOneNameTheSignaturesSpell)
{
    orb::registerOffsetMetaTypes();
    const struct
    {
        const char* name;
        int id;
    } cases[] = {
        {"std::chrono::nanoseconds", qMetaTypeId<std::chrono::nanoseconds>()},
        {"orb::SourceType", qMetaTypeId<orb::SourceType>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A name registered under another spelling would give a different id here, and a name not
        // registered at all would give an unknown type.
        EXPECT_EQ(QMetaType::type(c.name), c.id);
    }
}

} // namespace
