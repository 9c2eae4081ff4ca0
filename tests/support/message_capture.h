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
        current() = this;
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    // Whether a message of the type contains the text.
    bool contains(QtMsgType type, const QString& text) const
    {
        for (const Message& message : messages)
            if (message.type == type && message.text.contains(text))
                return true;
        return false;
    }
    int count(QtMsgType type, const QString& text) const
    {
        int n = 0;
        for (const Message& message : messages)
            n += message.type == type && message.text.contains(text);
        return n;
    }
    void clear() { messages.clear(); }

    std::vector<Message> messages;

private:
    static MessageCapture*& current()
    {
        static MessageCapture* instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        // Copies made in the thread pool log from other threads.
        static QMutex mutex;
        QMutexLocker lock(&mutex);
        if (current())
            current()->messages.push_back({type, text});
    }

    QtMessageHandler m_previous;
};

} // namespace orb::test
