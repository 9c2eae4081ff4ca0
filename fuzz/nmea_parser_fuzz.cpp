// Feeds arbitrary bytes to the NMEA parser in chunks of varying size: it must never crash, hang
// or let its buffer grow without bound.
#include <orb_gnss/nmea_parser.h>

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class NullCallback : public orb::parser_callback
{
public:
    void parse_error(const QString&) const override {}
    void time_received(const orb::TimePoint&) const override {}
    void position_received(int, double, double) const override {}
    void data_not_valid() const override {}
    void visible_satellites_received(const orb::visible_satellite_list& satellites) const override
    {
        if (satellites.size() > orb::ParserNmea::MAX_VISIBLE_SATELLITES)
            abort();
    }
    void used_satellites_received(qint16, qint16) const override {}
};

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool installed = (qInstallMessageHandler(quiet), true);
    Q_UNUSED(installed)

    NullCallback callback;
    orb::ParserNmea parser(&callback);
    // The first byte chooses the chunk size, so lines are also cut across chunks.
    const size_t chunk = size > 0 ? (data[0] % 64) + 1 : 1;
    for (size_t offset = size > 0 ? 1 : 0; offset < size; offset += chunk) {
        const size_t length = std::min(chunk, size - offset);
        parser.parseNmeaMessage(
            QByteArray(reinterpret_cast<const char*>(data + offset), int(length)));
    }
    return 0;
}
