#pragma once

#include <QByteArray>
#include <QObject>
#include <QVariant>

class QexMethodTranslatorPrivate;

// Remote method calls over one remote-object connection. The peer calls methods of local objects
// registered here under a key (the respondents); local code calls methods of the peer's objects
// and gets their results in a slot. Payloads go out through methodPacked and answerPacked and
// come in through activateMethod and activateAnswer.
//
// Signature texts carry Qt's code prefix ("0state_answer()", "1onAnswer(QByteArray)").
class QexMethodTranslator : public QObject
{
    Q_OBJECT
public:
    explicit QexMethodTranslator(QObject* parent = nullptr);
    ~QexMethodTranslator() override;

    // Calls the method registered under `key` at the peer; the result goes to the requester's
    // slot, which takes the method's result type or nothing. The argument type names must spell
    // the method's parameters in normalised form, and every value must have stream operators.
    // True when the call was sent.
    bool
    callMethod(const QByteArray& key, const char* a_method, QObject* requester, const char* a_slot,
               QGenericArgument a1 = QGenericArgument(), QGenericArgument a2 = QGenericArgument(),
               QGenericArgument a3 = QGenericArgument(), QGenericArgument a4 = QGenericArgument(),
               QGenericArgument a5 = QGenericArgument(), QGenericArgument a6 = QGenericArgument(),
               QGenericArgument a7 = QGenericArgument(), QGenericArgument a8 = QGenericArgument(),
               QGenericArgument a9 = QGenericArgument(), QGenericArgument a10 = QGenericArgument());
    // The same with the arguments as variants; the first invalid one ends the list.
    bool callMethod(const QByteArray& key, const char* a_method, QObject* requester,
                    const char* a_slot, const QVariant& a1, const QVariant& a2 = QVariant(),
                    const QVariant& a3 = QVariant(), const QVariant& a4 = QVariant(),
                    const QVariant& a5 = QVariant(), const QVariant& a6 = QVariant(),
                    const QVariant& a7 = QVariant(), const QVariant& a8 = QVariant(),
                    const QVariant& a9 = QVariant(), const QVariant& a10 = QVariant());
    // Calls without wanting an answer.
    bool
    callMethod(const QByteArray& key, const char* a_method,
               QGenericArgument a1 = QGenericArgument(), QGenericArgument a2 = QGenericArgument(),
               QGenericArgument a3 = QGenericArgument(), QGenericArgument a4 = QGenericArgument(),
               QGenericArgument a5 = QGenericArgument(), QGenericArgument a6 = QGenericArgument(),
               QGenericArgument a7 = QGenericArgument(), QGenericArgument a8 = QGenericArgument(),
               QGenericArgument a9 = QGenericArgument(), QGenericArgument a10 = QGenericArgument());
    bool callMethod(const QByteArray& key, const char* a_method, const QVariant& a1,
                    const QVariant& a2 = QVariant(), const QVariant& a3 = QVariant(),
                    const QVariant& a4 = QVariant(), const QVariant& a5 = QVariant(),
                    const QVariant& a6 = QVariant(), const QVariant& a7 = QVariant(),
                    const QVariant& a8 = QVariant(), const QVariant& a9 = QVariant(),
                    const QVariant& a10 = QVariant());

public slots:
    // Lets the peer call the respondent's method under `key`. True also when the respondent
    // already holds it; false when another object does.
    bool connectMethod(const QByteArray& key, QObject* respondent, const char* a_method);
    // Registers every method of the respondent; returns how many were tried.
    int connectAllMethods(const QByteArray& key, QObject* respondent);
    // A null respondent stands for every destroyed one.
    void disconnectMethod(const QByteArray& key, QObject* respondent, const char* a_method);
    void disconnectMethods(QObject* respondent, const char* a_method);
    void disconnectMethods(QObject* respondent);
    void disconnectAllMethods();
    // Forgets calls whose answers would go to the requester's slot, or to any of its slots.
    void disconnectRequester(QObject* requester, const char* a_slot);
    void disconnectRequester(QObject* requester);
    void disconnectAllRequesters();

    void activateMethod(const QByteArray& data);
    void activateAnswer(const QByteArray& data);

signals:
    void methodPacked(const QByteArray& payload);
    void answerPacked(const QByteArray& payload);

private:
    bool packCall(const QByteArray& key, const char* a_method, QObject* requester,
                  const char* a_slot, const QList<QGenericArgument>& arguments);

    QexMethodTranslatorPrivate* p_data;
};
