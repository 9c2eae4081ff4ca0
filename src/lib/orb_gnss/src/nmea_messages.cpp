/*
 * Constructors that pre-fill a GSV sentence with count default satellite entries and a GSA
 * sentence with COUNT_ID_SAT default slots.
 */
#include <orb_gnss/nmea_messages.h>

namespace nmea {

MessageGSV::MessageGSV(int count)
{
    for (int i = 0; i < count; ++i)
        satsAppend(MessageGSVSat());
}

MessageGSA::MessageGSA()
{
    for (int i = 0; i < COUNT_ID_SAT; ++i)
        id_satsAppend(MessageGSASat());
}

} // namespace nmea
