/*
 * Exercises QexPropertyTranslator in the same two-end arrangement as the method tests. A caller
 * packs property reads (getPropertyPacked, with an id and an answer type taken from the reader
 * slot) and writes (setPropertyPacked, with no id). A callee reads or writes properties of a
 * Holder registered under a key, answering reads through answerPacked. The caller's activateAnswer
 * hands a read's value to the waiting Reader slot once, and only when the answer's type matches.
 * Writes are never answered, so their failures are only logged, and read ids are counted apart
 * from method-call ids.
 */
#include <remote_objects/qex_method_translator.h>
#include <remote_objects/qex_property_translator.h>

#include "remote_objects_test_support.h"

#include <message_capture.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <functional>
#include <memory>

// Registered, but without stream operators.
struct NoStream
{
    int value = 0;
};
// Lets QVariant hold a NoStream, as QVariant::fromValue does in the write refusal test.
Q_DECLARE_METATYPE(NoStream)

class Holder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int level READ level WRITE setLevel)
    Q_PROPERTY(QString label READ label WRITE setLabel)
    Q_PROPERTY(int fixed READ fixed)
    Q_PROPERTY(QVariant nothing READ nothing)
    Q_PROPERTY(NoStream opaque READ opaque)
    Q_PROPERTY(QString threadName READ threadName)
    Q_PROPERTY(QVariant setting READ setting WRITE setSetting)
public:
    int level() const { return m_level; }
    void setLevel(int level) { m_level = level; }
    QString label() const { return m_label; }
    void setLabel(const QString& label) { m_label = label; }
    // fixed has no WRITE accessor, so writes to it fail with "Set property error".
    int fixed() const { return 3; }
    // Always invalid, so reading it answers "Property read error".
    QVariant nothing() const { return QVariant(); }
    // NoStream cannot be saved to a stream, so reading opaque fails.
    NoStream opaque() const { return {}; }
    // Shows which thread the callee read the property in.
    QString threadName() const { return QThread::currentThread()->objectName(); }
    QVariant setting() const { return m_setting; }
    void setSetting(const QVariant& setting) { m_setting = setting; }

private:
    // Starts at 1; the write test expects its first case to change it to 9.
    int m_level = 1;
    QString m_label = QStringLiteral("one");
    // An int held in a QVariant property, so a read asking for QVariant answers with the variant's
    // own stream form.
    QVariant m_setting = 5;
};

// onDone takes no value and onPair two, so both are refused as read targets; the other slots
// record what they receive in order.
class Reader : public QObject
{
    Q_OBJECT
public slots:
    void onInt(int value) { received << value; }
    void onString(const QString& value) { received << value; }
    void onByteArray(const QByteArray& value) { received << value; }
    void onDone() {}
    void onPair(int, int) {}

public:
    QVariantList received;
};

namespace {

using namespace remint_test;

// Eight bytes, the 00000008 length prefix in the expected payloads.
const QByteArray KEY = "settings";

// First argument of the i-th emission recorded by spy, read as bytes.
QByteArray payloadOf(const QSignalSpy& spy, int i)
{
    return spy.at(i).at(0).toByteArray();
}

// Read request: big-endian id, then key, property and answer type as length-prefixed fields.
QByteArray readPayload(qint32 id, const QByteArray& key, const QByteArray& property,
                       const QByteArray& answerType)
{
    return u32(quint32(id)) + field(key) + field(property) + field(answerType);
}

// Write request: no id, since writes are never answered; then key, property, value type and
// serialised value.
QByteArray writePayload(const QByteArray& key, const QByteArray& property, const QByteArray& type,
                        const QByteArray& value)
{
    return field(key) + field(property) + field(type) + field(value);
}

class PropertyTest : public ::testing::Test
{
protected:
    PropertyTest()
    {
        qRegisterMetaType<NoStream>("NoStream");
        holder.setObjectName("holder");
        // objectName is QObject's own property and is registered just like Holder's.
        for (const char* property : {"3objectName", "3level", "3label", "3fixed", "3nothing",
                                     "3opaque", "3threadName", "3setting"}) {
            EXPECT_TRUE(callee.connectProperty(KEY, &holder, property)) << property;
        }
    }
    ~PropertyTest() override
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void connectEnds()
    {
        QObject::connect(&caller, &QexPropertyTranslator::getPropertyPacked, &callee,
                         &QexPropertyTranslator::activateGetProperty);
        QObject::connect(&caller, &QexPropertyTranslator::setPropertyPacked, &callee,
                         &QexPropertyTranslator::activateSetProperty);
        QObject::connect(&callee, &QexPropertyTranslator::answerPacked, &caller,
                         &QexPropertyTranslator::activateAnswer);
    }

    // Sends a read of "level" that waits in Reader::onInt; returns its id.
    qint32 pendingRead()
    {
        EXPECT_TRUE(caller.getProperty(KEY, "3level", &reader, "1onInt(int)"));
        // The first four bytes of the newest read payload are its id, read big-endian.
        return qint32(qFromBigEndian<quint32>(payloadOf(reads, reads.count() - 1).constData()));
    }

    orb::test::MessageCapture log;
    QexPropertyTranslator caller;
    QexPropertyTranslator callee;
    Holder holder;
    Reader reader;
    QSignalSpy reads{&caller, &QexPropertyTranslator::getPropertyPacked};
    QSignalSpy writes{&caller, &QexPropertyTranslator::setPropertyPacked};
    QSignalSpy answers{&callee, &QexPropertyTranslator::answerPacked};
};

TEST_F(PropertyTest, PacksReadsAndWrites)
{
    // The read's answer type becomes QString, the normalised parameter type of onString(const
    // QString&).
    ASSERT_TRUE(caller.getProperty(KEY, "3objectName", &reader, "1onString(const QString&)"));
    ASSERT_TRUE(caller.setProperty(KEY, "3level", QVariant(7)));
    ASSERT_TRUE(caller.setProperty(KEY, "3label", Q_ARG(QString, QStringLiteral("ab"))));
    ASSERT_EQ(reads.count(), 1);
    // A read waiting for an answer gets a non-zero id.
    EXPECT_NE(payloadOf(reads, 0).left(4), hex("00000000"));
    EXPECT_EQ(payloadOf(reads, 0).mid(4).toHex(' '),
              (hex("00000008") + "settings" + hex("0000000a") + "objectName" + hex("00000007") +
               "QString")
                  .toHex(' '));
    ASSERT_EQ(writes.count(), 2);
    // level 7 travels as a 4-byte int field; label "ab" as the QString stream form, a byte length
    // of 4 then two UTF-16 code units, 8 bytes in all.
    EXPECT_EQ(payloadOf(writes, 0).toHex(' '),
              (hex("00000008") + "settings" + hex("00000005") + "level" + hex("00000003") + "int" +
               hex("00000004 00000007"))
                  .toHex(' '));
    EXPECT_EQ(payloadOf(writes, 1).toHex(' '),
              (hex("00000008") + "settings" + hex("00000005") + "label" + hex("00000007") +
               "QString" + hex("00000008 00000004 0061 0062"))
                  .toHex(' '));
}

TEST_F(PropertyTest, CountsReadIdsApartFromMethodCalls)
{
    QexMethodTranslator methods;
    const qint32 first = pendingRead();
    // A method call that wants an answer, made between the two reads, does not consume a read id.
    ASSERT_TRUE(methods.callMethod("any", "0onInt(int)", &reader, "1onInt(int)", QVariant(1)));
    const qint32 second = pendingRead();
    EXPECT_GE(first, 1);
    EXPECT_EQ(second, first + 1);
}

struct ReadCase
{
    const char* name;
    QByteArray request;
    std::vector<QByteArray> answers;
};

TEST_F(PropertyTest, AnswersReadsFromThePeer)
{
    // A read answers with the property's value only when the asked type equals the property's type
    // exactly, and an empty type is refused the same way. Failures answer with an empty type and
    // the error text; a request cut inside the property still answers with its key, while one with
    // id zero gets no answer.
    const ReadCase cases[] = {
        {"name as a string",
         readPayload(5, KEY, "objectName", "QString"),
         {answerPayload(5, KEY, "objectName", "QString", stringValue("holder"))}},
        {"number",
         readPayload(6, KEY, "level", "int"),
         {answerPayload(6, KEY, "level", "int", intValue(1))}},
        {"answer type other than the property's",
         readPayload(7, KEY, "objectName", "int"),
         {answerPayload(7, KEY, "objectName", "",
                        "The answer and property types are different ( int and QString )")}},
        {"no answer type",
         readPayload(8, KEY, "objectName", ""),
         {answerPayload(8, KEY, "objectName", "",
                        "The answer and property types are different (  and QString )")}},
        {"unknown key",
         readPayload(9, "nokey", "level", "int"),
         {answerPayload(9, "nokey", "level", "",
                        "There is no property respondent with key nokey")}},
        {"unknown property",
         readPayload(10, KEY, "parent", "int"),
         {answerPayload(10, KEY, "parent", "", "There is no respondent with property parent")}},
        {"invalid value",
         readPayload(11, KEY, "nothing", "QVariant"),
         {answerPayload(11, KEY, "nothing", "", "Property read error")}},
        {"value without stream operators",
         readPayload(12, KEY, "opaque", "NoStream"),
         {answerPayload(12, KEY, "opaque", "", "Can't save to stream type NoStream")}},
        {"truncated",
         u32(13) + field(KEY) + u32(5) + "lev",
         {answerPayload(13, KEY, "", "", "Malformed property request")}},
        {"truncated without id", u32(0) + field(KEY), {}},
        {"variant in its own form: type, null flag, value",
         readPayload(14, KEY, "setting", "QVariant"),
         {answerPayload(14, KEY, "setting", "QVariant", hex("00000002 00 00000005"))}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        callee.activateGetProperty(c.request);
        // Payloads are compared as hex text so a mismatch shows readable bytes.
        std::vector<QByteArray> got;
        for (int i = 0; i < answers.count(); ++i) {
            got.push_back(payloadOf(answers, i).toHex(' '));
        }
        std::vector<QByteArray> expected;
        for (const QByteArray& answer : c.answers) {
            expected.push_back(answer.toHex(' '));
        }
        EXPECT_EQ(got, expected);
    }
}

struct WriteCase
{
    const char* name;
    QByteArray request;
    int level;
    QString warning;
};

TEST_F(PropertyTest, WritesOnlyValuesOfThePropertysOwnType)
{
    // Cases run in order against one Holder: the first sets level to 9 and every later one must
    // leave it at 9. Unknown key, unknown property and empty type are dropped without a warning;
    // any type other than the property's own, even qlonglong carrying 5 in 8 bytes, is refused
    // with one.
    const WriteCase cases[] = {
        {"a value of the property's type", writePayload(KEY, "level", "int", intValue(9)), 9, ""},
        {"unknown key", writePayload("nokey", "level", "int", intValue(2)), 9, ""},
        {"unknown property", writePayload(KEY, "parent", "int", intValue(2)), 9, ""},
        {"no type", writePayload(KEY, "level", "", intValue(2)), 9, ""},
        {"a string for a number", writePayload(KEY, "level", "QString", stringValue("5")), 9,
         "QexPropertyTranslator: Refused a write of \"level\" with a value of type \"QString\""},
        {"a wider number", writePayload(KEY, "level", "qlonglong", intValue(0) + intValue(5)), 9,
         "QexPropertyTranslator: Refused a write of \"level\" with a value of type "
         "\"qlonglong\""},
        {"a type the meta-type system does not know",
         writePayload(KEY, "level", "Bogus", intValue(5)), 9,
         "QexPropertyTranslator: Refused a write of \"level\" with a value of type \"Bogus\""},
        {"a value that does not load", writePayload(KEY, "level", "int", hex("0005")), 9,
         "Can't load from stream type int"},
        {"a property that cannot be written", writePayload(KEY, "fixed", "int", intValue(5)), 9,
         "Set property error"},
        {"truncated", field(KEY) + field("level") + u32(3) + "in", 9,
         "QexPropertyTranslator: Refused a malformed write of \"level\""},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        callee.activateSetProperty(c.request);
        EXPECT_EQ(holder.level(), c.level);
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(log.messages.empty()) << log.messages.front().text.toStdString();
        } else {
            EXPECT_TRUE(log.contains(QtWarningMsg, c.warning))
                << (log.messages.empty() ? "" : log.messages.front().text.toStdString());
        }
    }
    // Writes never produce an answer, whether they succeed or fail.
    EXPECT_EQ(answers.count(), 0);
}

TEST_F(PropertyTest, WritesTheValueAVariantCarriesNotTheVariantAroundIt)
{
    // A QVariant holding the text "a": type id of QString, null flag, the text.
    callee.activateSetProperty(
        writePayload(KEY, "setting", "QVariant", hex("0000000a 00 00000002 0061")));
    // The property holds a QString, not a QVariant nested inside one.
    EXPECT_EQ(holder.setting().userType(), int(QMetaType::QString));
    EXPECT_EQ(holder.setting(), QVariant(QStringLiteral("a")));
    EXPECT_TRUE(log.messages.empty()) << log.messages.front().text.toStdString();
}

TEST_F(PropertyTest, CarriesReadsAndWritesBetweenTwoEnds)
{
    // Writes go first, so the reads return the new values 12 and "two"; each read's slot has run
    // before getProperty returns.
    connectEnds();
    EXPECT_TRUE(caller.setProperty(KEY, "3level", QVariant(12)));
    EXPECT_TRUE(caller.setProperty(KEY, "3label", QVariant(QStringLiteral("two"))));
    EXPECT_TRUE(caller.getProperty(KEY, "3level", &reader, "1onInt(int)"));
    EXPECT_TRUE(caller.getProperty(KEY, "3label", &reader, "1onString(QString)"));
    EXPECT_EQ(reader.received, (QVariantList{12, QStringLiteral("two")}));
    EXPECT_TRUE(log.messages.empty()) << log.messages.front().text.toStdString();
}

TEST_F(PropertyTest, ReadsThePropertyInItsObjectsThread)
{
    connectEnds();
    QThread worker;
    worker.setObjectName("worker");
    // Holder now lives in the worker thread, so the read must run there and its answer may arrive
    // after getProperty returns.
    holder.moveToThread(&worker);
    worker.start();
    QSignalSpy delivered(&callee, &QexPropertyTranslator::answerPacked);
    ASSERT_TRUE(caller.getProperty(KEY, "3threadName", &reader, "1onString(QString)"));
    // The answer may already have come; otherwise wait runs an event loop for up to five seconds.
    EXPECT_TRUE(delivered.count() == 1 || delivered.wait(5000));
    worker.quit();
    // The thread is stopped and joined before received is checked.
    worker.wait();
    EXPECT_EQ(reader.received, QVariantList{QStringLiteral("worker")});
}

struct ReaderRefusal
{
    const char* name;
    std::function<bool(QexPropertyTranslator&, Reader&)> request;
    QString warning;
};

TEST_F(PropertyTest, RefusesToSendRequestsThatCannotBeServed)
{
    // An empty key or a null reader is refused without a warning. A read target must take exactly
    // one value, so a slot with no parameter is refused too. A write is refused when its value
    // cannot be saved, including an invalid QVariant, whose type name is empty in the message.
    const ReaderRefusal cases[] = {
        {"empty key",
         [](QexPropertyTranslator& t, Reader& r) {
             return t.getProperty("", "3level", &r, "1onInt(int)");
         },
         ""},
        {"no requester",
         [](QexPropertyTranslator& t, Reader&) {
             return t.getProperty(KEY, "3level", nullptr, "1onInt(int)");
         },
         ""},
        {"requester without the slot",
         [](QexPropertyTranslator& t, Reader& r) {
             return t.getProperty(KEY, "3level", &r, "1missing(int)");
         },
         "QexMethodTranslator: Requester has no a slot missing(int)"},
        {"slot without parameter",
         [](QexPropertyTranslator& t, Reader& r) {
             return t.getProperty(KEY, "3level", &r, "1onDone()");
         },
         "QexMethodTranslator: The slot has no input valueonDone()"},
        {"slot with two parameters",
         [](QexPropertyTranslator& t, Reader& r) {
             return t.getProperty(KEY, "3level", &r, "1onPair(int,int)");
         },
         "QexMethodTranslator: The slot onPair(int,int) has many input values but must be one"},
        {"write without key",
         [](QexPropertyTranslator& t, Reader&) { return t.setProperty("", "3level", QVariant(1)); },
         ""},
        {"write of a value without stream operators",
         [](QexPropertyTranslator& t, Reader&) {
             return t.setProperty(KEY, "3opaque", QVariant::fromValue(NoStream()));
         },
         "Can't save to stream type NoStream"},
        {"write of an invalid value",
         [](QexPropertyTranslator& t, Reader&) { return t.setProperty(KEY, "3level", QVariant()); },
         "Can't save to stream type "},
    };
    for (const ReaderRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_FALSE(c.request(caller, reader));
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(log.messages.empty());
        } else {
            EXPECT_TRUE(log.contains(QtWarningMsg, c.warning));
        }
    }
    // Refused requests emit nothing on either signal.
    EXPECT_EQ(reads.count(), 0);
    EXPECT_EQ(writes.count(), 0);
}

struct ReceivedAnswer
{
    const char* name;
    QByteArray type;
    QByteArray value;
    QVariantList received;
    QStringList warnings;
};

TEST_F(PropertyTest, DeliversOnlyAnswersOfTheTypeAskedFor)
{
    // An empty type with a value is an error, logged twice; with no value it is still an error
    // here, unlike method answers, where it counts as a wrong type.
    const ReceivedAnswer cases[] = {
        {"value", "int", intValue(4), {4}, {}},
        {"error",
         "",
         "boom",
         {},
         {"QexPropertyTranslator: answer error boom", "Property request error: boom"}},
        {"another type", "QString", stringValue("4"), {}, {"differs from the expected type int"}},
        {"value that does not load", "int", hex("04"), {}, {"Can't load from stream type int"}},
        {"no type and no value", "", "", {}, {"QexPropertyTranslator: answer error"}},
    };
    for (const ReceivedAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        reader.received.clear();
        log.clear();
        // pendingRead opens a fresh read of level with onInt waiting, so every case answers a new
        // id.
        const QByteArray answer = answerPayload(pendingRead(), KEY, "level", c.type, c.value);
        caller.activateAnswer(answer);
        EXPECT_EQ(reader.received, c.received);
        for (const QString& warning : c.warnings) {
            EXPECT_TRUE(log.contains(QtWarningMsg, warning)) << warning.toStdString();
        }
        if (c.warnings.isEmpty()) {
            EXPECT_TRUE(log.messages.empty());
        }

        log.clear();
        // A second identical answer finds the read already removed, whatever the first outcome
        // was.
        caller.activateAnswer(answer);
        EXPECT_TRUE(log.contains(QtWarningMsg,
                                 "QexPropertyTranslator: There is no property_value requester"));
        EXPECT_EQ(reader.received, c.received);
    }
}

TEST_F(PropertyTest, ForgetsTheReadsOfADisconnectedRequester)
{
    const qint32 id = pendingRead();
    // Called without a slot, so every pending read of reader is dropped.
    caller.disconnectRequester(&reader);
    caller.activateAnswer(answerPayload(id, KEY, "level", "int", intValue(4)));
    EXPECT_TRUE(reader.received.isEmpty());
    EXPECT_TRUE(
        log.contains(QtWarningMsg, "QexPropertyTranslator: There is no property_value requester"));
}

TEST_F(PropertyTest, RegistersEachPropertyForOneObject)
{
    Holder other;
    EXPECT_TRUE(callee.connectProperty(KEY, &holder, "3level"));
    EXPECT_FALSE(callee.connectProperty(KEY, &other, "3level"));
    EXPECT_TRUE(log.contains(QtWarningMsg, "QexMethodTranslator: The respondent already exists"));
    // QObject has no property named parent, so the registration fails.
    EXPECT_FALSE(callee.connectProperty(KEY, &other, "3parent"));
    EXPECT_TRUE(
        log.contains(QtWarningMsg, "QexPropertyTranslator: The respondent has no property parent"));
    EXPECT_FALSE(callee.connectProperty(KEY, nullptr, "3level"));
    EXPECT_TRUE(log.contains(QtWarningMsg,
                             "QexMethodTranslator: Incorrect inputs: respondent or property"));
    // The returned count equals propertyCount(), which includes QObject's objectName along with
    // Holder's own properties.
    EXPECT_EQ(callee.connectAllProperties("all", &other), Holder::staticMetaObject.propertyCount());
}

TEST_F(PropertyTest, PrunesARespondentThatWasDestroyed)
{
    auto gone = std::make_unique<Holder>();
    ASSERT_TRUE(callee.connectProperty("gone", gone.get(), "3level"));
    gone.reset();
    // A write to a destroyed holder is dropped without any warning.
    callee.activateSetProperty(writePayload("gone", "level", "int", intValue(3)));
    EXPECT_TRUE(log.messages.empty());
    // By this read the key itself is no longer known.
    callee.activateGetProperty(readPayload(2, "gone", "level", "int"));
    ASSERT_EQ(answers.count(), 1);
    EXPECT_EQ(
        payloadOf(answers, 0),
        answerPayload(2, "gone", "level", "", "There is no property respondent with key gone"));
}

} // namespace

#include "qex_property_translator_test.moc"
