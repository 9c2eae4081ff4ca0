#include "qex_meta_value.h"

#include "qex_payload_stream.h"

#include <QMetaType>

#include <utility>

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
    if (!m_data) {
        return false;
    }
    QDataStream in(bytes);
    in.setVersion(QEX_STREAM_VERSION);
    // Bytes left over mean the sender wrote a value of another type.
    return QMetaType::load(in, m_type, m_data) && in.status() == QDataStream::Ok && in.atEnd();
}

bool QexMetaValue::save(int type, const void* data, QByteArray* bytes)
{
    bytes->clear();
    if (!data) {
        return false;
    }
    QDataStream out(bytes, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    return QMetaType::save(out, type, data) && out.status() == QDataStream::Ok;
}
