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
    // unless the type has stream operators and the bytes hold exactly one well-formed value of
    // it. A text, byte array or list whose length or count exceeds its bytes is refused before
    // Qt sets memory aside for it; for one nested deeper (a variant's, a list of lists) Qt may
    // set aside what its count asks, and a request it cannot meet refuses the value.
    bool load(const QByteArray& bytes);

    // The data-stream form of a value; false when the type is unknown or cannot be streamed.
    static bool save(int type, const void* data, QByteArray* bytes);

private:
    int m_type = 0;
    void* m_data = nullptr;
};
