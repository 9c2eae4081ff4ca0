#pragma once

#include <QByteArray>
#include <QObject>
#include <QScopedPointer>

struct QexSignalPackerPrivate;

// Turns every emission of one signal of a local object into a signal payload for the peer. Any
// signal of up to ten parameters whose types have data-stream operators can be packed; the
// sender must live in the packer's thread, since the values are read during the emission.
class QexSignalPacker : public QObject
{
    Q_OBJECT
public:
    // `a_signal` carries Qt's signal code prefix, as SIGNAL() gives it.
    QexSignalPacker(const QByteArray& key, QObject* sender, const char* a_signal,
                    QObject* parent = nullptr);
    ~QexSignalPacker() override;

    bool isValid() const;
    QObject* packedSender() const;
    QByteArray senderKey() const;
    QByteArray signalSignature() const;

Q_SIGNALS:
    void signalPacked(const QByteArray& data);

private Q_SLOTS:
    void clean();

    // Connected by index to the packed signal. Each parameter is declared void* in the
    // meta-object; bound as a reference, its address is that of the emitted argument.
    void inputSignal();
    void inputSignal(const void*& a1);
    void inputSignal(const void*& a1, const void*& a2);
    void inputSignal(const void*& a1, const void*& a2, const void*& a3);
    void inputSignal(const void*& a1, const void*& a2, const void*& a3, const void*& a4);
    void inputSignal(const void*& a1, const void*& a2, const void*& a3, const void*& a4,
                     const void*& a5);
    void inputSignal(const void*& a1, const void*& a2, const void*& a3, const void*& a4,
                     const void*& a5, const void*& a6);
    void inputSignal(const void*& a1, const void*& a2, const void*& a3, const void*& a4,
                     const void*& a5, const void*& a6, const void*& a7);
    void inputSignal(const void*& a1, const void*& a2, const void*& a3, const void*& a4,
                     const void*& a5, const void*& a6, const void*& a7, const void*& a8);
    void inputSignal(const void*& a1, const void*& a2, const void*& a3, const void*& a4,
                     const void*& a5, const void*& a6, const void*& a7, const void*& a8,
                     const void*& a9);
    void inputSignal(const void*& a1, const void*& a2, const void*& a3, const void*& a4,
                     const void*& a5, const void*& a6, const void*& a7, const void*& a8,
                     const void*& a9, const void*& a10);

private:
    template <typename... Arguments> void packArguments(Arguments&... arguments);
    void packSignal(void** arguments);

    const QScopedPointer<QexSignalPackerPrivate> p_data;
};
