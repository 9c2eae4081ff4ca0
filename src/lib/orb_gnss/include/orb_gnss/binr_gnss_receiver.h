#pragma once

#include <orb_gnss/abstract_gnss_receiver.h>
#include <orb_gnss/binr_framer.h>
#include <orb_gnss/binr_receiver_metrics.h>
#include <orb_gnss/binr_records.h>

#include <QByteArray>
#include <QVariantHash>

namespace orb {

// A GNSS receiver that speaks BINR: it asks for the configuration and data it needs on a 100 ms
// tick, decodes every frame it receives, turns navigation messages into reference times for the
// 1PPS pairing and rates the link.
class BinrGnssReceiver : public AbstractGnssReceiver
{
    Q_OBJECT

public:
    enum ProcessStatus { VALID = 0, IGNORED = 1, INVALID = 2 };

    explicit BinrGnssReceiver(std::shared_ptr<QIODevice> serial_port, QObject* parent = nullptr);
    ~BinrGnssReceiver() override;

    void resetReceiver() override;

    void parseFrame(const BinrRawFrame& frame);

    ProcessStatus processMessage(const binr::MessageB2C2h& message);
    ProcessStatus processMessage(const binr::MessageD7hE7hPps& message);
    ProcessStatus processMessage(const binr::Message4Bh& message);
    ProcessStatus processMessage(const binr::Message52h& message);
    ProcessStatus processMessage(const binr::Message60h& message);
    ProcessStatus processMessage(const binr::Message70h& message);
    ProcessStatus processMessage(const binr::Message72h& message);
    ProcessStatus processMessage(const binr::Message74h& message);
    ProcessStatus processMessage(const binr::Message88h& message);

    static binr::MessageB2C2h genValidMessageB2C2();
    static binr::MessageD7hE7hPps genValidMessageD7hE7hPps();

    void clearTimestamps();
    BinrReceiverMetrics receiverMetrics() const { return m_metrics; }
    BinrFramerMetrics framerMetrics() const { return m_framer.metrics(); }

    QVariantHash getLastResponseAsHash(char id) const;
    QByteArray getLastResponseAsPackedData(char id) const;

protected:
    void startSession() override;
    void stopSession() override;
    void processData() override;
    QString metrics_int() const override;
    void timerEvent(QTimerEvent* event) override;

    // The 100 ms request timer.
    int m_request_timer_id = 0;

private:
    struct HandledMessage;
    // Every message the receiver handles, with how it is asked for, decoded, stored and counted.
    static const HandledMessage HANDLED_MESSAGES[];

    void sendRequests();
    bool sendRequest(char answer_id, const BinrRawPacket& packet);
    void rateState(SteadyTimePoint now);
    BinrMessageMetrics entry(char id) const;

    BinrFramer m_framer;
    BinrReceiverMetrics m_metrics;
    binr::MessageB2C2h m_messageC2;
    binr::MessageD7hE7hPps m_messageE7Pps;
    binr::Message70h m_message70;
    binr::Message74h m_message74;
    binr::Message52h m_message52;
    binr::Message60h m_message60;
    binr::Message88h m_message88;
    binr::Message4Bh m_message4B;
    SteadyTimePoint m_last_resetReceiver{};
};

} // namespace orb
