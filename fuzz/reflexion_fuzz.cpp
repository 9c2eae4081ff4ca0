// Feeds arbitrary payloads to the record reader, then runs every other walker over what it read.

#include <orb_types/reflexion.h>

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace fuzzrec {

// The element type of both embedded containers, with one integer, one float and one string
// property.
struct Item
{
    Q_GADGET
    Q_PROPERTY(quint16 id MEMBER id)
    Q_PROPERTY(float level MEMBER level)
    Q_PROPERTY(QString text MEMBER text)
public:
    quint16 id = 0;
    float level = 0;
    QString text;
};

} // namespace fuzzrec

// Registers Item with Qt's meta-type system, so it can be held in a QVariant.
Q_DECLARE_METATYPE(fuzzrec::Item)

namespace fuzzrec {

struct Mapped
{
    Q_GADGET
    Q_PROPERTY(qint8 tag MEMBER tag)
    REFLEXION_EMB_MAP(Item, entries)
public:
    qint8 tag = 0;
};

struct Seq
{
    Q_GADGET
    Q_PROPERTY(double value MEMBER value)
    Q_PROPERTY(QByteArray raw MEMBER raw)
    REFLEXION_EMB_SEQ(Item, items)
public:
    double value = 0;
    QByteArray raw;
};

} // namespace fuzzrec

namespace {

// Reads a T from the payload in the given byte order, then runs every other walker over what was
// read.
template <typename T> void exercise(const QByteArray& payload, QDataStream::ByteOrder order)
{
    QBuffer buffer;
    buffer.setData(payload);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    // Both the reading and the writing stream use version 11.
    stream.setVersion(11);
    stream.setByteOrder(order);
    T record;
    Reflexion::gadgetPropRx(stream, record);

    QByteArray out;
    QDataStream writer(&out, QIODevice::WriteOnly);
    writer.setVersion(11);
    // The writer keeps QDataStream's default big-endian order whatever order was used to read.
    Reflexion::gadgetPropTx(writer, record);
    Reflexion::gadgetPropHash(record);
    Reflexion::gadgetPropToJson(record);
    QStringList texts;
    Reflexion::gadgetPropToStringList(record, texts);
    T copy = record;
    Reflexion::gadgetPropIsEqual(copy, record);
    // The strings made from the record are parsed back into the copy.
    Reflexion::metaPropFromStringList(T::staticMetaObject, texts, &copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray payload(reinterpret_cast<const char*>(data), int(size));
    exercise<fuzzrec::Seq>(payload, QDataStream::LittleEndian);
    exercise<fuzzrec::Mapped>(payload, QDataStream::LittleEndian);
    exercise<fuzzrec::Mapped>(payload, QDataStream::BigEndian);

    // The target starts with two default items, so the comma-separated payload text is applied to
    // a record whose sequence is not empty.
    fuzzrec::Seq target;
    target.itemsAppend(fuzzrec::Item());
    target.itemsAppend(fuzzrec::Item());
    Reflexion::metaPropFromStringList(fuzzrec::Seq::staticMetaObject,
                                      QString::fromUtf8(payload).split(QLatin1Char(',')), &target);
    return 0;
}

#include "reflexion_fuzz.moc"
