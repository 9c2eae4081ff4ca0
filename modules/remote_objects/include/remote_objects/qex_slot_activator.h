#pragma once

#include <QByteArray>
#include <QObject>
#include <QScopedPointer>

struct QexSlotActivatorPrivate;

// Binds one signal of the peer, named by its sender key and signature, to one slot of a local
// object, and calls the slot with the values of every signal payload handed to `activate`.
class QexSlotActivator : public QObject
{
    Q_OBJECT
public:
    // The texts carry Qt's code prefixes, as SIGNAL() and SLOT() give them. The slot's parameter
    // types must be the first parameter types of the signal, in order.
    QexSlotActivator(const QByteArray& key, const char* a_signal, QObject* reciver,
                     const char* a_slot, QObject* parent = nullptr);
    ~QexSlotActivator() override;

    bool isValid() const;
    QObject* activatingReciver() const;
    QByteArray senderKey() const;
    QByteArray signalSignature() const;
    // The slot's name, without its parameter list.
    QByteArray slotSignature() const;

public Q_SLOTS:
    void activate(const QByteArray& data);

private Q_SLOTS:
    void clean();

private:
    const QScopedPointer<QexSlotActivatorPrivate> p_data;
};
