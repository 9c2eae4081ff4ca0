#pragma once

#include <QByteArray>
#include <QObject>
#include <QScopedPointer>

struct QexSignalSlotTranslatorPrivate;

// Carries signals across one remote-object connection. Signals of local objects registered under
// a key come out of `signalPacked` as payloads; payloads handed to `activateSlot` call the local
// slots bound to their key and signal. Signature texts carry Qt's code prefixes (SIGNAL(),
// SLOT()). Registrations end with their object, on removal, or with the translator.
class QexSignalSlotTranslator : public QObject
{
    Q_OBJECT
public:
    explicit QexSignalSlotTranslator(QObject* parent = nullptr);
    ~QexSignalSlotTranslator() override;

public Q_SLOTS:
    // True also when the signal already was forwarded under the key.
    bool connectSignal(const QByteArray& key, QObject* sender, const char* a_signal);
    // Tries every signal of the sender's class, inherited ones included; returns how many.
    int connectAllSignals(const QByteArray& key, QObject* sender);
    void disconnectSignal(const QByteArray& key, QObject* sender, const char* a_signal);
    void disconnectSignals(const QByteArray& key, QObject* sender);
    void disconnectSignals(QObject* sender, const char* a_signal);
    void disconnectSignals(QObject* sender);
    void disconnectAllSignals();

    // Binds the peer's signal (key, signal) to the receiver's slot; true also when it already was.
    bool connectSlot(const QByteArray& key, const char* a_signal, QObject* reciver,
                     const char* a_slot);
    void disconnectSlot(const QByteArray& key, const char* a_signal, QObject* reciver,
                        const char* a_slot);
    void disconnectSlots(const char* a_signal, QObject* reciver, const char* a_slot);
    void disconnectSlots(QObject* reciver, const char* a_slot);
    void disconnectSlots(QObject* reciver);
    void disconnectAllSlots();

    // One signal payload received from the peer.
    void activateSlot(const QByteArray& data);

Q_SIGNALS:
    // One signal payload to send to the peer.
    void signalPacked(const QByteArray& data);

private:
    const QScopedPointer<QexSignalSlotTranslatorPrivate> p_data;
};
