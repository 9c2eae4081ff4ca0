#pragma once

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace orb::test {

// A serial port without a wire: the test feeds what the receiver "receives" and reads back what
// it wrote. A write limit makes the port accept only part of each write.
class FakeSerialDevice : public QIODevice
{
public:
    FakeSerialDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    void feed(const QByteArray& bytes)
    {
        m_input += bytes;
        emit readyRead();
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return m_input.size() + phantom_bytes + QIODevice::bytesAvailable();
    }

    QByteArray written;
    qint64 write_limit = -1;
    // Bytes the device claims to hold but never hands out.
    qint64 phantom_bytes = 0;

protected:
    qint64 readData(char* data, qint64 max_size) override
    {
        const qint64 n = std::min<qint64>(max_size, m_input.size());
        std::memcpy(data, m_input.constData(), size_t(n));
        m_input.remove(0, int(n));
        return n;
    }

    qint64 writeData(const char* data, qint64 size) override
    {
        const qint64 n = write_limit >= 0 ? std::min(size, write_limit) : size;
        written.append(data, int(n));
        return n;
    }

private:
    QByteArray m_input;
};

} // namespace orb::test
