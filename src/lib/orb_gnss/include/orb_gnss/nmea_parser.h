#pragma once

#include <orb_gnss/visible_satellite.h>
#include <orb_types/reflexion.h>
#include <orb_types/time_point.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace orb {

// What a parser reports to its owner.
class parser_callback
{
public:
    virtual void parse_error(const QString& message) const = 0;
    virtual void time_received(const orb::TimePoint& time) const = 0;
    virtual void position_received(int fix, double latitude, double longitude) const = 0;
    virtual void data_not_valid() const = 0;
    virtual void visible_satellites_received(const visible_satellite_list& satellites) const = 0;
    virtual void used_satellites_received(qint16 gps, qint16 glonass) const = 0;
    virtual ~parser_callback() = default;
};

// Reads NMEA 0183 sentences from a receiver (RMC, GSV, GSA), and composes sentences from the
// nmea:: records.
class ParserNmea : public QObject
{
    Q_OBJECT
public:
    // Longest line kept, end marker included; longer ones are dropped (standard sentences are at
    // most 82 characters, proprietary ones a little longer).
    static constexpr int MAX_LINE_LENGTH = 512;
    // Most satellites one GSV group may gather.
    static constexpr int MAX_VISIBLE_SATELLITES = 255;

    explicit ParserNmea(parser_callback* callback);

    void parseNmeaMessage(const QByteArray& data);
    static QByteArray makeInitialPacket();

    // Composes `message` as one sentence: "$", body, "*", checksum, CR LF. False, with `text`
    // untouched, when the record has no fields or no talker.
    template <typename T> static bool messageToString(const T& message, QString& text)
    {
        QStringList fields;
        // A failed walk still leaves the texts it gathered, and those are what is sent.
        Reflexion::gadgetPropToStringList(message, fields);
        return composeSentence(fields, message.nmeaId(), text);
    }

    // XOR of the text's Latin-1 bytes as two lower-case hexadecimal digits.
    static QString calc_crc(const QString& text);

private:
    using Handler = bool (ParserNmea::*)(const QList<QByteArray>&);

    static bool composeSentence(const QStringList& fields, const QByteArray& id, QString& text);

    void processLine(const QByteArray& line);
    void reject(const QString& message);
    bool handleRMC(const QList<QByteArray>& parts);
    bool handleGSV(const QList<QByteArray>& parts);
    bool handleGSA(const QList<QByteArray>& parts);

    const parser_callback* m_callback;
    QByteArray m_buffer;
    QHash<QByteArray, Handler> m_handlers;
    visible_satellite_list m_visible_satellite_list;
    // Set after an over-long line was dropped: the bytes up to its end marker are skipped too.
    bool m_skip_to_line_end = false;
};

} // namespace orb
