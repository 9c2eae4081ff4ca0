/*
 * Tests QexSignalSlotTranslator, which keeps QexSignalPacker children for forwarded signals and
 * QexSlotActivator children for bound slots. connectSignal and connectAllSignals create packers
 * whose payloads leave through signalPacked. activateSlot reads a payload and calls every slot
 * bound under its key and signature. The BackToBack fixture feeds each translator's payloads
 * straight into the other, so an emission reaches the far slots inside the emit call. The tests
 * count direct children to see which workers remain, and cover deduplication, cleanup when a
 * sender, receiver or translator is destroyed, deletion from inside a slot, refusal warnings, and
 * removal by key, sender, signal, receiver and slot.
 */
#include <remote_objects/qex_signal_packer.h>
#include <remote_objects/qex_signal_slot_translator.h>
#include <remote_objects/qex_slot_activator.h>

#include "message_capture.h"
#include "signal_test_objects.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QSignalSpy>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using orb::test::MessageCapture;
using remint_test::Emitter;
using remint_test::Receiver;
using remint_test::signalPayload;
using remint_test::streamed;

// Only direct children of the given worker type are counted, because the translator owns its
// packers and activators as children.
template <typename Worker> int workerCount(const QexSignalSlotTranslator& translator)
{
    return translator.findChildren<Worker*>(QString(), Qt::FindDirectChildrenOnly).size();
}

// Slots bound to the same signal may run in any order, so call lists are sorted before they are
// compared.
QStringList sorted(QStringList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// Two ends of one link, each one's packed signals handed straight to the other.
class BackToBack : public ::testing::Test
{
protected:
    // The link runs both ways, so either end can both forward signals and call slots.
    BackToBack()
    {
        link(near.get(), far.get());
        link(far.get(), near.get());
    }

    static void link(QexSignalSlotTranslator* from, QexSignalSlotTranslator* to)
    {
        // Both objects live in the same thread, so this connection is direct and a payload is
        // delivered before emit returns; the tests rely on that to check results right after each
        // emit.
        QObject::connect(from, &QexSignalSlotTranslator::signalPacked, to,
                         &QexSignalSlotTranslator::activateSlot);
    }

    // Each end is held through a unique_ptr so a test can delete one end in the middle of a run.
    std::unique_ptr<QexSignalSlotTranslator> near = std::make_unique<QexSignalSlotTranslator>();
    std::unique_ptr<QexSignalSlotTranslator> far = std::make_unique<QexSignalSlotTranslator>();
};

TEST_F(BackToBack, DeliversSignalsToTheBoundSlotsInOrderWithTheirValues)
{
    Emitter clock, monitor;
    Receiver display, service;
    ASSERT_TRUE(near->connectSignal("clock", &clock, SIGNAL(number(int))));
    // The near end names the parameter as const QString&, while the far end binds text(QString);
    // delivery must still match them.
    ASSERT_TRUE(near->connectSignal("clock", &clock, SIGNAL(text(const QString&))));
    ASSERT_TRUE(near->connectSignal("clock", &clock, SIGNAL(real(double))));
    ASSERT_TRUE(near->connectSignal("clock", &clock, SIGNAL(bytes(QByteArray))));
    ASSERT_TRUE(near->connectSignal("clock", &clock, SIGNAL(words(QStringList))));
    ASSERT_TRUE(near->connectSignal("clock", &clock, SIGNAL(pair(int, QString))));
    ASSERT_TRUE(near->connectSignal("clock", &clock, SIGNAL(wide(qint64))));
    ASSERT_TRUE(far->connectSlot("clock", SIGNAL(number(int)), &display, SLOT(takeInt(int))));
    ASSERT_TRUE(far->connectSlot("clock", SIGNAL(text(QString)), &display,
                                 SLOT(takeString(const QString&))));
    ASSERT_TRUE(far->connectSlot("clock", SIGNAL(real(double)), &display, SLOT(takeReal(double))));
    ASSERT_TRUE(far->connectSlot("clock", SIGNAL(bytes(QByteArray)), &display,
                                 SLOT(takeBytes(QByteArray))));
    ASSERT_TRUE(far->connectSlot("clock", SIGNAL(words(QStringList)), &display,
                                 SLOT(takeWords(QStringList))));
    ASSERT_TRUE(far->connectSlot("clock", SIGNAL(pair(int, QString)), &display,
                                 SLOT(takeIntString(int, QString))));
    ASSERT_TRUE(far->connectSlot("clock", SIGNAL(wide(qint64)), &display, SLOT(takeWide(qint64))));
    // The other way at the same time.
    ASSERT_TRUE(far->connectSignal("monitor", &monitor, SIGNAL(number(int))));
    ASSERT_TRUE(near->connectSlot("monitor", SIGNAL(number(int)), &service, SLOT(takeInt(int))));

    MessageCapture log;
    for (int i = 1; i <= 3; ++i)
        emit clock.number(i);
    // Non-ASCII text checks that a QString survives the stream and the slot call unchanged.
    emit clock.text(QString::fromUtf8("\xd0\xb2\xd1\x80\xd0\xb5\xd0\xbc\xd1\x8f"));
    emit monitor.number(42);
    // The expected text prints seventeen significant digits, so any loss of double precision along
    // the way would change it.
    emit clock.real(-0.1);
    // The bytes include a zero and 0xff, which a C-string path would cut short or mangle.
    emit clock.bytes(QByteArray("\0\xff", 2));
    // The empty middle element must survive as its own entry, shown as the doubled separator.
    emit clock.words({"a", "", "c"});
    emit clock.pair(-1, "x");
    // This value does not fit in 32 bits, so it checks that the qint64 stays wide end to end.
    emit clock.wide(Q_INT64_C(-9000000000));
    emit clock.number(4);

    // Calls appear in emission order because every delivery completes inside its emit.
    EXPECT_EQ(
        display.calls,
        QStringList({"takeInt(1)", "takeInt(2)", "takeInt(3)",
                     QString::fromUtf8("takeString(\xd0\xb2\xd1\x80\xd0\xb5\xd0\xbc\xd1\x8f)"),
                     "takeReal(-0.10000000000000001)", "takeBytes(00ff)", "takeWords(a||c)",
                     "takeIntString(-1,x)", "takeWide(-9000000000)", "takeInt(4)"}));
    EXPECT_EQ(service.calls, QStringList({"takeInt(42)"}));
    // A clean run must log nothing at all.
    EXPECT_TRUE(log.messages.empty());
}

TEST_F(BackToBack, DeliversNothingOnceTheFarEndIsGone)
{
    Emitter clock;
    Receiver display;
    near->connectSignal("clock", &clock, SIGNAL(number(int)));
    far->connectSlot("clock", SIGNAL(number(int)), &display, SLOT(takeInt(int)));
    emit clock.number(1);
    // After the far end is deleted, the second emission must reach no slot and touch no freed
    // object.
    far.reset();
    emit clock.number(2);
    EXPECT_EQ(display.calls, QStringList({"takeInt(1)"}));
}

TEST_F(BackToBack, ReleasesItsPackersAndTheirConnectionsWithTheNearEnd)
{
    Emitter clock;
    Receiver display;
    near->connectSignal("clock", &clock, SIGNAL(number(int)));
    // A second key on the same sender adds more packers, which must also be released.
    near->connectAllSignals("other", &clock);
    far->connectSlot("clock", SIGNAL(number(int)), &display, SLOT(takeInt(int)));
    emit clock.number(1);
    near.reset();
    // Deleting the near end removes every one of its packers, together with each packer's
    // connections to the sender.
    EXPECT_EQ(clock.connectionCount(), 0);
    emit clock.number(2);
    EXPECT_EQ(display.calls, QStringList({"takeInt(1)"}));
}

TEST_F(BackToBack, StopsForwardingWhenTheSenderOrReceiverIsDestroyedMidStream)
{
    auto clock = std::make_unique<Emitter>();
    auto display = std::make_unique<Receiver>();
    Receiver watcher;
    near->connectSignal("clock", clock.get(), SIGNAL(number(int)));
    far->connectSlot("clock", SIGNAL(number(int)), display.get(), SLOT(takeInt(int)));
    far->connectSlot("clock", SIGNAL(number(int)), &watcher, SLOT(takeInt(int)));
    emit clock->number(1);
    // Destroying one receiver removes only its activator; the watcher's activator stays.
    display.reset();
    EXPECT_EQ(workerCount<QexSlotActivator>(*far), 1);
    emit clock->number(2);
    clock.reset();
    // Destroying the sender removes its packer, so nothing is left pointing at it.
    EXPECT_EQ(workerCount<QexSignalPacker>(*near), 0);
    EXPECT_EQ(watcher.calls, QStringList({"takeInt(1)", "takeInt(2)"}));
}

TEST_F(BackToBack, SurvivesASlotThatDeletesItsOwnEndWhileAPayloadIsDelivered)
{
    Emitter clock;
    Receiver first, second;
    near->connectSignal("clock", &clock, SIGNAL(number(int)));
    far->connectSlot("clock", SIGNAL(number(int)), &first, SLOT(takeInt(int)));
    far->connectSlot("clock", SIGNAL(number(int)), &second, SLOT(takeInt(int)));
    // Both slots delete the far end. Whichever runs first deletes the translator mid-delivery, so
    // the other slot must not be called. The second emission then has no far end, which leaves
    // exactly one call in total.
    first.on_call = [this] { far.reset(); };
    second.on_call = [this] { far.reset(); };
    emit clock.number(1);
    emit clock.number(2);
    EXPECT_EQ(first.calls.size() + second.calls.size(), 1);
}

TEST_F(BackToBack, SurvivesASlotThatUnbindsItselfWhileAPayloadIsDelivered)
{
    Emitter clock;
    Receiver display;
    near->connectSignal("clock", &clock, SIGNAL(number(int)));
    far->connectSlot("clock", SIGNAL(number(int)), &display, SLOT(takeInt(int)));
    far->connectSlot("clock", SIGNAL(number(int)), &display, SLOT(takeNothing()));
    // During the first call, display unbinds both of its own slots from the translator.
    display.on_call = [&] { far->disconnectSlots(&display); };
    emit clock.number(1);
    emit clock.number(2);
    // Both activators are gone after the first payload.
    EXPECT_EQ(workerCount<QexSlotActivator>(*far), 0);
    // The walk over the first payload goes on with what it found.
    EXPECT_EQ(sorted(display.calls), QStringList({"takeInt(1)", "takeNothing()"}));
}

TEST(QexSignalSlotTranslatorTest, ForwardsOneSignalUnderOneKeyOnce)
{
    QexSignalSlotTranslator translator;
    Emitter clock;
    QSignalSpy packed(&translator, &QexSignalSlotTranslator::signalPacked);
    EXPECT_TRUE(translator.connectSignal("clock", &clock, SIGNAL(number(int))));
    // const int& names the same signal, so no second packer is made and each emission still yields
    // one payload.
    EXPECT_TRUE(translator.connectSignal("clock", &clock, SIGNAL(number(const int&))));
    EXPECT_EQ(workerCount<QexSignalPacker>(translator), 1);
    emit clock.number(1);
    EXPECT_EQ(packed.count(), 1);
}

TEST(QexSignalSlotTranslatorTest, WatchesASendersDestructionOnceForAllItsSignals)
{
    QexSignalSlotTranslator translator;
    Emitter clock;
    translator.connectSignal("clock", &clock, SIGNAL(number(int)));
    // The watcher count after the first signal is the baseline; later signals must add only their
    // packers' own watchers.
    const int with_one = clock.destroyedConnectionCount();
    translator.connectSignal("clock", &clock, SIGNAL(text(QString)));
    translator.connectSignal("other", &clock, SIGNAL(text(QString)));
    // Each further packer watches the sender itself; the translator does not watch it again.
    EXPECT_EQ(clock.destroyedConnectionCount(), with_one + 2);
}

TEST(QexSignalSlotTranslatorTest, ForgetsEverythingOfADestroyedSenderAndStartsAfresh)
{
    QexSignalSlotTranslator translator;
    QSignalSpy packed(&translator, &QexSignalSlotTranslator::signalPacked);
    auto clock = std::make_unique<Emitter>();
    translator.connectSignal("clock", clock.get(), SIGNAL(number(int)));
    translator.connectSignal("other", clock.get(), SIGNAL(text(QString)));
    // Destroying the sender removes its packers under every key.
    clock.reset();
    EXPECT_EQ(workerCount<QexSignalPacker>(translator), 0);

    Emitter again;
    // The old key works again with a new sender, so no stale entry blocks it.
    EXPECT_TRUE(translator.connectSignal("clock", &again, SIGNAL(number(int))));
    emit again.number(1);
    EXPECT_EQ(packed.count(), 1);
}

TEST(QexSignalSlotTranslatorTest, ConnectsAllSignalsOfAPlainObject)
{
    QexSignalSlotTranslator translator;
    QObject object;
    // The count matches the signals QObject declares; each gets its own packer.
    EXPECT_EQ(translator.connectAllSignals("object", &object), 3);
    EXPECT_EQ(workerCount<QexSignalPacker>(translator), 3);
}

TEST(QexSignalSlotTranslatorTest, CountsEverySignalOfAClassEvenThoseItCannotForward)
{
    QexSignalSlotTranslator translator;
    Emitter clock;
    MessageCapture log;
    // QObject's three and the emitter's thirteen; the one of eleven parameters is refused.
    EXPECT_EQ(translator.connectAllSignals("clock", &clock), 16);
    EXPECT_EQ(workerCount<QexSignalPacker>(translator), 15);
    // The refused eleven-parameter signal warns once and stops nothing else.
    EXPECT_EQ(log.count(QtWarningMsg, "QexSignalSlotTranslator: Connected signal not valid"), 1);
}

struct RefusedConnection
{
    const char* name;
    std::function<bool(QexSignalSlotTranslator&, Emitter&, Receiver&)> connect;
    const char* warning;
};

TEST(QexSignalSlotTranslatorTest, RefusesWhatCannotBeForwardedOrBound)
{
    const char* bad_signal = "QexSignalSlotTranslator: Connected signal not valid";
    const char* bad_slot = "QexSignalSlotTranslator: Connected slot not valid";
    const RefusedConnection cases[] = {
        {"unknown signal",
         [](auto& t, auto& e, auto&) { return t.connectSignal("k", &e, SIGNAL(missing())); },
         bad_signal},
        {"no signal text",
         [](auto& t, auto& e, auto&) { return t.connectSignal("k", &e, nullptr); }, bad_signal},
        {"empty signal text", [](auto& t, auto& e, auto&) { return t.connectSignal("k", &e, ""); },
         bad_signal},
        {"no sender",
         [](auto& t, auto&, auto&) { return t.connectSignal("k", nullptr, SIGNAL(number(int))); },
         bad_signal},
        {"empty key",
         [](auto& t, auto& e, auto&) { return t.connectSignal("", &e, SIGNAL(number(int))); },
         bad_signal},
        {"incompatible slot",
         [](auto& t, auto&, auto& r) {
             // A slot taking int cannot receive a QString argument.
             return t.connectSlot("k", SIGNAL(text(QString)), &r, SLOT(takeInt(int)));
         },
         bad_slot},
        {"unknown slot",
         [](auto& t, auto&, auto& r) {
             return t.connectSlot("k", SIGNAL(number(int)), &r, SLOT(missing(int)));
         },
         bad_slot},
        {"no slot text",
         [](auto& t, auto&, auto& r) {
             return t.connectSlot("k", SIGNAL(number(int)), &r, nullptr);
         },
         bad_slot},
        {"no receiver",
         [](auto& t, auto&, auto&) {
             return t.connectSlot("k", SIGNAL(number(int)), nullptr, SLOT(takeInt(int)));
         },
         bad_slot},
    };
    for (const RefusedConnection& c : cases) {
        SCOPED_TRACE(c.name);
        QexSignalSlotTranslator translator;
        Emitter emitter;
        Receiver receiver;
        MessageCapture log;
        EXPECT_FALSE(c.connect(translator, emitter, receiver));
        EXPECT_TRUE(log.contains(QtWarningMsg, c.warning));
        // No children and no connections: a refusal creates no worker and leaves nothing attached
        // to the emitter.
        EXPECT_EQ(translator.children().size(), 0);
        EXPECT_EQ(emitter.connectionCount(), 0);
    }
}

TEST(QexSignalSlotTranslatorTest, DropsAPayloadForNoBoundSlotSilentlyAndAMalformedOneWithAWarning)
{
    QexSignalSlotTranslator translator;
    Receiver display;
    translator.connectSlot("clock", SIGNAL(number(int)), &display, SLOT(takeInt(int)));
    MessageCapture log;
    // One payload has an unknown key and the other has a signature with no bound slot; both are
    // dropped without a warning.
    translator.activateSlot(signalPayload("other", "number(int)", {"int"}, {streamed(qint32(1))}));
    translator.activateSlot(
        signalPayload("clock", "text(QString)", {"QString"}, {streamed(QString())}));
    EXPECT_TRUE(log.messages.empty());

    // An empty array and a short byte sequence both fail to parse, and each logs one warning.
    for (const QByteArray& malformed : {QByteArray(), QByteArray::fromHex("00000005 6b")}) {
        translator.activateSlot(malformed);
    }
    EXPECT_EQ(log.count(QtWarningMsg, "QexSignalSlotTranslator: Malformed signal payload"), 2);
    EXPECT_TRUE(display.calls.isEmpty());
}

TEST(QexSignalSlotTranslatorTest, CallsEverySlotBoundToOneSignal)
{
    QexSignalSlotTranslator translator;
    Receiver display;
    EXPECT_TRUE(translator.connectSlot("clock", SIGNAL(number(int)), &display, SLOT(takeInt(int))));
    // Binding the same slot to the same signal and key again still succeeds but reuses the
    // existing binding, so only two activators exist.
    EXPECT_TRUE(translator.connectSlot("clock", SIGNAL(number(int)), &display, SLOT(takeInt(int))));
    EXPECT_TRUE(
        translator.connectSlot("clock", SIGNAL(number(int)), &display, SLOT(takeNothing())));
    EXPECT_EQ(workerCount<QexSlotActivator>(translator), 2);
    // takeNothing has no parameters and still runs for a signal carrying an int; takeInt runs only
    // once despite being bound twice.
    translator.activateSlot(signalPayload("clock", "number(int)", {"int"}, {streamed(qint32(5))}));
    EXPECT_EQ(sorted(display.calls), QStringList({"takeInt(5)", "takeNothing()"}));
}

struct SignalRemoval
{
    const char* name;
    std::function<void(QexSignalSlotTranslator&, Emitter& first, Emitter& second)> remove;
    QStringList left;
};

TEST(QexSignalSlotTranslatorTest, RemovesForwardedSignalsByKeySenderAndSignal)
{
    // With nothing removed, the three emissions give five payloads, labelled by key, signature
    // and, for number(int), the number emitted.
    const QStringList all = {"a number(int) 1", "a number(int) 2", "a text(QString)",
                             "b number(int) 1", "b text(QString)"};
    const SignalRemoval cases[] = {
        {"one",
         [](auto& t, auto& e, auto&) { t.disconnectSignal("a", &e, SIGNAL(number(int))); },
         {"a number(int) 2", "a text(QString)", "b number(int) 1", "b text(QString)"}},
        {"one key of a sender",
         [](auto& t, auto& e, auto&) { t.disconnectSignals("a", &e); },
         {"a number(int) 2", "b number(int) 1", "b text(QString)"}},
        {"one signal of a sender, written otherwise",
         [](auto& t, auto& e, auto&) { t.disconnectSignals(&e, SIGNAL(text(const QString&))); },
         {"a number(int) 1", "a number(int) 2", "b number(int) 1"}},
        {"a sender", [](auto& t, auto& e, auto&) { t.disconnectSignals(&e); }, {"a number(int) 2"}},
        {"all", [](auto& t, auto&, auto&) { t.disconnectAllSignals(); }, {}},
        {"nothing that matches",
         [](auto& t, auto& e, auto& s) {
             t.disconnectSignal("c", &e, SIGNAL(number(int)));
             t.disconnectSignal("a", &s, SIGNAL(text(QString)));
             // A null signal text removes nothing, rather than removing all of the sender's
             // signals.
             t.disconnectSignals(&s, nullptr);
             // A null sender matches no packer.
             t.disconnectSignals(nullptr);
         },
         all},
    };
    for (const SignalRemoval& c : cases) {
        SCOPED_TRACE(c.name);
        QexSignalSlotTranslator translator;
        Emitter first, second;
        // The first sender forwards both signals under both keys and the second forwards
        // number(int) under "a" only, which makes five packers.
        for (const char* key : {"a", "b"}) {
            translator.connectSignal(key, &first, SIGNAL(number(int)));
            translator.connectSignal(key, &first, SIGNAL(text(QString)));
        }
        translator.connectSignal("a", &second, SIGNAL(number(int)));
        QStringList out;
        QObject::connect(&translator, &QexSignalSlotTranslator::signalPacked,
                         [&](const QByteArray& payload) {
                             QDataStream in(payload);
                             QByteArray key, signature, number;
                             QList<QByteArray> types, values;
                             in >> key >> signature >> types >> values;
                             // The emitted numbers are small: their last byte tells them apart.
                             if (signature == "number(int)")
                                 number = ' ' + QByteArray::number(values.value(0).at(3));
                             out.append(QString::fromLatin1(key + ' ' + signature + number));
                         });

        c.remove(translator, first, second);
        emit first.number(1);
        emit first.text("t");
        emit second.number(2);
        EXPECT_EQ(sorted(out), c.left);
        // Each remaining line comes from exactly one packer, so the packer count must equal the
        // length of the expected list.
        EXPECT_EQ(workerCount<QexSignalPacker>(translator), c.left.size());
    }
}

struct SlotRemoval
{
    const char* name;
    std::function<void(QexSignalSlotTranslator&, Receiver& first, Receiver& second)> remove;
    QStringList left;
};

TEST(QexSignalSlotTranslatorTest, RemovesBoundSlotsByKeySignalReceiverAndSlot)
{
    const SlotRemoval cases[] = {
        {"one",
         [](auto& t, auto& r, auto&) {
             t.disconnectSlot("a", SIGNAL(number(int)), &r, SLOT(takeInt(int)));
         },
         {"1 takeInt(2)", "1 takeInt(3)", "1 takeNothing()", "2 takeInt(1)"}},
        {"one signal of a slot, for every key",
         [](auto& t, auto& r, auto&) {
             // With no key given, the number(int) bindings of takeInt on the first receiver go for
             // both "a" and "b". The pair binding and the second receiver's binding stay, since
             // their signal or receiver differs.
             t.disconnectSlots(SIGNAL(number(const int&)), &r, SLOT(takeInt(int)));
         },
         {"1 takeInt(3)", "1 takeNothing()", "2 takeInt(1)"}},
        {"a slot",
         [](auto& t, auto& r, auto&) { t.disconnectSlots(&r, SLOT(takeInt(int))); },
         {"1 takeNothing()", "2 takeInt(1)"}},
        {"a receiver", [](auto& t, auto& r, auto&) { t.disconnectSlots(&r); }, {"2 takeInt(1)"}},
        {"all", [](auto& t, auto&, auto&) { t.disconnectAllSlots(); }, {}},
        {"nothing that matches",
         [](auto& t, auto& r, auto& s) {
             t.disconnectSlot("c", SIGNAL(number(int)), &r, SLOT(takeInt(int)));
             t.disconnectSlot("a", SIGNAL(number(int)), &s, SLOT(takeNothing()));
             // A null signal together with a null slot removes nothing from the receiver.
             t.disconnectSlots(nullptr, &r, nullptr);
             // A null receiver matches no binding.
             t.disconnectSlots(nullptr);
         },
         {"1 takeInt(1)", "1 takeInt(2)", "1 takeInt(3)", "1 takeNothing()", "2 takeInt(1)"}},
    };
    for (const SlotRemoval& c : cases) {
        SCOPED_TRACE(c.name);
        QexSignalSlotTranslator translator;
        Receiver first, second;
        translator.connectSlot("a", SIGNAL(number(int)), &first, SLOT(takeInt(int)));
        translator.connectSlot("b", SIGNAL(number(int)), &first, SLOT(takeInt(int)));
        translator.connectSlot("a", SIGNAL(number(int)), &first, SLOT(takeNothing()));
        // takeInt is bound to a two-argument signal, so it receives only the leading int.
        translator.connectSlot("a", SIGNAL(pair(int, QString)), &first, SLOT(takeInt(int)));
        translator.connectSlot("a", SIGNAL(number(int)), &second, SLOT(takeInt(int)));

        c.remove(translator, first, second);
        // Trace with nothing removed: "a" 1 calls the first receiver's takeInt(1) and
        // takeNothing() and the second receiver's takeInt(1). "b" 2 calls the first receiver's
        // takeInt(2). The pair payload calls the first receiver's takeInt(3).
        translator.activateSlot(signalPayload("a", "number(int)", {"int"}, {streamed(qint32(1))}));
        translator.activateSlot(signalPayload("b", "number(int)", {"int"}, {streamed(qint32(2))}));
        translator.activateSlot(signalPayload("a", "pair(int,QString)", {"int", "QString"},
                                              {streamed(qint32(3)), streamed(QString())}));
        QStringList calls;
        // Each call is prefixed with its receiver's number so the two receivers' calls can be told
        // apart in one sorted list.
        for (const QString& call : first.calls)
            calls.append("1 " + call);
        for (const QString& call : second.calls)
            calls.append("2 " + call);
        EXPECT_EQ(sorted(calls), c.left);
    }
}

} // namespace

#include "moc_signal_test_objects.cpp"
