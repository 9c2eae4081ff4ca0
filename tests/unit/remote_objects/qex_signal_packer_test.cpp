/*
 * Tests that QexSignalPacker, bound to one signal of a sender under a key, turns each emission
 * into one signalPacked byte array, and that it refuses or drops what it cannot pack. The byte
 * array is read back as four QDataStream fields: key, signature, argument type names and streamed
 * argument values. Bad construction input must leave the packer invalid, log a warning and add no
 * connection to the sender. The tests also check what happens when the sender is destroyed and
 * when the packer is deleted. Each case builds a fresh Emitter, so connection counts start at
 * zero.
 */
#include <remote_objects/qex_signal_packer.h>

#include "message_capture.h"
#include "signal_test_objects.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QSignalSpy>

#include <functional>
#include <memory>

namespace {

using orb::test::MessageCapture;
using remint_test::Emitter;

// One table row: a signal written with the SIGNAL macro, a callback that emits it once with fixed
// values, and the exact payload expected from that one emission.
struct PackCase
{
    const char* signal;
    std::function<void(Emitter&)> emit_signal;
    // Key "k", signature, type list, value list; blanks only group the bytes.
    const char* payload;
};

TEST(QexSignalPackerTest, PacksEachEmissionIntoTheByteImageThePeerReads)
{
    // The rows cover signals with no, one and two arguments, and the streamed forms of int,
    // QString, QByteArray, double, bool, qint64 and QStringList.
    const PackCase cases[] = {
        {SIGNAL(nothing()), [](Emitter& e) { emit e.nothing(); },
         "00000001 6b  00000009 6e6f7468696e672829  00000000  00000000"},
        {SIGNAL(number(int)), [](Emitter& e) { emit e.number(-2); },
         "00000001 6b  0000000b 6e756d62657228696e7429  00000001 00000003 696e74"
         "  00000001 00000004 fffffffe"},
        {SIGNAL(text(QString)), [](Emitter& e) { emit e.text(QString::fromUtf8("h\xc3\xa9")); },
         "00000001 6b  0000000d 746578742851537472696e6729  00000001 00000007 51537472696e67"
         "  00000001 00000008 00000004 0068 00e9"},
        {SIGNAL(bytes(QByteArray)), [](Emitter& e) { emit e.bytes(QByteArray("a\0b", 3)); },
         "00000001 6b  00000011 6279746573285142797465417272617929"
         "  00000001 0000000a 51427974654172726179  00000001 00000007 00000003 610062"},
        {SIGNAL(real(double)), [](Emitter& e) { emit e.real(1.5); },
         "00000001 6b  0000000c 7265616c28646f75626c6529  00000001 00000006 646f75626c65"
         "  00000001 00000008 3ff8000000000000"},
        {SIGNAL(flag(bool)), [](Emitter& e) { emit e.flag(true); },
         "00000001 6b  0000000a 666c616728626f6f6c29  00000001 00000004 626f6f6c"
         "  00000001 00000001 01"},
        {SIGNAL(wide(qint64)), [](Emitter& e) { emit e.wide(-2); },
         // The signature keeps the caller's spelling; the type is the meta-type's own name.
         "00000001 6b  0000000c 776964652871696e74363429  00000001 00000009 716c6f6e676c6f6e67"
         "  00000001 00000008 fffffffffffffffe"},
        {SIGNAL(words(QStringList)),
         [](Emitter& e) {
             // The second element is a null QString rather than an empty one, so this row fixes
             // how a null list entry is streamed.
             emit e.words({QStringLiteral("a"), QString()});
         },
         "00000001 6b  00000012 776f7264732851537472696e674c69737429"
         "  00000001 0000000b 51537472696e674c697374"
         "  00000001 0000000e 00000002 00000002 0061 ffffffff"},
        {SIGNAL(pair(int, const QString&)), [](Emitter& e) { emit e.pair(3, QStringLiteral("x")); },
         "00000001 6b  00000011 7061697228696e742c51537472696e6729"
         "  00000002 00000003 696e74 00000007 51537472696e67"
         "  00000002 00000004 00000003 00000006 00000002 0078"},
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE(c.signal);
        Emitter emitter;
        QexSignalPacker packer("k", &emitter, c.signal);
        // Validity is asserted before emitting, so a failed connect stops the row instead of
        // showing up as a misleading byte mismatch.
        ASSERT_TRUE(packer.isValid());
        QSignalSpy packed(&packer, &QexSignalPacker::signalPacked);
        c.emit_signal(emitter);
        ASSERT_EQ(packed.count(), 1);
        // Both sides go through hex: QByteArray::fromHex skips the blanks in the table text, so
        // bytes are compared, and a failure prints readable hex.
        EXPECT_EQ(packed.at(0).at(0).toByteArray().toHex().toStdString(),
                  QByteArray::fromHex(c.payload).toHex().toStdString());
    }
}

TEST(QexSignalPackerTest, PacksAllTenArgumentsInOrder)
{
    Emitter emitter;
    // Ten parameters is the most a packer takes; the eleven-parameter case is refused in a later
    // test.
    QexSignalPacker packer("k", &emitter,
                           SIGNAL(ten(int, int, int, int, int, int, int, int, int, int)));
    QSignalSpy packed(&packer, &QexSignalPacker::signalPacked);
    emit emitter.ten(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    ASSERT_EQ(packed.count(), 1);

    QDataStream in(packed.at(0).at(0).toByteArray());
    in.setVersion(QDataStream::Qt_4_6);
    QByteArray key, signature;
    QList<QByteArray> types, values;
    in >> key >> signature >> types >> values;
    ASSERT_EQ(in.status(), QDataStream::Ok);
    // atEnd proves the four fields make up the whole payload, with no trailing bytes.
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(signature, "ten(int,int,int,int,int,int,int,int,int,int)");
    ASSERT_EQ(types.size(), 10);
    ASSERT_EQ(values.size(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(types.at(i), "int");
        // Each value is compared with the bytes streamed() gives for a qint32 of 1 to 10, which
        // also checks the argument order.
        EXPECT_EQ(values.at(i), remint_test::streamed(qint32(i + 1)));
    }
}

TEST(QexSignalPackerTest, DropsEveryEmissionWithAnArgumentThatCannotBeStreamed)
{
    Emitter emitter;
    QexSignalPacker by_pointer("k", &emitter, SIGNAL(object(QObject*)));
    QexSignalPacker by_opaque("k", &emitter, SIGNAL(opaque(remint_test::Opaque)));
    // Both packers are valid after construction: the failure only shows when an emission is saved
    // to the stream.
    ASSERT_TRUE(by_pointer.isValid());
    ASSERT_TRUE(by_opaque.isValid());
    QSignalSpy pointer_packed(&by_pointer, &QexSignalPacker::signalPacked);
    QSignalSpy opaque_packed(&by_opaque, &QexSignalPacker::signalPacked);

    MessageCapture log;
    // Emitting twice shows that every emission is dropped and warned about, not just the first, so
    // each warning is counted twice.
    for (int i = 0; i < 2; ++i) {
        emit emitter.object(&emitter);
        emit emitter.opaque({});
    }
    EXPECT_EQ(pointer_packed.count(), 0);
    EXPECT_EQ(opaque_packed.count(), 0);
    EXPECT_EQ(log.count(QtWarningMsg, "Can't save to stream type QObject*"), 2);
    EXPECT_EQ(log.count(QtWarningMsg, "Can't save to stream type remint_test::Opaque"), 2);
}

// One refused construction: a label, the key, whether a sender is passed, the signal text, and the
// warning expected.
struct RefusedCase
{
    const char* name;
    QByteArray key;
    bool with_sender;
    const char* signal;
    const char* warning;
};

TEST(QexSignalPackerTest, RefusesWhatItCannotPackAndConnectsNothing)
{
    const RefusedCase cases[] = {
        {"empty key", QByteArray(), true, SIGNAL(number(int)),
         "QexSignalPacker: The sender key is empty"},
        {"no sender", "k", false, SIGNAL(number(int)), "QexSignalPacker: Not a valid input data"},
        {"no signal", "k", true, nullptr, "QexSignalPacker: Not a valid input data"},
        {"unknown signal", "k", true, SIGNAL(missing(int)),
         "QexSignalPacker: QMetaObject::connect returned false. Unable to connect."},
        {"a slot", "k", true, SIGNAL(notASignal(int)),
         "QexSignalPacker: QMetaObject::connect returned false. Unable to connect."},
        {"eleven parameters", "k", true,
         SIGNAL(eleven(int, int, int, int, int, int, int, int, int, int, int)),
         "QexSignalPacker: No such slot: "
         "'inputSignal(void*,void*,void*,void*,void*,void*,void*,void*,void*,void*,void*)'"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Emitter emitter;
        MessageCapture log;
        QexSignalPacker packer(c.key, c.with_sender ? &emitter : nullptr, c.signal);
        EXPECT_FALSE(packer.isValid());
        EXPECT_TRUE(log.contains(QtWarningMsg, c.warning));
        // A zero count shows that a refused construction leaves no partial connection on the
        // emitter.
        EXPECT_EQ(emitter.connectionCount(), 0);
    }
}

TEST(QexSignalPackerTest, FallsSilentWhenItsSenderIsDestroyed)
{
    auto emitter = std::make_unique<Emitter>();
    QexSignalPacker packer("k", emitter.get(), SIGNAL(number(int)));
    emitter.reset();
    EXPECT_FALSE(packer.isValid());
    // Once the sender is gone, the packer clears its sender and signature but keeps its key.
    EXPECT_EQ(packer.packedSender(), nullptr);
    EXPECT_TRUE(packer.signalSignature().isEmpty());
    EXPECT_EQ(packer.senderKey(), "k");
}

TEST(QexSignalPackerTest, LeavesNoConnectionBehindWhenDeleted)
{
    Emitter emitter;
    auto packer = std::make_unique<QexSignalPacker>("k", &emitter, SIGNAL(number(int)));
    // Only some connection must exist here; the exact number the packer holds to its sender is not
    // pinned.
    EXPECT_GT(emitter.connectionCount(), 0);
    packer.reset();
    EXPECT_EQ(emitter.connectionCount(), 0);
    // This emission must not reach the deleted packer; the test passes if it neither crashes nor
    // warns.
    emit emitter.number(1);
}

} // namespace

#include "moc_signal_test_objects.cpp"
