#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

namespace orb::test {

// Collects the log messages of its lifetime instead of printing them.
class MessageCapture
{
public:
    struct Message
    {
        QtMsgType type;
        QString text;
    };

    MessageCapture() : m_previous(qInstallMessageHandler(&MessageCapture::handle))
    {
        QMutexLocker lock(&mutex());
        current() = this;
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(m_previous);
        QMutexLocker lock(&mutex());
        current() = nullptr;
    }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    // Whether a message of the type contains the text.
    bool contains(QtMsgType type, const QString& text) const
    {
        for (const Message& message : snapshot())
            if (message.type == type && message.text.contains(text))
                return true;
        return false;
    }
    int count(QtMsgType type, const QString& text) const
    {
        int n = 0;
        for (const Message& message : snapshot())
            n += message.type == type && message.text.contains(text);
        return n;
    }
    void clear()
    {
        QMutexLocker lock(&mutex());
        messages.clear();
    }

    // The messages so far, safe to read while other threads still log.
    std::vector<Message> snapshot() const
    {
        QMutexLocker lock(&mutex());
        return messages;
    }

    // Read directly only when no other thread logs; otherwise use snapshot().
    std::vector<Message> messages;

private:
    static MessageCapture*& current()
    {
        static MessageCapture* instance = nullptr;
        return instance;
    }
    // Threads other than the test's log too, while the test reads.
    static QMutex& mutex()
    {
        static QMutex instance;
        return instance;
    }
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker lock(&mutex());
        if (current())
            current()->messages.push_back({type, text});
    }

    QtMessageHandler m_previous;
};

} // namespace orb::test
