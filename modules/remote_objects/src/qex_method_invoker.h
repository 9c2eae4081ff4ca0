#pragma once

#include <QByteArray>
#include <QObject>

class QexMethodInvokerPrivate;

// Carries out one call from the peer in the thread of the object called, answers it when the
// caller wants an answer, and deletes itself.
class QexMethodInvoker : public QObject
{
    Q_OBJECT
public:
    QexMethodInvoker(QObject* respondent, const QByteArray& data, QObject* parent = nullptr);
    ~QexMethodInvoker() override;

signals:
    void answerPacked(const QByteArray& payload);

protected slots:
    virtual void invoke();

private:
    QexMethodInvokerPrivate* p_data;
};
