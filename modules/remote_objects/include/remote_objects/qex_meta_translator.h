#pragma once

#include <QByteArray>
#include <QObject>
#include <QVariant>

class QexMethodTranslator;
class QexPropertyTranslator;
class QexSignalSlotTranslator;
class QexMetaTranslatorPrivate;

// The packets of one remote-object connection: every payload that the signal/slot, method or
// property translator produces goes out tagged through dataOutputted, and every packet handed to
// inputData goes, by its tag, to the translator that handles it. A packet is a 32-bit tag and the
// payload as a byte array, in the Qt 4.6 data-stream format.
class QexMetaTranslator : public QObject
{
    Q_OBJECT
public:
    enum MagicMetaAction_tag : qint32 {
        ActivateSlot = 0x45853498,
        ActivateMethod = 0x34987894,
        ActivateMethodAnswer = 0x09598433,
        ActivateGetProperty = qint32(0x90807144u),
        ActivateSetProperty = 0x20759604,
        ActivateGetPropertyAnswer = qint32(0x92197504u),
    };

    explicit QexMetaTranslator(QObject* parent = nullptr);
    ~QexMetaTranslator() override;

    QexMethodTranslator& methodTranslator();
    QexPropertyTranslator& propertyTranslator();
    QexSignalSlotTranslator& signalSlotTranslator();

    // Calls and property access towards the peer, as the method and property translators take
    // them.
    bool
    callMethod(const QByteArray& key, const char* a_method, QObject* requester, const char* a_slot,
               QGenericArgument a1 = QGenericArgument(), QGenericArgument a2 = QGenericArgument(),
               QGenericArgument a3 = QGenericArgument(), QGenericArgument a4 = QGenericArgument(),
               QGenericArgument a5 = QGenericArgument(), QGenericArgument a6 = QGenericArgument(),
               QGenericArgument a7 = QGenericArgument(), QGenericArgument a8 = QGenericArgument(),
               QGenericArgument a9 = QGenericArgument(), QGenericArgument a10 = QGenericArgument());
    bool callMethod(const QByteArray& key, const char* a_method, QObject* requester,
                    const char* a_slot, const QVariant& a1, const QVariant& a2 = QVariant(),
                    const QVariant& a3 = QVariant(), const QVariant& a4 = QVariant(),
                    const QVariant& a5 = QVariant(), const QVariant& a6 = QVariant(),
                    const QVariant& a7 = QVariant(), const QVariant& a8 = QVariant(),
                    const QVariant& a9 = QVariant(), const QVariant& a10 = QVariant());
    bool getProperty(const QByteArray& key, const char* a_property, QObject* requester,
                     const char* a_slot);
    bool setProperty(const QByteArray& key, const char* a_property, const QVariant& value);
    bool setProperty(const QByteArray& key, const char* a_property, QGenericArgument value);

public slots:
    // One packet received from the peer.
    void inputData(const QByteArray& data);

signals:
    // One packet to send to the peer.
    void dataOutputted(const QByteArray& data);
    // A received packet carried a tag that no translator handles; it was dropped.
    void actionError();

private slots:
    void outputSignal(const QByteArray& payload);
    void outputMethod(const QByteArray& payload);
    void outputMethodAnswer(const QByteArray& payload);
    void outputGetProperty(const QByteArray& payload);
    void outputSetProperty(const QByteArray& payload);
    void outputGetPropertyAnswer(const QByteArray& payload);

private:
    void output(MagicMetaAction_tag tag, const QByteArray& payload);

    QexMetaTranslatorPrivate* p_data;
};
