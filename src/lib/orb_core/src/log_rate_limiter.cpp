/*
 * Keeps one counting window per message kind, keyed by a 64-bit hash of the call site or, without
 * one, of type, category and digit-free text. admit first closes windows that have run out, then
 * finds or opens the message's window and lets its first ten messages through. closeWindowsUntil
 * walks m_order from its front and turns each closed window that left messages out into a Summary.
 * m_mutex guards all of this state.
 */
#include <orb_core/log_rate_limiter.h>

namespace orb {

namespace {

// Reserved for the shared window of kinds beyond MAX_KINDS; textKey moves any hash that lands here
// to 1.
constexpr quint64 FURTHER_KINDS_KEY = 0;
// Enough of a message without a call site to tell its kind; the rest is its particulars.
constexpr int KIND_TEXT_LENGTH = 64;

quint64 siteKey(const char* file, int line)
{
    const QLatin1String name(file);
    // The low half is unique per line within a file, the high half tells the files apart.
    const quint64 high = qHash(name, 0x5bd1e995u);
    const quint64 low = qHash(name, 0x27d4eb2fu) ^ (quint32(line) * 2654435761u);
    return (high << 32) | low;
}

// Messages without a call site (from libraries built without one) differ mostly in the numbers
// they carry: those are left out of the kind.
QString kindText(const QString& message)
{
    QString text;
    text.reserve(KIND_TEXT_LENGTH);
    // Digits are skipped and the text stops at 64 kept characters: "retry 3 of 10" and "retry 4 of
    // 10" both give "retry  of ".
    for (const QChar c : message) {
        if (text.size() == KIND_TEXT_LENGTH)
            break;
        if (!c.isDigit())
            text += c;
    }
    return text;
}

quint64 textKey(QtMsgType type, const char* category, const QString& kind)
{
    // Type and category are part of the key, so the same text as a warning and as an error counts
    // separately.
    const QString whole = QString::number(type) + QLatin1Char('|') + QLatin1String(category) +
                          QLatin1Char('|') + kind;
    const quint64 key = (quint64(qHash(whole, 0x5bd1e995u)) << 32) | qHash(whole, 0x27d4eb2fu);
    return key == FURTHER_KINDS_KEY ? 1 : key;
}

} // namespace

LogRateLimiter::LogRateLimiter(SteadyClock clock)
{
    setClock(std::move(clock));
}

void LogRateLimiter::setClock(SteadyClock clock)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = clock ? std::move(clock) : SteadyClock(&std::chrono::steady_clock::now);
}

bool LogRateLimiter::admit(QtMsgType type, const QMessageLogContext& context,
                           const QString& message, QVector<Summary>* summaries)
{
    const char* category = context.category ? context.category : "";
    QString kind;
    quint64 key;
    if (context.file) {
        key = siteKey(context.file, context.line);
    } else {
        kind = kindText(message);
        key = textKey(type, category, kind);
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    const std::chrono::steady_clock::time_point now = m_clock();
    // Run-out windows close before the lookup, so a kind whose window ended starts a fresh one and
    // its summary is appended ahead of this message.
    closeWindowsUntil(now, false, summaries);

    auto found = m_windows.find(key);
    // With 256 windows open, a kind without one joins the shared window instead of opening its
    // own.
    if (found == m_windows.end() && m_windows.size() >= MAX_KINDS) {
        key = FURTHER_KINDS_KEY;
        found = m_windows.find(key);
    }
    if (found == m_windows.end()) {
        Window window;
        // The end is fixed at the first message and never moves; every window lasts WINDOW on one
        // clock, so windows run out in the order m_order holds them.
        window.end = now + WINDOW;
        window.type = type;
        if (key == FURTHER_KINDS_KEY) {
            window.what = QStringLiteral(" messages of further kinds were left out.");
        } else if (context.file) {
            window.what = QStringLiteral(" similar messages of ") +
                          QString::fromUtf8(context.file) + QLatin1Char(':') +
                          QString::number(context.line) + QStringLiteral(" were left out.");
            window.file = context.file;
            window.line = context.line;
            window.function = context.function;
        } else {
            window.what = QStringLiteral(" similar messages like: ") +
                          message.left(KIND_TEXT_LENGTH) + QStringLiteral(" were left out.");
        }
        window.category = category;
        found = m_windows.insert(key, window);
        m_order.push_back(key);
    }

    Window& window = found.value();
    // The eleventh message of a window and every later one are only counted.
    if (window.written < LINES_PER_WINDOW) {
        ++window.written;
        return true;
    }
    ++window.left_out;
    return false;
}

void LogRateLimiter::expire(QVector<Summary>* summaries)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeWindowsUntil(m_clock(), false, summaries);
}

void LogRateLimiter::flush(QVector<Summary>* summaries)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeWindowsUntil(m_clock(), true, summaries);
}

void LogRateLimiter::closeWindowsUntil(std::chrono::steady_clock::time_point now, bool all,
                                       QVector<Summary>* summaries)
{
    while (!m_order.empty()) {
        const auto found = m_windows.find(m_order.front());
        // Stops at the first window still open, which relies on m_order being in end order; with
        // all set every window closes.
        if (!all && found->end > now)
            break;
        // A window that left nothing out closes without a summary.
        if (found->left_out > 0) {
            Summary summary;
            summary.type = found->type;
            summary.text = QString::number(found->left_out) + found->what;
            summary.file = found->file;
            summary.line = found->line;
            summary.function = found->function;
            summary.category = found->category;
            summaries->append(summary);
        }
        m_windows.erase(found);
        m_order.pop_front();
    }
}

} // namespace orb
