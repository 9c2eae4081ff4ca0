#include <orb_types/net_address_data.h>

#include <QRegularExpression>
#include <QStringList>

namespace orb {

namespace {

// Anchored at the very end as well: a plain "$" would let a final line feed through.
const QRegularExpression& ipv4Pattern()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}"
                       "([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])$")));
    return pattern;
}

const QRegularExpression& hostNamePattern()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("^(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]*[a-zA-Z0-9])\\.)*"
                       "([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\\-]*[A-Za-z0-9])$")));
    return pattern;
}

// What a resolver takes: a name of at most 253 characters in labels of at most 63. Checked first,
// so a long text is refused before a pattern has to walk it.
bool fitsHostNameLengths(const QString& host)
{
    if (host.size() > NetAddressData::MAX_HOST_LENGTH)
        return false;
    int label = 0;
    for (const QChar c : host) {
        label = c == QLatin1Char('.') ? 0 : label + 1;
        if (label > NetAddressData::MAX_LABEL_LENGTH)
            return false;
    }
    return true;
}

} // namespace

void NetAddressData::clear()
{
    m_host.clear();
    m_port = 0;
}

bool NetAddressData::isValid() const
{
    if (m_host.isEmpty() || !fitsHostNameLengths(m_host))
        return false;
    if (!ipv4Pattern().match(m_host).hasMatch() && !hostNamePattern().match(m_host).hasMatch())
        return false;
    return m_port >= 1 && m_port <= 65535;
}

QString NetAddressData::toString() const
{
    // One multi-argument call: a host containing "%1" must not be taken for a placeholder.
    return QStringLiteral("%1:%2").arg(m_host, QString::number(m_port));
}

NetAddressData NetAddressData::fromString(const QString& text, int default_port)
{
    NetAddressData address;
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() == 1) {
        address.m_host = text;
        address.m_port = default_port;
    } else if (parts.size() == 2) {
        address.m_host = parts.at(0).trimmed();
        bool ok = false;
        const quint16 port = parts.at(1).toUShort(&ok, 10);
        address.m_port = ok ? port : 0;
    }
    return address;
}

bool operator==(const NetAddressData& a, const NetAddressData& b)
{
    return a.host() == b.host() && a.port() == b.port();
}

bool operator!=(const NetAddressData& a, const NetAddressData& b)
{
    return !(a == b);
}

bool operator<(const NetAddressData& a, const NetAddressData& b)
{
    return a.toString() < b.toString();
}

bool operator>(const NetAddressData& a, const NetAddressData& b)
{
    return b < a;
}

} // namespace orb
