/*
 * Exercises QexMethodTranslator from both ends of a call. One instance, caller, packs calls into
 * byte payloads emitted by methodPacked. Another, callee, unpacks them with activateMethod,
 * invokes methods registered on a Respondent under a key, and emits answers through answerPacked.
 * The caller's activateAnswer then turns each answer into a call of a Requester slot. Tests either
 * feed one end payloads built by the support helpers, or join both ends with connectEnds so a call
 * travels the whole loop; an error answer carries an empty type with the message as its value.
 */
#include <remote_objects/qex_method_translator.h>

#include "remote_objects_test_support.h"
#include "translator_test_support.h"

#include <message_capture.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <functional>
#include <memory>

// Known to the meta-object system by name only.
struct Unregistered
{
    int value = 0;
};

// Each invokable method records its own name in calls before returning, so the tests can tell
// which method, and which overload, the callee actually ran, and can check that refused calls ran
// nothing.
class Respondent : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE QByteArray state_answer() const
    {
        calls << "state_answer()";
        return "state";
    }
    Q_INVOKABLE void test_state() const { calls << "test_state()"; }
    Q_INVOKABLE int add(int a, int b)
    {
        calls << "add(int,int)";
        return a + b;
    }
    Q_INVOKABLE QString echo(const QString& text)
    {
        calls << "echo(QString)";
        return text;
    }
    Q_INVOKABLE QString echo(int value)
    {
        calls << "echo(int)";
        return QString::number(value);
    }
    // Ten parameters is the most a call may carry; the refusal tests show eleven rejected with
    // "must be <= 10".
    Q_INVOKABLE int sum(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9,
                        int a10)
    {
        calls << "sum";
        return a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10;
    }
    // take and make use Unregistered, which has no stream operators registration, so the callee
    // can neither load it as an argument nor save it as a result; keep uses NoStream, which is
    // registered but cannot be loaded from a stream.
    Q_INVOKABLE void take(const Unregistered&) { calls << "take"; }
    Q_INVOKABLE Unregistered make()
    {
        calls << "make";
        return {};
    }
    Q_INVOKABLE void keep(const NoStream&) { calls << "keep"; }
    // Returns the name of the thread the method runs in, which shows whether the callee invoked it
    // in the respondent's own thread.
    Q_INVOKABLE QString thread_name() const
    {
        calls << "thread_name()";
        return QThread::currentThread()->objectName();
    }

    // Mutable so the const invokables can append to it as well.
    mutable QStringList calls;
};

// Answer target whose slots store what they receive in received, in order; onPair takes two
// parameters and so serves only as a slot the caller must refuse, since an answer delivers one
// value.
class Requester : public QObject
{
    Q_OBJECT
public slots:
    void onByteArray(const QByteArray& value) { received << value; }
    void onInt(int value) { received << value; }
    void onString(const QString& value) { received << value; }
    void onDone() { received << QStringLiteral("done"); }
    void onPair(int, int) {}

public:
    QVariantList received;
};

namespace {

using namespace remint_test;

// Eighteen bytes long, which is the 0x12 length prefix seen in the expected payloads.
const QByteArray KEY = "service_controller";

class MethodCallTest : public ::testing::Test
{
protected:
    MethodCallTest()
    {
        // Registers NoStream under its name so keep(NoStream) can be matched; the refusal cases
        // rely on the type being known but lacking stream operators.
        qRegisterMetaType<NoStream>("NoStream");
        // Signatures carry the "0" code prefix that Qt's METHOD macro adds, and answer slots
        // elsewhere the SLOT prefix "1"; both overloads of echo are registered separately under
        // the one key.
        for (const char* method :
             {"0state_answer()", "0test_state()", "0add(int,int)", "0echo(QString)", "0echo(int)",
              "0sum(int,int,int,int,int,int,int,int,int,int)", "0take(Unregistered)", "0make()",
              "0keep(NoStream)", "0thread_name()"}) {
            EXPECT_TRUE(callee.connectMethod(KEY, &respondent, method)) << method;
        }
    }
    ~MethodCallTest() override
    {
        // Processes deferred deletions still posted, so objects deleted with deleteLater during a
        // test are gone before the members are destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Joins the two ends in a loop; since every object here lives in the test thread, a call, its
    // invocation and its answer can all finish inside callMethod, as the round-trip test expects.
    void connectEnds()
    {
        QObject::connect(&caller, &QexMethodTranslator::methodPacked, &callee,
                         &QexMethodTranslator::activateMethod);
        QObject::connect(&callee, &QexMethodTranslator::answerPacked, &caller,
                         &QexMethodTranslator::activateAnswer);
    }

    // Sends a call that waits for its answer in Requester::onByteArray; returns its id.
    qint32 pendingCall()
    {
        EXPECT_TRUE(
            caller.callMethod(KEY, "0state_answer()", &requester, "1onByteArray(QByteArray)"));
        // The first four bytes of the newest payload are the call id, read as a big-endian
        // unsigned value and cast to a signed id.
        return qint32(qFromBigEndian<quint32>(payloadOf(calls, calls.count() - 1).constData()));
    }

    orb::test::MessageCapture log;
    QexMethodTranslator caller;
    QexMethodTranslator callee;
    Respondent respondent;
    Requester requester;
    // Declared after the translators, so the spies are built after them and destroyed before them.
    QSignalSpy calls{&caller, &QexMethodTranslator::methodPacked};
    QSignalSpy answers{&callee, &QexMethodTranslator::answerPacked};
};

TEST_F(MethodCallTest, PacksACallWithoutAnswer)
{
    // With no requester the id is zero and the answer type is empty, and the type and value lists
    // both have count zero, giving the three trailing zero words.
    ASSERT_TRUE(caller.callMethod(KEY, "0state_answer()"));
    ASSERT_EQ(calls.count(), 1);
    EXPECT_EQ(payloadOf(calls, 0).toHex(' '),
              (hex("00000000 00000012") + "service_controller" + hex("0000000e") +
               "state_answer()" + hex("00000000 00000000 00000000"))
                  .toHex(' '));
}

TEST_F(MethodCallTest, PacksACallWithAnswerSlotAndArguments)
{
    // The method and slot signatures are given loosely (spaces, const int&); the payload shows
    // them normalised to add(int,int), with an answer type of int taken from the slot's parameter.
    ASSERT_TRUE(caller.callMethod(KEY, "0add( int, int )", &requester, "1onInt(const int&)",
                                  Q_ARG(int, 2), Q_ARG(int, -1)));
    ASSERT_EQ(calls.count(), 1);
    const QByteArray payload = payloadOf(calls, 0);
    // An answered call gets a non-zero id whose value depends on earlier calls, so only the rest
    // of the payload is compared.
    EXPECT_NE(payload.left(4), hex("00000000"));
    // After the key and method come the answer type field "int", then the type list (count 2, two
    // length-prefixed "int"), then the value list (count 2, each value a 4-byte field: 2, and -1
    // as ffffffff).
    EXPECT_EQ(payload.mid(4).toHex(' '),
              (hex("00000012") + "service_controller" + hex("0000000c") + "add(int,int)" +
               hex("00000003") + "int" + hex("00000002 00000003") + "int" + hex("00000003") +
               "int" + hex("00000002 00000004 00000002 00000004 ffffffff"))
                  .toHex(' '));
}

TEST_F(MethodCallTest, CountsIdsOnlyForCallsThatWantAnAnswer)
{
    const qint32 first = pendingCall();
    // A call with no requester, here with two invalid QVariant arguments, takes id zero and does
    // not advance the counter, so the next answered call's id is first + 1.
    ASSERT_TRUE(caller.callMethod(KEY, "0state_answer()", QVariant(), QVariant()));
    const qint32 second = pendingCall();
    EXPECT_GE(first, 1);
    EXPECT_EQ(payloadOf(calls, 1).left(4), hex("00000000"));
    EXPECT_EQ(second, first + 1);
}

struct AnswerCase
{
    const char* name;
    QByteArray call;
    std::vector<QByteArray> answers;
    QStringList calls;
};

TEST_F(MethodCallTest, AnswersCallsFromThePeer)
{
    // A name no respondent can have goes back as its start only, not as much as the peer sent.
    const QByteArray longName(1024 * 1024, 'n');
    // 1048576 bytes minus the 256 kept leaves 1048320, the count stated after the kept start.
    const QByteArray longNameStart = QByteArray(256, 'n') + "... (1048320 more bytes)";
    // An id of zero means the caller wants no answer: the method still runs but nothing is
    // emitted, except that an unknown key is reported even then. A refused call answers with an
    // empty type and the error text, and runs nothing; an empty answer type still runs the method
    // and answers with empty type and value.
    const AnswerCase cases[] = {
        {"result as a byte array",
         callPayload(5, KEY, "state_answer()", "QByteArray", list({}), list({})),
         {hex("00000005 00000012") + KEY + hex("0000000e") + "state_answer()" + hex("0000000a") +
          "QByteArray" + hex("00000009 00000005") + "state"},
         {"state_answer()"}},
        {"no answer wanted",
         callPayload(0, KEY, "state_answer()", "QByteArray", list({}), list({})),
         {},
         {"state_answer()"}},
        {"no answer type",
         callPayload(7, KEY, "state_answer()", "", list({}), list({})),
         {answerPayload(7, KEY, "state_answer()", "", "")},
         {"state_answer()"}},
        {"arguments",
         callPayload(8, KEY, "add(int,int)", "int", list({"int", "int"}),
                     list({intValue(2), intValue(40)})),
         {answerPayload(8, KEY, "add(int,int)", "int", intValue(42))},
         {"add(int,int)"}},
        {"the overload named",
         callPayload(9, KEY, "echo(int)", "QString", list({"int"}), list({intValue(7)})),
         {answerPayload(9, KEY, "echo(int)", "QString", stringValue("7"))},
         {"echo(int)"}},
        {"answer type other than the result type",
         callPayload(3, KEY, "state_answer()", "int", list({}), list({})),
         {answerPayload(3, KEY, "state_answer()", "",
                        "The answer and method types are different ( int and QByteArray )")},
         {}},
        {"unknown key, no answer wanted",
         callPayload(0, "nokey", "state_answer()", "", list({}), list({})),
         {answerPayload(0, "nokey", "state_answer()", "",
                        "There is no method respondent with key nokey")},
         {}},
        {"result type unknown to the meta-type system",
         callPayload(6, KEY, "make()", "Unregistered", list({}), list({})),
         {answerPayload(6, KEY, "make()", "",
                        "The type Unregistered has no stream operators registration")},
         {}},
        {"result type unknown, no answer wanted",
         callPayload(0, KEY, "make()", "Unregistered", list({}), list({})),
         {},
         {"make"}},
        {"unknown method",
         callPayload(4, KEY, "nothing()", "", list({}), list({})),
         {answerPayload(4, KEY, "nothing()", "", "There is no respondent with method nothing()")},
         {}},
        {"unknown method of a MiB",
         callPayload(4, KEY, longName, "", list({}), list({})),
         {answerPayload(4, KEY, longNameStart, "",
                        "There is no respondent with method " + longNameStart)},
         {}},
        {"unknown key of a MiB",
         callPayload(0, longName, "state_answer()", "", list({}), list({})),
         {answerPayload(0, longNameStart, "state_answer()", "",
                        "There is no method respondent with key " + longNameStart)},
         {}},
    };
    // Spies and the call record are cleared per case, so each case is judged only on its own
    // answers and invocations.
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        respondent.calls.clear();
        callee.activateMethod(c.call);
        EXPECT_EQ(hexPayloadsOf(answers), hexOf(c.answers));
        EXPECT_EQ(respondent.calls, c.calls);
    }
}

struct MalformedCall
{
    const char* name;
    QByteArray call;
    QByteArray key;
    QByteArray method;
    QByteArray error;
};

TEST_F(MethodCallTest, RefusesCallsThatCannotBeCarriedOutExactly)
{
    // Builds an argument type list and a value list, each a count of 11 followed by eleven fields,
    // one past the limit of ten.
    QByteArray eleven = u32(11);
    QByteArray elevenInts = u32(11);
    for (int i = 0; i < 11; ++i) {
        eleven += field("int");
        elevenInts += field(intValue(i));
    }
    // Every case carries id 11 and must yield one error answer naming as much of the key and
    // method as was read before the failure, so a payload cut after the id answers with both
    // empty. Counts are checked against the limit before types are compared with values, and a
    // value must fill exactly the size of its type, so a 2-byte or 5-byte int is refused.
    const MalformedCall cases[] = {
        {"truncated after the id", u32(11), "", "", "Malformed method call"},
        {"a key longer than the payload", u32(11) + u32(0x7fffffff) + "k", "", "",
         "Malformed method call"},
        {"truncated inside the method", u32(11) + field(KEY) + u32(12) + "add(", KEY, "",
         "Malformed method call"},
        {"truncated inside the values",
         callPayload(11, KEY, "add(int,int)", "int", list({"int", "int"}),
                     u32(2) + field(intValue(1))),
         KEY, "add(int,int)", "Malformed method call"},
        {"eleven arguments", callPayload(11, KEY, "add(int,int)", "int", eleven, elevenInts), KEY,
         "add(int,int)", "There are many arguments 11, must be <= 10"},
        {"eleven values",
         callPayload(11, KEY, "add(int,int)", "int", list({"int", "int"}), elevenInts), KEY,
         "add(int,int)", "There are many arguments 11, must be <= 10"},
        {"a huge argument count", callPayload(11, KEY, "add(int,int)", "int", u32(0xffffffff), ""),
         KEY, "add(int,int)", "There are many arguments 4294967295, must be <= 10"},
        {"fewer values than types",
         callPayload(11, KEY, "add(int,int)", "int", list({"int", "int"}), list({intValue(1)})),
         KEY, "add(int,int)", "Different counts of types and arguments"},
        {"argument types of another overload",
         callPayload(11, KEY, "echo(int)", "QString", list({"QString"}), list({stringValue("x")})),
         KEY, "echo(int)", "The method signature echo(int) not correspond to inputed types"},
        {"too few arguments",
         callPayload(11, KEY, "add(int,int)", "int", list({"int"}), list({intValue(1)})), KEY,
         "add(int,int)", "The method signature add(int,int) not correspond to inputed types"},
        {"argument type unknown to the meta-type system",
         callPayload(11, KEY, "take(Unregistered)", "", list({"Unregistered"}),
                     list({intValue(1)})),
         KEY, "take(Unregistered)", "The type Unregistered has no stream operators registration"},
        {"argument type without stream operators",
         callPayload(11, KEY, "keep(NoStream)", "", list({"NoStream"}), list({intValue(1)})), KEY,
         "keep(NoStream)", "Can't load from stream type NoStream"},
        {"value shorter than its type",
         callPayload(11, KEY, "add(int,int)", "int", list({"int", "int"}),
                     list({hex("0001"), intValue(1)})),
         KEY, "add(int,int)", "Can't load from stream type int"},
        {"value longer than its type",
         callPayload(11, KEY, "add(int,int)", "int", list({"int", "int"}),
                     list({intValue(1), intValue(1) + hex("00")})),
         KEY, "add(int,int)", "Can't load from stream type int"},
    };
    for (const MalformedCall& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        log.clear();
        callee.activateMethod(c.call);
        ASSERT_EQ(answers.count(), 1);
        EXPECT_EQ(payloadOf(answers, 0).toHex(' '),
                  answerPayload(11, c.key, c.method, "", c.error).toHex(' '));
        // The same error text must also be logged as a warning.
        EXPECT_TRUE(log.contains(QtWarningMsg, QString::fromLatin1(c.error)));

        // A caller that wants no answer gets none, and nothing runs either.
        answers.clear();
        // mid(4) drops the four-byte id, so u32(0) takes its place and the rest of the payload is
        // unchanged.
        callee.activateMethod(u32(0) + c.call.mid(4));
        EXPECT_EQ(answers.count(), 0);
    }
    // No case, answered or not, may have invoked any respondent method.
    EXPECT_EQ(respondent.calls, QStringList());
}

struct RoundTrip
{
    const char* name;
    // Performs the call on the caller end and returns what callMethod returned.
    std::function<bool(QexMethodTranslator&, Requester&)> call;
    QVariantList received;
    QStringList calls;
};

TEST_F(MethodCallTest, CarriesCallsAndAnswersBetweenTwoEnds)
{
    connectEnds();
    // Arguments may be given as Q_ARG or as QVariant; for echo the named overload decides which
    // method runs, and ten QVariant arguments reach sum as 1 to 10, whose total is 55.
    const RoundTrip cases[] = {
        {"byte array result",
         [](QexMethodTranslator& t, Requester& r) {
             return t.callMethod(KEY, "0state_answer()", &r, "1onByteArray(QByteArray)");
         },
         {QByteArray("state")},
         {"state_answer()"}},
        {"generic arguments",
         [](QexMethodTranslator& t, Requester& r) {
             return t.callMethod(KEY, "0add(int,int)", &r, "1onInt(int)", Q_ARG(int, 40),
                                 Q_ARG(int, 2));
         },
         {42},
         {"add(int,int)"}},
        {"variant argument picks its overload",
         [](QexMethodTranslator& t, Requester& r) {
             return t.callMethod(KEY, "0echo(QString)", &r, "1onString(QString)",
                                 QVariant(QStringLiteral("hi")));
         },
         {QStringLiteral("hi")},
         {"echo(QString)"}},
        {"the other overload",
         [](QexMethodTranslator& t, Requester& r) {
             return t.callMethod(KEY, "0echo(int)", &r, "1onString(QString)", QVariant(5));
         },
         {QStringLiteral("5")},
         {"echo(int)"}},
        {"slot without parameter",
         [](QexMethodTranslator& t, Requester& r) {
             return t.callMethod(KEY, "0test_state()", &r, "1onDone()");
         },
         {QStringLiteral("done")},
         {"test_state()"}},
        {"ten arguments",
         [](QexMethodTranslator& t, Requester& r) {
             return t.callMethod(KEY, "0sum(int,int,int,int,int,int,int,int,int,int)", &r,
                                 "1onInt(int)", QVariant(1), QVariant(2), QVariant(3), QVariant(4),
                                 QVariant(5), QVariant(6), QVariant(7), QVariant(8), QVariant(9),
                                 QVariant(10));
         },
         {55},
         {"sum"}},
        {"no answer wanted",
         [](QexMethodTranslator& t, Requester&) {
             return t.callMethod(KEY, "0add(int,int)", Q_ARG(int, 1), Q_ARG(int, 1));
         },
         {},
         {"add(int,int)"}},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        requester.received.clear();
        respondent.calls.clear();
        log.clear();
        // Results are checked as soon as the call returns, so the whole round trip must complete
        // within it.
        EXPECT_TRUE(c.call(caller, requester));
        EXPECT_EQ(requester.received, c.received);
        EXPECT_EQ(respondent.calls, c.calls);
        // The streamed message reads the first logged message; gtest builds it only when the
        // expectation fails, that is, when messages is not empty.
        EXPECT_TRUE(log.messages.empty()) << log.messages.front().text.toStdString();
    }
}

TEST_F(MethodCallTest, CallsTheRespondentInItsOwnThread)
{
    connectEnds();
    // The expected result "worker" shows the method running on the worker's thread, so the answer
    // may come back only after callMethod returns.
    WorkerThread worker(respondent);
    QSignalSpy delivered(&callee, &QexMethodTranslator::answerPacked);
    ASSERT_TRUE(caller.callMethod(KEY, "0thread_name()", &requester, "1onString(QString)"));
    // The answer may already have been emitted; otherwise wait runs an event loop for up to five
    // seconds until it comes.
    EXPECT_TRUE(delivered.count() == 1 || delivered.wait(5000));
    worker.stop();
    EXPECT_EQ(requester.received, QVariantList{QStringLiteral("worker")});
}

struct CallerRefusal
{
    const char* name;
    std::function<bool(QexMethodTranslator&, Requester&)> call;
    QString warning;
};

TEST_F(MethodCallTest, RefusesToSendCallsThatCannotBeAnswered)
{
    // An empty key or a null method is refused without warning text; the other cases must log the
    // quoted warning. Argument types are compared with the signature as given, so the type name
    // const QString& from Q_ARG does not match QString.
    const CallerRefusal cases[] = {
        {"empty key",
         [](QexMethodTranslator& t, Requester&) { return t.callMethod("", "0state_answer()"); },
         ""},
        {"no method", [](QexMethodTranslator& t, Requester&) { return t.callMethod(KEY, nullptr); },
         ""},
        {"requester without the slot",
         [](QexMethodTranslator& t, Requester& r) {
             return t.callMethod(KEY, "0state_answer()", &r, "1missing(int)");
         },
         "QexMethodTranslator: Requester has no a slot missing(int)"},
        {"slot with two parameters",
         [](QexMethodTranslator& t, Requester& r) {
             return t.callMethod(KEY, "0state_answer()", &r, "1onPair(int,int)");
         },
         "QexMethodTranslator: The slot onPair(int,int) has many input values but must be one"},
        {"arguments of other types",
         [](QexMethodTranslator& t, Requester& r) {
             return t.callMethod(KEY, "0add(int,int)", &r, "1onInt(int)",
                                 QVariant(QStringLiteral("1")), QVariant(2));
         },
         "QexMethodTranslator: The method signature add(int,int) not correspond to inputed "
         "types"},
        {"argument type not normalised",
         [](QexMethodTranslator& t, Requester&) {
             const QString text;
             return t.callMethod(KEY, "0echo(QString)", Q_ARG(const QString&, text));
         },
         "QexMethodTranslator: The method signature echo(QString) not correspond to inputed "
         "types"},
        {"argument without stream operators",
         [](QexMethodTranslator& t, Requester&) {
             const NoStream value;
             return t.callMethod(KEY, "0keep(NoStream)", Q_ARG(NoStream, value));
         },
         "QexMethodTranslator: The type NoStream has no stream operators registration"},
    };
    for (const CallerRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_FALSE(c.call(caller, requester));
        expectWarning(log, c.warning);
    }
    // A refused call must emit nothing.
    EXPECT_EQ(calls.count(), 0);
}

struct ReceivedAnswer
{
    const char* name;
    QByteArray type;
    QByteArray value;
    QVariantList received;
    QString warning;
};

TEST_F(MethodCallTest, DeliversOnlyAnswersOfTheTypeAskedFor)
{
    // An empty type with a value is an error report and is only logged; an empty type with no
    // value is instead treated as a result of the wrong type. A value that fails to load as the
    // asked type is dropped as well.
    const ReceivedAnswer cases[] = {
        {"result", "QByteArray", field("x"), {QByteArray("x")}, ""},
        {"error", "", "boom", {}, "Call method error: boom"},
        {"another type", "int", intValue(1), {}, "differs from the expected type QByteArray"},
        {"value that does not load",
         "QByteArray",
         hex("0000"),
         {},
         "Can't load from stream type QByteArray"},
        {"no result", "", "", {}, "differs from the expected type QByteArray"},
    };
    for (const ReceivedAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        requester.received.clear();
        log.clear();
        // Each case opens a fresh pending call, so its answer uses a new id.
        const qint32 id = pendingCall();
        const QByteArray answer = answerPayload(id, KEY, "state_answer()", c.type, c.value);
        caller.activateAnswer(answer);
        EXPECT_EQ(requester.received, c.received);
        expectWarning(log, c.warning);

        // The call is answered once; a second answer finds nobody waiting.
        log.clear();
        caller.activateAnswer(answer);
        EXPECT_TRUE(
            log.contains(QtWarningMsg, "QexMethodTranslator: There is no answer requester"));
        EXPECT_EQ(requester.received, c.received);
    }
}

TEST_F(MethodCallTest, WarnsOfAnswersNobodyWaitsFor)
{
    // None of these three answers matches a pending call: an unknown id, id zero carrying an
    // error, and one cut off after the key. Each logs that no requester waits; the error text is
    // still logged for id zero, and the cut one is also reported as malformed.
    const QByteArray unknownId =
        answerPayload(99999, KEY, "state_answer()", "QByteArray", field("x"));
    const QByteArray zeroId = answerPayload(0, KEY, "state_answer()", "", "no key");
    const QByteArray truncated = u32(99999) + field(KEY);
    caller.activateAnswer(unknownId);
    caller.activateAnswer(zeroId);
    caller.activateAnswer(truncated);
    EXPECT_EQ(log.count(QtWarningMsg, "QexMethodTranslator: There is no answer requester"), 3);
    EXPECT_TRUE(log.contains(QtWarningMsg, "Call method error: no key"));
    EXPECT_TRUE(log.contains(QtWarningMsg, "QexMethodTranslator: Malformed method answer"));
    EXPECT_TRUE(requester.received.isEmpty());
}

TEST_F(MethodCallTest, ForgetsTheCallsOfADisconnectedRequesterSlot)
{
    connectEnds();
    // Breaks the answer path so answers pile up in the spy instead of reaching the caller at once,
    // which lets disconnectRequester run between call and answer.
    QObject::disconnect(&callee, &QexMethodTranslator::answerPacked, &caller,
                        &QexMethodTranslator::activateAnswer);
    ASSERT_TRUE(caller.callMethod(KEY, "0state_answer()", &requester, "1onByteArray(QByteArray)"));
    ASSERT_TRUE(caller.callMethod(KEY, "0add(int,int)", &requester, "1onInt(int)", Q_ARG(int, 1),
                                  Q_ARG(int, 2)));
    // The slot is named in a non-normalised form yet still matches onByteArray(QByteArray); only
    // that slot's pending call is dropped, so of the two answers just add's result 3 is delivered
    // and the other logs one warning.
    caller.disconnectRequester(&requester, "1onByteArray(const QByteArray&)");
    for (int i = 0; i < answers.count(); ++i) {
        caller.activateAnswer(payloadOf(answers, i));
    }
    EXPECT_EQ(requester.received, QVariantList{3});
    EXPECT_EQ(log.count(QtWarningMsg, "QexMethodTranslator: There is no answer requester"), 1);
}

TEST_F(MethodCallTest, RegistersEachSignatureForOneObject)
{
    Respondent other;
    // Registering the same signature again for the same object succeeds; only another object under
    // the same key and signature is refused.
    EXPECT_TRUE(callee.connectMethod(KEY, &respondent, "0state_answer()"));
    EXPECT_FALSE(callee.connectMethod(KEY, &other, "0state_answer()"));
    EXPECT_TRUE(log.contains(QtWarningMsg, "QexMethodTranslator: The respondent already exists"));
    EXPECT_FALSE(callee.connectMethod(KEY, &other, "0nothing()"));
    EXPECT_TRUE(
        log.contains(QtWarningMsg, "QexMethodTranslator: The respondent has no method nothing()"));
    EXPECT_FALSE(callee.connectMethod(KEY, nullptr, "0state_answer()"));
    EXPECT_TRUE(
        log.contains(QtWarningMsg, "QexMethodTranslator: Incorrect inputs: respondent or method"));

    // Removes every registration of respondent; with no respondent left, the key itself is then
    // reported as unknown.
    callee.disconnectMethods(&respondent);
    callee.activateMethod(callPayload(1, KEY, "state_answer()", "", list({}), list({})));
    ASSERT_EQ(answers.count(), 1);
    EXPECT_EQ(payloadOf(answers, 0),
              answerPayload(1, KEY, "state_answer()", "",
                            "There is no method respondent with key service_controller"));
}

TEST_F(MethodCallTest, PrunesARespondentThatWasDestroyed)
{
    auto gone = std::make_unique<Respondent>();
    ASSERT_TRUE(callee.connectMethod("gone", gone.get(), "0state_answer()"));
    gone.reset();
    // The first call after destruction reports the method missing and the second reports the key
    // missing, so the dead entry and then the emptied key were dropped.
    const QByteArray call = callPayload(2, "gone", "state_answer()", "", list({}), list({}));
    callee.activateMethod(call);
    callee.activateMethod(call);
    ASSERT_EQ(answers.count(), 2);
    EXPECT_EQ(payloadOf(answers, 0),
              answerPayload(2, "gone", "state_answer()", "",
                            "There is no respondent with method state_answer()"));
    EXPECT_EQ(payloadOf(answers, 1), answerPayload(2, "gone", "state_answer()", "",
                                                   "There is no method respondent with key gone"));
}

TEST_F(MethodCallTest, RegistersEveryMethodOfAnObject)
{
    QexMethodTranslator translator;
    Respondent all;
    // The returned count equals methodCount(), so methods inherited from QObject are registered
    // along with Respondent's own.
    EXPECT_EQ(translator.connectAllMethods("all", &all),
              Respondent::staticMetaObject.methodCount());
    QSignalSpy spy(&translator, &QexMethodTranslator::answerPacked);
    translator.activateMethod(callPayload(6, "all", "add(int,int)", "int", list({"int", "int"}),
                                          list({intValue(1), intValue(2)})));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(payloadOf(spy, 0), answerPayload(6, "all", "add(int,int)", "int", intValue(3)));
}

} // namespace

#include "qex_method_translator_test.moc"
