#include <orb_core/offset_meta_types.h>

namespace orb {

// Registers both meta types with Qt once; later calls find the static already initialised.
void registerOffsetMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<std::chrono::nanoseconds>();
        qRegisterMetaType<SourceType>();
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace orb
