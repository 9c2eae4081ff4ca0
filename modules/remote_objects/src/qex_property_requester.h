#pragma once

#include <QByteArray>
#include <QObject>

class QexPropertyRequesterPrivate;

// Reads one property for the peer in the thread of its object, answers, and deletes itself.
class QexPropertyRequester : public QObject
{
    Q_OBJECT
public:
    QexPropertyRequester(QObject* respondent, const QByteArray& data, QObject* parent = nullptr);
    ~QexPropertyRequester() override;

signals:
    void answerPacked(const QByteArray& payload);

protected slots:
    virtual void request();

private:
    QexPropertyRequesterPrivate* p_data;
};
