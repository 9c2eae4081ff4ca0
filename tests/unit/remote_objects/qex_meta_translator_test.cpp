/*
 * Checks that QexMetaTranslator carries the method, property and signal-slot translators over one
 * byte stream. Outgoing payloads get a tag naming the translator that packed them, and incoming
 * packets are routed to a translator by that tag. Target is the object the translators call into
 * and answer to, and it records each call as text so tests can compare call lists. Rig builds a
 * translator with one method call and one property read still waiting, so answer packets can quote
 * the ids it recorded.
 */
#include <remote_objects/qex_meta_translator.h>
#include <remote_objects/qex_method_translator.h>
#include <remote_objects/qex_property_translator.h>
#include <remote_objects/qex_signal_slot_translator.h>

#include "remote_objects_test_support.h"

#include <message_capture.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <functional>

// Answers the peer and takes its answers; every call is recorded as text.
class Target : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int level READ level WRITE setLevel)
public:
    Q_INVOKABLE int twice(int value)
    {
        calls << QStringLiteral("twice(%1)").arg(value);
        // Doubling makes an answer easy to trace: twice(5) answers 10 and twice(1) answers 2 in
        // the two-end test.
        return 2 * value;
    }
    int level() const { return m_level; }
    void setLevel(int level)
    {
        // Recording writes, but not reads, lets tests tell a property write from a property read.
        calls << QStringLiteral("setLevel(%1)").arg(level);
        m_level = level;
    }

    QStringList calls;

public slots:
    void onTick(int value) { calls << QStringLiteral("onTick(%1)").arg(value); }
    void onAnswer(int value) { calls << QStringLiteral("onAnswer(%1)").arg(value); }
    void onLevel(int value) { calls << QStringLiteral("onLevel(%1)").arg(value); }

private:
    // Starting at 4 is why the unwritten read in the two-end test delivers onLevel(4).
    int m_level = 4;
};

namespace {

using namespace remint_test;
using orb::test::MessageCapture;
using Tag = QexMetaTranslator::MagicMetaAction_tag;

// Every connection and every packet in these tests uses this one key.
const QByteArray KEY = "k";

// Reads the first four bytes as a big-endian tag, so the packet must hold at least four bytes.
qint32 tagOf(const QByteArray& packet)
{
    return qint32(qFromBigEndian<quint32>(packet.constData()));
}

// The id that leads the payload of a packet.
qint32 idOf(const QByteArray& packet)
{
    // Skips the four-byte tag and the next four-byte field, so the packet must hold at least
    // twelve bytes.
    return qint32(qFromBigEndian<quint32>(packet.constData() + 8));
}

// A meta translator whose three translators each know the target, with a method call and a
// property read of its own waiting for their answers.
struct Rig
{
    Rig()
    {
        meta.methodTranslator().connectMethod(KEY, &target, "0twice(int)");
        meta.propertyTranslator().connectProperty(KEY, &target, "3level");
        meta.signalSlotTranslator().connectSlot(KEY, "2ticked(int)", &target, "1onTick(int)");
        // Connected before the two requests below, so their packets are captured and their ids can
        // be read.
        QObject::connect(&meta, &QexMetaTranslator::dataOutputted,
                         [this](const QByteArray& packet) { sent << packet; });
        // The call and the read stay unanswered, so a case can answer them by quoting call_id or
        // read_id.
        meta.callMethod(KEY, "0twice(int)", &target, "1onAnswer(int)", Q_ARG(int, 4));
        meta.getProperty(KEY, "3level", &target, "1onLevel(int)");
        call_id = idOf(sent.at(0));
        read_id = idOf(sent.at(1));
        // Cleared after the ids are taken, so cases see only the packets that their own input
        // causes.
        sent.clear();
    }
    // Runs deferred deletions posted during a case while the rig's members still exist.
    ~Rig() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Declared before meta, so it is destroyed after the translator that was given its address.
    Target target;
    QexMetaTranslator meta;
    QList<QByteArray> sent;
    qint32 call_id = 0;
    qint32 read_id = 0;
};

TEST(QexMetaTranslatorTest, TagsEveryPayloadByTheTranslatorThatPackedIt)
{
    struct Case
    {
        const char* name;
        std::function<void(QexMetaTranslator&)> pack;
        const char* packet;
    };
    // Each expected packet is the tag, then 00000003 (the three-byte length of "abc"), then the
    // payload bytes unchanged.
    const Case cases[] = {
        {"signal", [](QexMetaTranslator& m) { emit m.signalSlotTranslator().signalPacked("abc"); },
         "45853498 00000003 616263"},
        {"method call", [](QexMetaTranslator& m) { emit m.methodTranslator().methodPacked("abc"); },
         "34987894 00000003 616263"},
        {"method answer",
         [](QexMetaTranslator& m) { emit m.methodTranslator().answerPacked("abc"); },
         "09598433 00000003 616263"},
        {"property read",
         [](QexMetaTranslator& m) { emit m.propertyTranslator().getPropertyPacked("abc"); },
         "90807144 00000003 616263"},
        {"property write",
         [](QexMetaTranslator& m) { emit m.propertyTranslator().setPropertyPacked("abc"); },
         "20759604 00000003 616263"},
        {"property answer",
         [](QexMetaTranslator& m) { emit m.propertyTranslator().answerPacked("abc"); },
         "92197504 00000003 616263"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh translator per case keeps the spy from counting output left over from an earlier
        // case.
        QexMetaTranslator meta;
        QSignalSpy output(&meta, &QexMetaTranslator::dataOutputted);
        c.pack(meta);
        ASSERT_EQ(output.count(), 1);
        EXPECT_EQ(output.at(0).at(0).toByteArray().toHex(), hex(c.packet).toHex());
    }
}

TEST(QexMetaTranslatorTest, HandsEachPacketToTheTranslatorItsTagNames)
{
    struct Case
    {
        const char* name;
        std::function<QByteArray(const Rig&)> packet;
        QStringList calls;
        // The tags of the packets sent back.
        QList<qint32> answers;
    };
    const Case cases[] = {
        {"signal",
         [](const Rig&) {
             // Delivered to the rig's connected slot, so no packet goes back.
             return packet(Tag::ActivateSlot,
                           signalPayloadOf(KEY, "ticked(int)", list({"int"}), list({intValue(7)})));
         },
         {"onTick(7)"},
         {}},
        {"method call",
         [](const Rig&) {
             // A call from the peer runs twice and sends one packet back, tagged as a method
             // answer.
             return packet(Tag::ActivateMethod, callPayload(9, KEY, "twice(int)", "int",
                                                            list({"int"}), list({intValue(21)})));
         },
         {"twice(21)"},
         {Tag::ActivateMethodAnswer}},
        {"method answer",
         [](const Rig& rig) {
             // Quoting the rig's own call id lets the translator match this answer to its waiting
             // call.
             return packet(Tag::ActivateMethodAnswer,
                           answerPayload(rig.call_id, KEY, "twice(int)", "int", intValue(8)));
         },
         {"onAnswer(8)"},
         {}},
        {"property read",
         [](const Rig&) {
             // A read from the peer calls nothing on the target, since reads are not recorded, but
             // it sends back one property answer.
             return packet(Tag::ActivateGetProperty,
                           u32(3) + field(KEY) + field("level") + field("int"));
         },
         {},
         {Tag::ActivateGetPropertyAnswer}},
        {"property write",
         [](const Rig&) {
             return packet(Tag::ActivateSetProperty,
                           field(KEY) + field("level") + field("int") + field(intValue(6)));
         },
         {"setLevel(6)"},
         {}},
        {"property answer",
         [](const Rig& rig) {
             // Matched to the rig's waiting read by read_id, so the read value goes to onLevel.
             return packet(Tag::ActivateGetPropertyAnswer,
                           answerPayload(rig.read_id, KEY, "level", "int", intValue(5)));
         },
         {"onLevel(5)"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        QSignalSpy errors(&rig.meta, &QexMetaTranslator::actionError);
        MessageCapture log;
        rig.meta.inputData(c.packet(rig));
        // Another translator would have refused the payload with a warning.
        EXPECT_TRUE(log.messages.empty()) << log.messages.front().text.toStdString();
        EXPECT_EQ(rig.target.calls, c.calls);
        QList<qint32> answers;
        for (const QByteArray& sent : rig.sent) {
            answers << tagOf(sent);
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(errors.count(), 0);
    }
}

TEST(QexMetaTranslatorTest, DropsAPacketWithAnUnknownTagWithAWarning)
{
    const struct
    {
        const char* name;
        QByteArray packet;
    } cases[] = {
        {"tag 0", packet(0, "abc")},
        {"a known tag off by one", packet(Tag::ActivateMethod + 1, "abc")},
        {"the tag in the other byte order", packet(qint32(0x98348545), "abc")},
        {"empty", QByteArray()},
        {"shorter than a tag", hex("458534")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        QSignalSpy errors(&rig.meta, &QexMetaTranslator::actionError);
        MessageCapture log;
        rig.meta.inputData(c.packet);
        // One actionError and one warning are expected, and nothing may be sent or called.
        EXPECT_EQ(errors.count(), 1);
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages.front().type, QtWarningMsg);
        EXPECT_TRUE(log.messages.front().text.contains("unknown tag"))
            << log.messages.front().text.toStdString();
        EXPECT_TRUE(rig.sent.isEmpty());
        EXPECT_TRUE(rig.target.calls.isEmpty());
    }
}

TEST(QexMetaTranslatorTest, HandsAPayloadCutShortToItsHandlerAsEmpty)
{
    Rig rig;
    QSignalSpy errors(&rig.meta, &QexMetaTranslator::actionError);
    MessageCapture log;
    const QByteArray call =
        callPayload(9, KEY, "twice(int)", "int", list({"int"}), list({intValue(21)}));
    // The tag survives the cut, so the packet is still dispatched with no actionError, and the
    // method translator then refuses the short payload.
    rig.meta.inputData(packet(Tag::ActivateMethod, call).left(20));
    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(log.contains(QtWarningMsg, "QexMethodTranslator: Refused a call"));
    EXPECT_TRUE(rig.target.calls.isEmpty());
    EXPECT_TRUE(rig.sent.isEmpty());
}

TEST(QexMetaTranslatorTest, CarriesCallsAndPropertiesBetweenTwoEnds)
{
    Target far;
    QexMetaTranslator near_end;
    QexMetaTranslator far_end;
    far_end.methodTranslator().connectMethod(KEY, &far, "0twice(int)");
    far_end.propertyTranslator().connectProperty(KEY, &far, "3level");
    // Both ends live in one thread, so these are direct connections and each request is answered
    // before the next call returns.
    QObject::connect(&near_end, &QexMetaTranslator::dataOutputted, &far_end,
                     &QexMetaTranslator::inputData);
    QObject::connect(&far_end, &QexMetaTranslator::dataOutputted, &near_end,
                     &QexMetaTranslator::inputData);
    Target near;

    EXPECT_TRUE(near_end.callMethod(KEY, "0twice(int)", &near, "1onAnswer(int)", QVariant(5)));
    // The read comes before the writes below, so it still sees the starting level of 4.
    EXPECT_TRUE(near_end.getProperty(KEY, "3level", &near, "1onLevel(int)"));
    EXPECT_TRUE(near_end.setProperty(KEY, "3level", QVariant(8)));
    // A value may be passed as a QVariant or as Q_ARG, and both must reach setLevel.
    EXPECT_TRUE(near_end.setProperty(KEY, "3level", Q_ARG(int, 9)));
    EXPECT_TRUE(near_end.callMethod(KEY, "0twice(int)", &near, "1onAnswer(int)", Q_ARG(int, 1)));
    // Flushes deferred deletions before the call lists are compared.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_EQ(far.calls, QStringList({"twice(5)", "setLevel(8)", "setLevel(9)", "twice(1)"}));
    // Answers come back in request order, and the writes produce no answer on the near side.
    EXPECT_EQ(near.calls, QStringList({"onAnswer(10)", "onLevel(4)", "onAnswer(2)"}));
}

} // namespace

#include "qex_meta_translator_test.moc"
