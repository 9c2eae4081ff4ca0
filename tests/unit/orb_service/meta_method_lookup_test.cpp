/*
 * Tests vem_findQtMethod, which finds a method of a QMetaObject from a text signature, and
 * vem_assert. Each test looks up names in either Service's meta-object or the local Overloads
 * class, and checks the QMetaMethod it gets back by index or by normalized signature.
 * MessageCapture records Qt log messages, so the tests can also check what the lookup and the
 * assert log.
 */
#include "meta_method_lookup.h"

#include "service.h"

#include "message_capture.h"

#include <gtest/gtest.h>

#include <QObject>

using orb::vem_findQtMethod;
using orb::test::MessageCapture;

// Outside the anonymous namespace, so that its meta-object code is used.
class Overloads : public QObject
{
    Q_OBJECT

public:
    // pick(int) is declared before pick(QString), so the bare name must resolve to it; pickAll
    // starts with "pick" but must never be matched by that name.
    Q_INVOKABLE void pick(int) {}
    Q_INVOKABLE void pick(QString) {}
    Q_INVOKABLE int pickAll(const QList<int>&) { return 0; }
};

namespace {

TEST(MetaMethodLookupTest, FindsTheBlockingCallByEveryFormOfItsSignature)
{
    const QMetaObject* meta = &orb::Service::staticMetaObject;
    // Qt's own exact lookup gives the index that every spelling below must reach.
    const int expected = meta->indexOfMethod("blcallInThread(std::function<void()>)");
    ASSERT_GE(expected, 0);
    const char* signatures[] = {
        "blcallInThread",
        "blcallInThread(std::function<void()>)",
        "blcallInThread( std::function< void() > )",
        "orb::Service::blcallInThread(std::function<void()>)",
        "void orb::Service::blcallInThread(std::function<void()>)",
        "Q_INVOKABLE void blcallInThread(std::function<void()>)",
    };
    for (const char* signature : signatures) {
        SCOPED_TRACE(signature);
        EXPECT_EQ(vem_findQtMethod(meta, signature).methodIndex(), expected);
    }
}

TEST(MetaMethodLookupTest, BareNameFindsTheFirstOverloadAndNothingElse)
{
    const QMetaObject* meta = &Overloads::staticMetaObject;
    EXPECT_EQ(vem_findQtMethod(meta, "pick").methodSignature(), "pick(int)");
    EXPECT_EQ(vem_findQtMethod(meta, "pick(QString)").methodSignature(), "pick(QString)");
    // The normalized signature drops the const and the reference.
    EXPECT_EQ(vem_findQtMethod(meta, "pickAll").methodSignature(), "pickAll(QList<int>)");
}

TEST(MetaMethodLookupTest, UnknownNameGivesAnInvalidMethodAfterListingTheMethods)
{
    MessageCapture capture;
    // "pic" is a prefix of both names yet matches neither.
    const QMetaMethod method = vem_findQtMethod(&Overloads::staticMetaObject, "pic");
    EXPECT_FALSE(method.isValid());
    EXPECT_TRUE(capture.contains(QtWarningMsg, "no match for: pic"));
    // One warning per method (QObject's own included), then the verdict.
    EXPECT_EQ(int(capture.messages.size()), Overloads::staticMetaObject.methodCount() + 1);
    EXPECT_TRUE(capture.contains(QtWarningMsg, "pickAll(QList<int>)"));
}

TEST(MetaMethodLookupTest, AssertLogsTheCallSiteOnlyWhenTheConditionFails)
{
    MessageCapture capture;
    // vem_assert returns its condition.
    EXPECT_TRUE(orb::vem_assert(true, "here.cpp", 12));
    EXPECT_TRUE(capture.messages.empty());
    EXPECT_FALSE(orb::vem_assert(false, "here.cpp", 12));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, "ASSERT in file: here.cpp line: 12"));
}

} // namespace

#include "meta_method_lookup_test.moc"
