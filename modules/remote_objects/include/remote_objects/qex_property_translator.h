#pragma once

#include <QByteArray>
#include <QObject>
#include <QVariant>

class QexPropertyTranslatorPrivate;

// Remote property access over one remote-object connection. The peer reads and writes
// properties of local objects registered here under a key (the respondents); local code reads
// and writes properties of the peer's objects, a read delivering its value to a slot. Payloads go
// out through getPropertyPacked, setPropertyPacked and answerPacked and come in through the
// activate slots.
//
// Property names carry a one-character code prefix like signatures ("3objectName").
class QexPropertyTranslator : public QObject
{
    Q_OBJECT
public:
    explicit QexPropertyTranslator(QObject* parent = nullptr);
    ~QexPropertyTranslator() override;

    // Reads the property registered under `key` at the peer into the requester's slot, which
    // takes one parameter of the property's type. True when the request was sent.
    bool getProperty(const QByteArray& key, const char* a_property, QObject* requester,
                     const char* a_slot);
    // Writes the property registered under `key` at the peer; no answer comes back.
    bool setProperty(const QByteArray& key, const char* a_property, const QVariant& value);
    bool setProperty(const QByteArray& key, const char* a_property, QGenericArgument value);

public slots:
    // Lets the peer use the respondent's property under `key`. True also when the respondent
    // already holds it; false when another object does.
    bool connectProperty(const QByteArray& key, QObject* respondent, const char* a_property);
    // Registers every property of the respondent; returns how many were tried.
    int connectAllProperties(const QByteArray& key, QObject* respondent);
    // A null respondent stands for every destroyed one.
    void disconnectProperty(const QByteArray& key, QObject* respondent, const char* a_property);
    void disconnectProperties(QObject* respondent, const char* a_property);
    void disconnectProperties(QObject* respondent);
    void disconnectAllProperties();
    // Forgets reads whose values would go to the requester's slot, or to any of its slots.
    void disconnectRequester(QObject* requester, const char* a_slot);
    void disconnectRequester(QObject* requester);
    void disconnectAllRequesters();

    void activateGetProperty(const QByteArray& data);
    void activateSetProperty(const QByteArray& data);
    void activateAnswer(const QByteArray& data);

signals:
    void getPropertyPacked(const QByteArray& payload);
    void setPropertyPacked(const QByteArray& payload);
    void answerPacked(const QByteArray& payload);

private:
    bool packSetProperty(const QByteArray& key, const char* a_property, const char* type,
                         const void* value);

    QexPropertyTranslatorPrivate* p_data;
};
