#pragma once

#include <QByteArray>

// One value of a meta-type, made by the meta-type system and destroyed with this object. It is
// how values travel: each in its own byte array, in its meta-type's data-stream form.
class QexMetaValue
{
public:
    QexMetaValue() = default;
    // A default value of the type; invalid when the meta-type system cannot make one.
    explicit QexMetaValue(int type);
    ~QexMetaValue();
    QexMetaValue(QexMetaValue&& other) noexcept;
    QexMetaValue& operator=(QexMetaValue&& other) noexcept;
    QexMetaValue(const QexMetaValue&) = delete;
    QexMetaValue& operator=(const QexMetaValue&) = delete;

    bool isValid() const { return m_data != nullptr; }
    int type() const { return m_type; }
    void* data() const { return m_data; }

    // Replaces the value with the one in `bytes`. False, leaving a value that must not be used,
    // unless the bytes hold exactly one well-formed value of the type.
    bool load(const QByteArray& bytes);

    // The data-stream form of a value; false when the type is unknown or cannot be streamed.
    static bool save(int type, const void* data, QByteArray* bytes);

private:
    int m_type = 0;
    void* m_data = nullptr;
};
