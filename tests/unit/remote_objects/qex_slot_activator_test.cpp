/*
 * Tests QexSlotActivator, which binds a slot of a receiver to a remote signal given only as a
 * signature string, so no emitter object is involved. Construction checks the key, receiver and
 * signatures and reports the result through isValid(). activate() reads a data-stream payload
 * holding key, signature, type names and values, checks it against the binding, loads each value
 * by the slot's parameter types and then calls the slot. Each failure is reported through a Qt
 * warning, which MessageCapture collects for the assertions. Later tests cover a receiver that has
 * been destroyed and a receiver that lives in another thread.
 */
#include <remote_objects/qex_slot_activator.h>

#include "message_capture.h"
#include "signal_test_objects.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>

#include <memory>
#include <new>

namespace {

// Reads the way Qt's readers fail when a count asks for more memory than there is.
struct Greedy
{
};

// Writes nothing, but the stream operators are registered as a pair, so Greedy needs this writer
// as well as the reader below.
QDataStream& operator<<(QDataStream& out, const Greedy&)
{
    return out;
}

// Throws std::bad_alloc whatever the stream holds, so the test can check that the activator turns
// the exception into a warning instead of letting it escape activate().
QDataStream& operator>>(QDataStream&, Greedy&)
{
    throw std::bad_alloc();
}

class GreedyReceiver : public QObject
{
    Q_OBJECT
public:
    // Stays at zero when the load fails, which shows that the slot was never reached.
    int calls = 0;

public Q_SLOTS:
    void take(const Greedy&) { ++calls; }
};

} // namespace

// Placed at global scope because the macro specializes a Qt template there, even though Greedy
// itself is file-local.
Q_DECLARE_METATYPE(Greedy)

namespace {

using orb::test::MessageCapture;
using remint_test::Receiver;
using remint_test::signalPayload;
using remint_test::streamed;

// One construction attempt: a label for SCOPED_TRACE, the SIGNAL/SLOT strings and the expected
// warning.
struct BindCase
{
    const char* name;
    const char* signal;
    const char* slot;
    // Empty when the activator is built.
    const char* warning;
};

// The slot's parameters must equal the leading parameters of the signal after normalization.
// Reference and const spellings, and two names for one meta-type, are accepted. Other integer
// widths, pointers, shifted positions and a slot that takes more parameters than the signal are
// refused.
TEST(QexSlotActivatorTest, BindsASlotOnlyToASignalWhoseFirstParameterTypesAreTheSlots)
{
    const char* incompatible =
        "QexSlotActivator: The signal and slot signatures are not compatible";
    const BindCase cases[] = {
        {"first of two", SIGNAL(pair(int, QString)), SLOT(takeInt(int)), ""},
        {"all, written otherwise", SIGNAL(pair(int, const QString&)),
         SLOT(takeIntString(int, QString)), ""},
        {"none", SIGNAL(pair(int, QString)), SLOT(takeNothing()), ""},
        {"one type, two names", SIGNAL(wide(qlonglong)), SLOT(takeWide(qint64)), ""},
        {"another integer", SIGNAL(wide(qint64)), SLOT(takeInt(int)), incompatible},
        {"a pointer", SIGNAL(number(int*)), SLOT(takeInt(int)), incompatible},
        {"a longer name", SIGNAL(words(QStringList)), SLOT(takeString(QString)), incompatible},
        {"not the first", SIGNAL(pair(QString, int)), SLOT(takeInt(int)), incompatible},
        {"too few", SIGNAL(number(int)), SLOT(takeIntString(int, QString)), incompatible},
        {"no parameters", SIGNAL(nothing()), SLOT(takeInt(int)), incompatible},
        {"no such slot", SIGNAL(number(int)), SLOT(missing(int)),
         "QexSlotActivator: No such slot: 'missing(int)'"},
        {"no signal", nullptr, SLOT(takeInt(int)), "QexSlotActivator: Not a valid input data"},
        {"no slot", SIGNAL(number(int)), nullptr, "QexSlotActivator: Not a valid input data"},
    };
    for (const BindCase& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        MessageCapture log;
        // A null signal or slot string reaches the constructor as is, which tests the "Not a valid
        // input data" path.
        QexSlotActivator activator("k", c.signal, &receiver, c.slot);
        // The first character of an empty warning is its terminator, so the activator is expected
        // to be valid exactly when no warning is given.
        EXPECT_EQ(activator.isValid(), !*c.warning);
        if (*c.warning) {
            EXPECT_TRUE(log.contains(QtWarningMsg, c.warning));
        }
    }
}

// The key and the receiver are checked like the signatures: the activator is refused and a warning
// is logged.
TEST(QexSlotActivatorTest, RefusesAnEmptyKeyOrNoReceiver)
{
    Receiver receiver;
    MessageCapture log;
    EXPECT_FALSE(
        QexSlotActivator("", SIGNAL(number(int)), &receiver, SLOT(takeInt(int))).isValid());
    EXPECT_TRUE(log.contains(QtWarningMsg, "QexSlotActivator: The key is empty"));
    // A null receiver produces the same warning text as a missing signature.
    EXPECT_FALSE(QexSlotActivator("k", SIGNAL(number(int)), nullptr, SLOT(takeInt(int))).isValid());
    EXPECT_TRUE(log.contains(QtWarningMsg, "QexSlotActivator: Not a valid input data"));
}

// A slot, a payload for pair(int,QString) and the text Receiver is expected to record for one
// call.
struct CallCase
{
    const char* slot;
    QByteArray payload;
    const char* call;
};

TEST(QexSlotActivatorTest, CallsTheSlotWithTheValuesOfEachPayload)
{
    // Lets one case build its type list from existing QByteArray values rather than from literals,
    // so both ways of writing the list are exercised.
    const QByteArray pair_types[] = {"int", "QString"};
    const CallCase cases[] = {
        {SLOT(takeInt(int)),
         signalPayload("k", "pair(int,QString)", {"int", "QString"},
                       {streamed(qint32(-7)), streamed(QStringLiteral("x"))}),
         "takeInt(-7)"},
        {SLOT(takeIntString(int, QString)),
         signalPayload("k", "pair(int,QString)", {pair_types[0], pair_types[1]},
                       {streamed(qint32(3)), streamed(QString::fromUtf8("\xd0\xb6"))}),
         "takeIntString(3,\xd0\xb6)"},
        {SLOT(takeNothing()),
         signalPayload("k", "pair(int,QString)", {"int", "QString"},
                       {streamed(qint32(1)), streamed(QStringLiteral("y"))}),
         "takeNothing()"},
        // The types past the slot's parameters are not looked at.
        {SLOT(takeInt(int)),
         signalPayload("k", "pair(int,QString)", {"int", "NoSuchType"},
                       {streamed(qint32(5)), QByteArray("?")}),
         "takeInt(5)"},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.call);
        Receiver receiver;
        QexSlotActivator activator("k", SIGNAL(pair(int, QString)), &receiver, c.slot);
        ASSERT_TRUE(activator.isValid());
        // Created after construction, so only messages logged by activate() are seen.
        MessageCapture log;
        // Each payload is activated twice to show that the activator can be reused and that each
        // call reaches the slot.
        activator.activate(c.payload);
        activator.activate(c.payload);
        EXPECT_EQ(receiver.calls,
                  QStringList({QString::fromUtf8(c.call), QString::fromUtf8(c.call)}));
        EXPECT_TRUE(log.messages.empty());
    }
}

// Ten is the largest argument count the activator allows; the eleven-argument case below is
// refused.
TEST(QexSlotActivatorTest, CallsASlotOfTenParametersWithAllTen)
{
    Receiver receiver;
    QexSlotActivator activator("k", SIGNAL(ten(int, int, int, int, int, int, int, int, int, int)),
                               &receiver,
                               SLOT(takeTen(int, int, int, int, int, int, int, int, int, int)));
    QList<QByteArray> types, values;
    for (int i = 1; i <= 10; ++i) {
        types.append("int");
        // The values are i * 11, so the tenth argument is 110, which matches the expected text.
        values.append(streamed(qint32(i * 11)));
    }
    activator.activate(
        signalPayload("k", "ten(int,int,int,int,int,int,int,int,int,int)", types, values));
    EXPECT_EQ(receiver.calls, QStringList({"takeTen(11,22,33,44,55,66,77,88,99,110)"}));
}

TEST(QexSlotActivatorTest, LoadsAValueByTheTypeTheSlotDeclares)
{
    // The peer names the meta-type, the slot its alias.
    Receiver receiver;
    QexSlotActivator activator("k", SIGNAL(wide(qint64)), &receiver, SLOT(takeWide(qint64)));
    // The payload names the type "qlonglong" while the signature says qint64; the value still
    // loads because both names resolve to one meta-type.
    activator.activate(signalPayload("k", "wide(qint64)", {"qlonglong"}, {streamed(qint64(-2))}));
    EXPECT_EQ(receiver.calls, QStringList({"takeWide(-2)"}));
}

struct RefusedCase
{
    const char* name;
    QByteArray payload;
    const char* warning;
};

// Returns count copies of item, or an empty list when count is zero or negative.
QList<QByteArray> repeated(const QByteArray& item, int count)
{
    QList<QByteArray> items;
    for (int i = 0; i < count; ++i)
        items.append(item);
    return items;
}

// Each case must log exactly one warning, with this exact text, and must not call the slot. The
// expected messages show the checks in order: key, signature, type and value counts, the limit of
// ten, the slot's arity, the types, then the loading of each value.
TEST(QexSlotActivatorTest, RefusesAPayloadThatDoesNotFitWithoutCallingTheSlot)
{
    const QByteArray signal = "pair(int,QString)";
    const QByteArray good = signalPayload("k", signal, {"int", "QString"},
                                          {streamed(qint32(1)), streamed(QStringLiteral("a"))});
    const RefusedCase cases[] = {
        {"another key",
         signalPayload("j", signal, {"int", "QString"},
                       {streamed(qint32(1)), streamed(QStringLiteral("a"))}),
         "QexSlotActivator: Different sender key"},
        {"another signal",
         signalPayload("k", "pair(int,QByteArray)", {"int", "QByteArray"},
                       {streamed(qint32(1)), streamed(QByteArray("a"))}),
         "QexSlotActivator: Different signal signature"},
        {"a value missing", signalPayload("k", signal, {"int", "QString"}, {streamed(qint32(1))}),
         "QexSlotActivator: Different counts of types and arguments at input data"},
        {"eleven arguments",
         signalPayload("k", signal, repeated("int", 11), repeated(streamed(qint32(1)), 11)),
         "QexSlotActivator: There are many arguments 11, must be <= 10"},
        {"fewer than the slot takes", signalPayload("k", signal, {"int"}, {streamed(qint32(1))}),
         "QexSlotActivator: There are 1 arguments, the slot takes 2"},
        // Refused before any value is read: the bytes would load as an int.
        {"another type",
         signalPayload("k", signal, {"uint", "QString"},
                       {streamed(qint32(1)), streamed(QStringLiteral("a"))}),
         "QexSlotActivator: The argument types do not match the slot"},
        {"a value cut short",
         signalPayload("k", signal, {"int", "QString"},
                       {QByteArray::fromHex("0001"), streamed(QStringLiteral("a"))}),
         "Can't load from stream type int"},
        {"a corrupt value",
         signalPayload("k", signal, {"int", "QString"},
                       {streamed(qint32(1)), QByteArray::fromHex("00000003 0061 00")}),
         "Can't load from stream type QString"},
        {"an empty value",
         signalPayload("k", signal, {"int", "QString"}, {streamed(qint32(1)), QByteArray()}),
         "Can't load from stream type QString"},
        {"cut inside the lists", good.left(good.size() - 3),
         "QexSlotActivator: Malformed signal payload"},
        {"a count beyond its bytes", good.left(good.size() - 26) + QByteArray::fromHex("7fffffff"),
         "QexSlotActivator: Malformed signal payload"},
        {"empty", QByteArray(), "QexSlotActivator: Malformed signal payload"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        QexSlotActivator activator("k", SIGNAL(pair(int, QString)), &receiver,
                                   SLOT(takeIntString(int, QString)));
        MessageCapture log;
        activator.activate(c.payload);
        // If a call slipped through, the recorded calls are printed with the failure.
        EXPECT_TRUE(receiver.calls.isEmpty()) << receiver.calls.join(' ').toStdString();
        // ASSERT stops this case before front() is read from an empty list.
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages.front().type, QtWarningMsg);
        EXPECT_EQ(log.messages.front().text.toStdString(), c.warning);
    }
}

// A list whose element count is far larger than its bytes must fail to load without a huge
// allocation. The second payload, with a count of one, shows the activator still works afterwards.
TEST(QexSlotActivatorTest, RefusesAListWhoseCountExceedsItsBytes)
{
    Receiver receiver;
    QexSlotActivator activator("k", SIGNAL(words(QStringList)), &receiver,
                               SLOT(takeWords(QStringList)));
    MessageCapture log;
    // Would have Qt reserve room for two thousand million strings.
    activator.activate(signalPayload("k", "words(QStringList)", {"QStringList"},
                                     {QByteArray::fromHex("7fffffff 00000002 0061")}));
    activator.activate(signalPayload("k", "words(QStringList)", {"QStringList"},
                                     {QByteArray::fromHex("00000001 00000002 0061")}));
    EXPECT_EQ(receiver.calls, QStringList({"takeWords(a)"}));
    EXPECT_TRUE(log.contains(QtWarningMsg, "Can't load from stream type QStringList"));
}

TEST(QexSlotActivatorTest, RefusesAValueForWhichThereIsNoMemory)
{
    // Registering the stream operators under "Greedy" lets the activator load the type by name,
    // which reaches the throwing reader above.
    qRegisterMetaTypeStreamOperators<Greedy>("Greedy");
    GreedyReceiver receiver;
    QexSlotActivator activator("k", SIGNAL(greedy(Greedy)), &receiver, SLOT(take(Greedy)));
    ASSERT_TRUE(activator.isValid());
    MessageCapture log;
    // The value bytes do not matter, because the reader throws before it reads them.
    activator.activate(signalPayload("k", "greedy(Greedy)", {"Greedy"}, {QByteArray("x")}));
    EXPECT_EQ(receiver.calls, 0);
    EXPECT_TRUE(log.contains(QtWarningMsg, "Can't load from stream type Greedy"));
}

// Destroying the receiver in the same thread makes the activator invalid. activatingReciver() then
// returns null, and a later payload is dropped with no message.
TEST(QexSlotActivatorTest, DoesNothingOnceItsReceiverIsDestroyed)
{
    auto receiver = std::make_unique<Receiver>();
    QexSlotActivator activator("k", SIGNAL(number(int)), receiver.get(), SLOT(takeInt(int)));
    receiver.reset();
    EXPECT_FALSE(activator.isValid());
    EXPECT_EQ(activator.activatingReciver(), nullptr);
    MessageCapture log;
    activator.activate(signalPayload("k", "number(int)", {"int"}, {streamed(qint32(1))}));
    EXPECT_TRUE(log.messages.empty());
}

// The activator is destroyed in the inner scope before the queued call runs. The worker therefore
// needs its own copies of the loaded values. The string is long so that it is stored on the heap
// rather than inline.
TEST(QexSlotActivatorTest, QueuesTheCallToAReceiverInAnotherThreadWithItsOwnCopies)
{
    QThread thread;
    thread.start();
    auto receiver = std::make_unique<Receiver>();
    receiver->moveToThread(&thread);
    // Counts emissions of called(), which the worker emits from inside the slot.
    QSignalSpy called(receiver.get(), &Receiver::called);
    {
        QexSlotActivator activator("k", SIGNAL(pair(int, QString)), receiver.get(),
                                   SLOT(takeIntString(int, QString)));
        activator.activate(
            signalPayload("k", "pair(int,QString)", {"int", "QString"},
                          {streamed(qint32(9)),
                           streamed(QStringLiteral("a long enough text to live on the heap"))}));
    }
    // Queued after the call, so the call has run once this returns.
    QMetaObject::invokeMethod(
        receiver.get(), [] {}, Qt::BlockingQueuedConnection);
    EXPECT_EQ(called.count(), 1);
    // The thread is stopped and joined before receiver->calls is read, so the main thread never
    // reads the list while the worker can still write to it.
    thread.quit();
    thread.wait();
    EXPECT_EQ(receiver->calls,
              QStringList({"takeIntString(9,a long enough text to live on the heap)"}));
}

// The receiver is deleted on its own thread, not through the activator's thread.
TEST(QexSlotActivatorTest, CallsNothingOnceAReceiverInAnotherThreadIsDestroyedThere)
{
    QThread thread;
    thread.start();
    auto* receiver = new Receiver;
    receiver->moveToThread(&thread);
    QexSlotActivator activator("k", SIGNAL(number(int)), receiver, SLOT(takeInt(int)));
    ASSERT_TRUE(activator.isValid());
    // The activator's thread hears of the destruction only through a queued call that has not
    // run yet when the next payload arrives.
    QMetaObject::invokeMethod(
        receiver, [receiver] { delete receiver; }, Qt::BlockingQueuedConnection);
    // The activator reports the loss at once, even though the existing comment says the queued
    // notice has not run yet.
    EXPECT_FALSE(activator.isValid());
    EXPECT_EQ(activator.activatingReciver(), nullptr);
    MessageCapture log;
    // Must neither call the deleted receiver nor log a warning.
    activator.activate(signalPayload("k", "number(int)", {"int"}, {streamed(qint32(1))}));
    thread.quit();
    thread.wait();
    // Checked only after the worker thread has been joined.
    EXPECT_TRUE(log.messages.empty());
}

} // namespace

#include "moc_signal_test_objects.cpp"
#include "qex_slot_activator_test.moc"
