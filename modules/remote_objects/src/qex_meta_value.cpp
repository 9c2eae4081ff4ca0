#include "qex_meta_value.h"

#include "qex_payload_stream.h"

#include <QMetaType>
#include <QtEndian>

#include <new>
#include <utility>

namespace {

constexpr quint32 NULL_MARK = 0xffffffff;

enum class Prefix { None, Length, Count };

// Forms that begin with a 32-bit length or count. Qt reads lists by reserving room for the count
// before any element, and texts and byte arrays by setting aside up to a megabyte at once.
Prefix prefixOf(int type)
{
    if (type == QMetaType::QByteArray || type == QMetaType::QString) {
        return Prefix::Length;
    }
    if (type == QMetaType::QStringList || type == QMetaType::QVariantList ||
        type == QMetaType::QByteArrayList ||
        QMetaType::hasRegisteredConverterFunction(
            type, qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>())) {
        return Prefix::Count;
    }
    return Prefix::None;
}

// A length beyond the bytes that follow, or a count of more elements than bytes (each takes at
// least one), cannot load; it would only make Qt ask for memory first.
bool prefixFitsBytes(Prefix prefix, const QByteArray& bytes)
{
    if (prefix == Prefix::None || bytes.size() < 4) {
        return true;
    }
    const quint32 announced = qFromBigEndian<quint32>(bytes.constData());
    return (prefix == Prefix::Length && announced == NULL_MARK) ||
           announced <= quint32(bytes.size() - 4);
}

} // namespace

QexMetaValue::QexMetaValue(int type) : m_type(type), m_data(QMetaType::create(type)) {}

QexMetaValue::~QexMetaValue()
{
    if (m_data) {
        QMetaType::destroy(m_type, m_data);
    }
}

QexMetaValue::QexMetaValue(QexMetaValue&& other) noexcept
    : m_type(other.m_type), m_data(std::exchange(other.m_data, nullptr))
{
}

QexMetaValue& QexMetaValue::operator=(QexMetaValue&& other) noexcept
{
    std::swap(m_type, other.m_type);
    std::swap(m_data, other.m_data);
    return *this;
}

bool QexMetaValue::load(const QByteArray& bytes)
{
    if (!m_data || !prefixFitsBytes(prefixOf(m_type), bytes)) {
        return false;
    }
    QDataStream in(bytes);
    in.setVersion(QEX_STREAM_VERSION);
    // A count nested deeper (a list in a variant) reaches Qt's reader unchecked, and Qt throws
    // when it cannot set aside what the count asks for; from a peer that is a value that does
    // not load, not a reason to end the process.
    try {
        // Bytes left over mean the sender wrote a value of another type.
        return QMetaType::load(in, m_type, m_data) && in.status() == QDataStream::Ok && in.atEnd();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool QexMetaValue::save(int type, const void* data, QByteArray* bytes)
{
    bytes->clear();
    if (type == QMetaType::UnknownType || !data) {
        return false;
    }
    QDataStream out(bytes, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    if (!QMetaType::save(out, type, data) || out.status() != QDataStream::Ok) {
        bytes->clear();
        return false;
    }
    return true;
}
