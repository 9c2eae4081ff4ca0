/*
 * Tests the Reflexion walkers over Qt gadget records: binary write and read through a version 11,
 * little-endian QDataStream, property-by-property equality, nested hashes, JSON text, flat string
 * lists, and the accessors that embedded sequences, lists and maps generate. The gadgets in
 * namespace fixture stand in for wire records. wire() drives the write path. readInto() runs the
 * same payload through both metaPropRx, which returns a raw count, and gadgetPropRx, which returns
 * a yes-or-no verdict. The tests pin the edge cases: short, empty or excess payloads, items that
 * consume no bytes, unstreamable properties, and element counts that come from the data.
 */
#include <orb_types/reflexion.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>

#include <initializer_list>

// Small records of the tests' own, shaped like the wire records built on the walkers.
namespace fixture {

// Holds one scalar of each common width. Its defaults are the values FLAT_IMAGE must match byte
// for byte, so changing a default or the property order changes that image.
struct Flat
{
    Q_GADGET
    Q_PROPERTY(qint8 i8 MEMBER i8)
    Q_PROPERTY(quint8 u8 MEMBER u8)
    Q_PROPERTY(quint16 u16 MEMBER u16)
    Q_PROPERTY(qint32 i32 MEMBER i32)
    Q_PROPERTY(float f MEMBER f)
    Q_PROPERTY(double d MEMBER d)
public:
    qint8 i8 = -2;
    quint8 u8 = 200;
    quint16 u16 = 0x1234;
    qint32 i32 = -5;
    float f = 1.5f;
    double d = -0.25;
};

// Takes 6 bytes on the wire (a 2-byte id plus a 4-byte float at version 11). This is the unit
// behind the 1 + 3 * 6 and 4 + 2 * 6 + 4 sizes below.
struct Item
{
    Q_GADGET
    Q_PROPERTY(quint16 id MEMBER id)
    Q_PROPERTY(float level MEMBER level)
public:
    quint16 id = 0;
    float level = 0;
};

// Reads nothing from any stream: a sequence of these must not spin on the data.
struct Hollow
{
    Q_GADGET
};

// A registered type without stream operators or a text form.
struct Opaque
{
    int x = 0;
    bool operator!=(const Opaque& other) const { return x != other.x; }
};

} // namespace fixture

// These declarations sit at global scope, between two halves of the namespace, because
// Q_DECLARE_METATYPE must be used outside any namespace. They must come before the records below,
// which use these types as properties or items.
Q_DECLARE_METATYPE(fixture::Item)
Q_DECLARE_METATYPE(fixture::Hollow)
Q_DECLARE_METATYPE(fixture::Opaque)

namespace fixture {

// The count field is an ordinary quint8 and does not bound the sequence on reading. The
// partial-read test writes 3 but gets 4 items back, because items are taken until the data runs
// out.
struct Seq
{
    Q_GADGET
    Q_CLASSINFO("family", "sats")
    Q_PROPERTY(quint8 count MEMBER count)
    REFLEXION_EMB_SEQ(Item, items)
public:
    quint8 count = 0;
};

// Sequence in the middle, as in the written-only records.
struct SeqThenField
{
    // Places item fields inline between head and tail. Only the string-list tests use it, where
    // the texts run head, each item's fields, then tail.
    Q_GADGET
    Q_PROPERTY(QString head MEMBER head)
    REFLEXION_EMB_SEQ(Item, items)
    Q_PROPERTY(QString tail MEMBER tail)
public:
    QString head = "H";
    QString tail = "T";
};

struct HollowSeq
{
    Q_GADGET
    REFLEXION_EMB_SEQ(Hollow, items)
};

// The list carries no count on the wire, so the record's own length decides how many items are
// written and read.
struct Fixed
{
    Q_GADGET
    Q_PROPERTY(qint32 before MEMBER before)
    Q_PROPERTY(Reflexion::GadgetEmbList pair MEMBER pair)
    Q_PROPERTY(qint32 after MEMBER after)
public:
    qint32 before = 1;
    // The constructor argument fixes the list's item class as Item. An item of any other class in
    // the list fails the read with -1.
    Reflexion::GadgetEmbList pair{&Reflexion::itemMeta<Item>};
    qint32 after = 2;
};

// The tag is written first, then a 4-byte entry count, then each key with its item, in key order.
struct Mapped
{
    Q_GADGET
    Q_PROPERTY(qint8 tag MEMBER tag)
    REFLEXION_EMB_MAP(Item, entries)
public:
    qint8 tag = 7;
};

// The unstreamable member sits between two ints, so a read shows that first is set and last is
// never reached.
struct WithOpaque
{
    Q_GADGET
    Q_PROPERTY(qint32 first MEMBER first)
    Q_PROPERTY(fixture::Opaque opaque MEMBER opaque)
    Q_PROPERTY(qint32 last MEMBER last)
public:
    qint32 first = 0;
    Opaque opaque;
    qint32 last = 0;
};

struct Texts
{
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(qint32 number MEMBER number)
    Q_PROPERTY(quint8 small MEMBER small)
public:
    QString name = "x";
    qint32 number = 0;
    quint8 small = 0;
};

} // namespace fixture

namespace {

using namespace fixture;

// Each int is narrowed to a char, so values such as 0xff can be written as plain numbers.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// Version 11 and little-endian order are the settings all byte sizes and images in these tests
// assume. QDataStream defaults to big-endian, so a stream left unset would produce different
// bytes.
template <typename T> QByteArray wire(const T& record)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream.setVersion(11);
    stream.setByteOrder(QDataStream::LittleEndian);
    Reflexion::gadgetPropTx(stream, record);
    return out;
}

// Reads a record the way the BINR receiver does; reports the raw count, the wrapper's verdict
// and whether the payload was used up.
struct RxResult
{
    int count;
    bool whole;
    bool at_end;
};

// Reads the payload twice. metaPropRx fills the caller's record and returns a count, which in
// these cases equals the bytes consumed (20, 19, 22) or is negative on failure (-1, -2).
// gadgetPropRx then reads into a copy and gives the verdict. at_end reflects where the second read
// stopped.
template <typename T> RxResult readInto(const QByteArray& payload, T& record)
{
    QBuffer buffer;
    buffer.setData(payload);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    stream.setVersion(11);
    stream.setByteOrder(QDataStream::LittleEndian);
    // The copy is taken before the first read writes into record, so both reads start from the
    // same state, for example Fixed's pre-sized list.
    T copy = record;
    const int count = Reflexion::metaPropRx(T::staticMetaObject, stream, &record);
    // Rewinding lets the second stream see the whole payload again instead of starting where the
    // first read ended.
    buffer.seek(0);
    QDataStream again(&buffer);
    again.setVersion(11);
    again.setByteOrder(QDataStream::LittleEndian);
    const bool whole = Reflexion::gadgetPropRx(again, copy);
    return {count, whole, buffer.atEnd()};
}

Item item(quint16 id, float level)
{
    Item i;
    i.id = id;
    i.level = level;
    return i;
}

// The expected 20-byte little-endian image of a default Flat.
const QByteArray FLAT_IMAGE = bytes({0xfe, 0xc8, 0x34, 0x12, 0xfb, 0xff, 0xff, 0xff, 0x00, 0x00,
                                     0xc0, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd0, 0xbf});

TEST(ReflexionStream, WritesFieldsInDeclarationOrderWithSingleFloats)
{
    EXPECT_EQ(wire(Flat()), FLAT_IMAGE);
    // 1 + 1 + 2 + 4 + 4 + 8: the float takes 4 bytes at version 11, not 8.
    EXPECT_EQ(Reflexion::gadgetPropTotalSize(Flat()), 20);

    // At a later stream version the float is written at double precision, giving 20 + 4 = 24
    // bytes. gadgetPropTotalSize still reports 20, so it matches only version 11 streams.
    QByteArray wide;
    QDataStream later(&wide, QIODevice::WriteOnly);
    later.setVersion(QDataStream::Qt_5_15);
    Reflexion::gadgetPropTx(later, Flat());
    EXPECT_EQ(wide.size(), 24) << "the size is only meaningful at version 11";
}

TEST(ReflexionStream, ReadsPayloadsOfEveryLength)
{
    // Every value differs from Flat's defaults, so the assertions can only pass if the fields were
    // actually read.
    Flat expected;
    expected.i8 = 3;
    expected.u8 = 4;
    expected.u16 = 5;
    expected.i32 = 6;
    expected.f = -2.0f;
    expected.d = 1024.0;
    const QByteArray exact = wire(expected);

    struct Case
    {
        const char* name;
        QByteArray payload;
        int count;
        bool whole;
        bool at_end;
    };
    // With one byte missing, the read takes 19 bytes and the verdict is false. With one byte
    // extra, the read stops after 20 and leaves the extra byte unread, so at_end is false while
    // the verdict stays true.
    const Case cases[] = {
        {"exact", exact, 20, true, true},
        {"one byte short", exact.left(19), 19, false, true},
        {"one byte too many", exact + bytes({0x55}), 20, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flat record;
        const RxResult result = readInto(c.payload, record);
        EXPECT_EQ(result.count, c.count);
        EXPECT_EQ(result.whole, c.whole);
        EXPECT_EQ(result.at_end, c.at_end);
        // i32 and f lie before the cut, so they hold their new values in all three cases.
        EXPECT_EQ(record.i32, 6);
        EXPECT_EQ(record.f, -2.0f);
    }

    Flat cut;
    readInto(exact.left(19), cut);
    EXPECT_EQ(cut.d, 0.0) << "a value cut short reads as zero";
}

TEST(ReflexionStream, EmptyPayloadLeavesRecordUntouched)
{
    Flat record;
    record.i32 = 99;
    const RxResult result = readInto(QByteArray(), record);
    EXPECT_EQ(result.count, 0);
    EXPECT_FALSE(result.whole);
    EXPECT_EQ(record.i32, 99);

    HollowSeq nothing;
    EXPECT_TRUE(readInto(QByteArray(), nothing).whole) << "only a record of size 0 is whole";

    // A default-constructed QDataStream has no device, and the walker reports 0 bytes for it.
    QDataStream unattached;
    EXPECT_EQ(Reflexion::metaPropRx(Flat::staticMetaObject, unattached, &record), 0);
}

TEST(ReflexionStream, SequenceTakesItemsUpToTheEndOfData)
{
    Seq written;
    written.count = 3;
    written.itemsAppend(item(1, 0.5f));
    written.itemsAppend(item(2, 1.5f));
    written.itemsAppend(item(3, 2.5f));
    const QByteArray payload = wire(written);
    // 1 byte for count plus 3 items of 6 bytes each gives 19.
    ASSERT_EQ(payload.size(), 1 + 3 * 6);

    Seq whole;
    whole.itemsAppend(item(9, 9)); // replaced, not extended
    const RxResult exact = readInto(payload, whole);
    EXPECT_EQ(exact.count, 19);
    EXPECT_TRUE(exact.whole);
    ASSERT_EQ(whole.items.size(), 3);
    EXPECT_EQ(whole.itemsGetItem(2).id, 3);
    EXPECT_EQ(whole.itemsGetItem(2).level, 2.5f);
    EXPECT_TRUE(Reflexion::gadgetPropIsEqual(whole, written));

    Seq partial;
    // Three extra bytes make 22 in total. The first two form id 4, and the last byte is too short
    // for a float, so the fourth item's level reads as zero and the verdict is false.
    const RxResult half = readInto(payload + bytes({0x04, 0x00, 0x00}), partial);
    EXPECT_EQ(half.count, 22);
    EXPECT_FALSE(half.whole);
    ASSERT_EQ(partial.items.size(), 4);
    EXPECT_EQ(partial.itemsGetItem(3).id, 4);
    EXPECT_EQ(partial.itemsGetItem(3).level, 0.0f);
}

TEST(ReflexionStream, SequenceOfItemsThatReadNothingFailsInsteadOfSpinning)
{
    HollowSeq record;
    // A Hollow item consumes no bytes, so taking items until the data ends would never finish. The
    // walker returns -1 instead and adds no item.
    const RxResult result = readInto(bytes({1, 2, 3}), record);
    EXPECT_EQ(result.count, -1);
    EXPECT_FALSE(result.whole);
    EXPECT_TRUE(record.items.isEmpty());
}

TEST(ReflexionStream, ListKeepsItsLengthAndFailedPropertiesKeepTheirValue)
{
    Fixed written;
    written.pair.append(QVariant::fromValue(item(10, 1.0f)));
    written.pair.append(QVariant::fromValue(item(20, 2.0f)));
    const QByteArray payload = wire(written);
    // 4 bytes for before, 2 items of 6 bytes, and 4 bytes for after give 20. No count for the list
    // appears between them.
    ASSERT_EQ(payload.size(), 4 + 2 * 6 + 4) << "no count travels with a list";

    Fixed read;
    // The reader gets the list length from the record, not the data, so the target is pre-sized
    // with two default items to receive the two written ones.
    read.pair.append(QVariant::fromValue(Item()));
    read.pair.append(QVariant::fromValue(Item()));
    EXPECT_TRUE(readInto(payload, read).whole);
    EXPECT_TRUE(Reflexion::gadgetPropIsEqual(read, written));

    // An item of a foreign class is never read through the list's class.
    Fixed foreign;
    // pair was built for Item, so the Hollow item appended here is of a foreign class.
    foreign.pair.append(QVariant::fromValue(Hollow()));
    foreign.before = 0;
    foreign.after = 0;
    EXPECT_EQ(readInto(payload, foreign).count, -1);
    EXPECT_EQ(foreign.before, 1) << "fields before the failure take their new value";
    EXPECT_EQ(foreign.after, 0) << "fields after the failure are skipped";
}

TEST(ReflexionStream, PlainTypeWithoutStreamOperatorsFailsTheRead)
{
    WithOpaque record;
    // Only first and last are written (4 + 4 bytes), and the Opaque value contributes nothing.
    EXPECT_EQ(wire(record).size(), 8) << "an unsaveable value writes nothing";
    // first reads 1, the Opaque property fails with -2, and last is never read, so it keeps 0.
    const RxResult result = readInto(bytes({1, 0, 0, 0, 2, 0, 0, 0}), record);
    EXPECT_EQ(result.count, -2);
    EXPECT_EQ(record.first, 1);
    EXPECT_EQ(record.last, 0);
}

TEST(ReflexionStream, MapWritesEntriesInKeyOrderAndReadsThemBack)
{
    Mapped written;
    // Keys are inserted out of order so the test can show that writing follows key order, not
    // insertion order.
    written.entriesInsert(1, item(0x0101, 0));
    written.entriesInsert(0, item(0x0202, 0));
    const QByteArray key0 = bytes({2, 0, 0, 0, 0, 0, 0, 0, 0});
    const QByteArray key1 = bytes({2, 0, 0, 0, 0, 1, 0, 0, 0});
    const QByteArray zero_level = bytes({0, 0, 0, 0});
    // The image is the tag 7, a 4-byte count of 2, then for each key a 9-byte serialized QVariant
    // key followed by the item's 2-byte id and 4-byte level.
    const QByteArray image = bytes({7, 2, 0, 0, 0}) + key0 + bytes({2, 2}) + zero_level + key1 +
                             bytes({1, 1}) + zero_level;
    EXPECT_EQ(wire(written), image);

    Mapped read;
    // Clearing tag first makes its read visible.
    read.tag = 0;
    const RxResult result = readInto(image, read);
    EXPECT_TRUE(result.whole);
    EXPECT_TRUE(result.at_end);
    EXPECT_EQ(read.entriesGetItem(0).id, 0x0202);
    EXPECT_EQ(read.entriesGetItem(1).id, 0x0101);
    EXPECT_TRUE(Reflexion::gadgetPropIsEqual(read, written));
}

TEST(ReflexionStream, MapCountFromDataIsBoundedByTheBytesThere)
{
    struct Case
    {
        const char* name;
        QByteArray payload;
        int count;
        bool at_end;
        int entries;
    };
    const QByteArray key = bytes({2, 0, 0, 0, 0, 5, 0, 0, 0});
    const QByteArray body = bytes({9, 0, 0, 0, 0, 0});
    // 15 bytes follow the count: room for at most 3 entries of 5 bytes, so the map is filled
    // with 3 defaults, one entry is read and the missing ones fail the map.
    const Case cases[] = {
        {"huge count, one entry there", bytes({7, 0xff, 0xff, 0xff, 0x7f}) + key + body, -1, true,
         3},
        {"negative count", bytes({7, 0, 0, 0, 0x80}) + key + body, 5, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mapped read;
        const RxResult result = readInto(c.payload, read);
        EXPECT_EQ(result.count, c.count);
        EXPECT_EQ(result.at_end, c.at_end);
        EXPECT_EQ(read.entries.size(), c.entries);
    }
}

TEST(ReflexionStream, MapKeyOfAContainerTypeIsRefused)
{
    // Type id 9 is a QVariantList, whose element count would come straight from the data.
    Mapped read;
    // The key's serialized value carries an element count of 0x7fffffff, and the read is refused
    // with -1.
    const QByteArray payload = bytes({7, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f});
    EXPECT_EQ(readInto(payload, read).count, -1);
}

TEST(ReflexionEquality, ComparesPropertyByProperty)
{
    Flat a;
    EXPECT_TRUE(Reflexion::gadgetPropIsEqual(a, a));
    Flat b;
    EXPECT_TRUE(Reflexion::gadgetPropIsEqual(a, b));
    b.d = 0.5;
    EXPECT_FALSE(Reflexion::gadgetPropIsEqual(a, b));

    Seq shorter;
    shorter.itemsAppend(item(1, 1));
    Seq longer = shorter;
    longer.itemsAppend(item(2, 2));
    EXPECT_FALSE(Reflexion::gadgetPropIsEqual(shorter, longer)) << "a prefix is not equal";
    // The copy has the same id but a different level, which shows that items are compared field by
    // field.
    Seq other_item = shorter;
    other_item.itemsSetItem(0, item(1, 1.25f));
    EXPECT_FALSE(Reflexion::gadgetPropIsEqual(shorter, other_item));

    Mapped m1;
    m1.entriesInsert(0, item(1, 1));
    Mapped m2;
    m2.entriesInsert(1, item(1, 1));
    EXPECT_FALSE(Reflexion::gadgetPropIsEqual(m1, m2)) << "same items under other keys";
    m2 = m1;
    EXPECT_TRUE(Reflexion::gadgetPropIsEqual(m1, m2));
    m2.entriesSetItem(0, item(1, 2));
    EXPECT_FALSE(Reflexion::gadgetPropIsEqual(m1, m2));
}

TEST(ReflexionHash, NestsItemsAndEntries)
{
    Seq seq;
    seq.count = 2;
    seq.itemsAppend(item(1, 0.5f));
    seq.itemsAppend(item(2, 1.5f));
    const QVariantHash hash = Reflexion::gadgetPropHash(seq);
    ASSERT_EQ(hash.size(), 2);
    // The hash keeps the property's own type, so count stays an unsigned char rather than being
    // widened to int.
    EXPECT_EQ(hash.value("count").userType(), int(QMetaType::UChar));
    EXPECT_EQ(hash.value("count").toInt(), 2);
    const QVariantList items = hash.value("items").toList();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items.at(1).toHash().value("id").toInt(), 2);
    EXPECT_EQ(items.at(1).toHash().value("level").toFloat(), 1.5f);

    Mapped mapped;
    // The negative key appears as the text "-62" in the nested hash. The map's entry count also
    // shows up under a key of its own.
    mapped.entriesInsert(-62, item(3, 0));
    const QVariantHash map_hash = Reflexion::gadgetPropHash(mapped);
    EXPECT_EQ(map_hash.value("entriesReflexionPrivateCount").toInt(), 1);
    EXPECT_EQ(map_hash.value("entries").toHash().value("-62").toHash().value("id").toInt(), 3);

    // metaClassInfoHash returns the class info declared with Q_CLASSINFO on Seq.
    EXPECT_EQ(Reflexion::metaClassInfoHash(Seq::staticMetaObject),
              (QVariantHash{{"family", QString("sats")}}));
}

TEST(ReflexionJson, OneCompactObjectNamedAfterTheClassWithNumbersAsNumbers)
{
    // Keys appear in alphabetical order (d, f, i32, i8, u16, u8), not declaration order, and u16's
    // 0x1234 appears as the decimal 4660.
    EXPECT_EQ(Reflexion::gadgetPropToJson(Flat()),
              "{\"fixture::Flat\":{\"d\":-0.25,\"f\":1.5,\"i32\":-5,\"i8\":-2,\"u16\":4660,"
              "\"u8\":200}}");

    Seq seq;
    seq.count = 1;
    seq.itemsAppend(item(7, 0.5f));
    EXPECT_EQ(Reflexion::gadgetPropToJson(seq),
              "{\"fixture::Seq\":{\"count\":1,\"items\":[{\"id\":7,\"level\":0.5}]}}");
}

TEST(ReflexionStringList, OneTextPerFieldWithSequenceItemsInPlace)
{
    // The stale text does not survive, because the list is replaced, not appended to.
    QStringList sl{"stale"};
    EXPECT_TRUE(Reflexion::gadgetPropToStringList(Flat(), sl));
    EXPECT_EQ(sl, (QStringList{"-2", "200", "4660", "-5", "1.5", "-0.25"}));

    SeqThenField mixed;
    mixed.itemsAppend(item(1, 0.5f));
    mixed.itemsAppend(item(2, 2));
    EXPECT_TRUE(Reflexion::gadgetPropToStringList(mixed, sl));
    // The two items are flattened in place between head and tail, each contributing id and then
    // level.
    EXPECT_EQ(sl, (QStringList{"H", "1", "0.5", "2", "2", "T"}));

    // Lists, maps and values without a text form fail, keeping the texts gathered before.
    Fixed fixed;
    // before's "1" is gathered, then the list property fails.
    EXPECT_FALSE(Reflexion::gadgetPropToStringList(fixed, sl));
    EXPECT_EQ(sl, QStringList{"1"});
    Mapped mapped;
    EXPECT_FALSE(Reflexion::gadgetPropToStringList(mapped, sl));
    // The "0" is the map's entry-count property, which comes before the map itself; the map then
    // fails.
    EXPECT_EQ(sl, (QStringList{"7", "0"}));
    WithOpaque opaque;
    EXPECT_FALSE(Reflexion::gadgetPropToStringList(opaque, sl));
    EXPECT_EQ(sl, QStringList{"0"});
}

TEST(ReflexionStringList, ReadsFieldsBackFromTexts)
{
    struct Case
    {
        const char* name;
        QStringList texts;
        bool ok;
        QString name_value;
        qint32 number;
        quint8 small;
    };
    // Fields are set in order until the first failure. With too few texts, small keeps its 9. With
    // a bad number, number keeps its 5 and small is never reached.
    const Case cases[] = {
        {"exact", {"abc", "-12", "250"}, true, "abc", -12, 250},
        {"extra texts ignored", {"abc", "-12", "250", "extra"}, true, "abc", -12, 250},
        {"too few texts", {"abc", "-12"}, false, "abc", -12, 9},
        {"not a number", {"abc", "twelve", "250"}, false, "abc", 5, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Texts record;
        record.number = 5;
        record.small = 9;
        EXPECT_EQ(Reflexion::metaPropFromStringList(Texts::staticMetaObject, c.texts, &record),
                  c.ok);
        EXPECT_EQ(record.name, c.name_value);
        EXPECT_EQ(record.number, c.number);
        EXPECT_EQ(record.small, c.small);
    }

    // A round trip through the texts of small integers gives the numbers back.
    Flat flat;
    flat.u8 = 65;
    QStringList sl;
    ASSERT_TRUE(Reflexion::gadgetPropToStringList(flat, sl));
    Flat back;
    back.u8 = 0;
    EXPECT_TRUE(Reflexion::metaPropFromStringList(Flat::staticMetaObject, sl, &back));
    EXPECT_TRUE(Reflexion::gadgetPropIsEqual(flat, back));
}

TEST(ReflexionStringList, SequenceItemsTakeTheirFieldsFromTheTexts)
{
    SeqThenField record;
    record.itemsAppend(Item());
    record.itemsAppend(Item());
    // Six texts: head, then id and level for each of the two items, then tail.
    EXPECT_TRUE(Reflexion::metaPropFromStringList(SeqThenField::staticMetaObject,
                                                  {"h", "1", "0.5", "2", "1.5", "t"}, &record));
    EXPECT_EQ(record.head, "h");
    EXPECT_EQ(record.itemsGetItem(1).id, 2);
    EXPECT_EQ(record.itemsGetItem(1).level, 1.5f);
    EXPECT_EQ(record.tail, "t");

    struct Case
    {
        const char* name;
        QStringList texts;
    };
    // In both cases the failure falls inside the sequence, so reading stops there and tail keeps
    // its default "T".
    const Case failures[] = {
        {"second item cut short", {"h", "1", "0.5", "2"}},
        {"item field not a number", {"h", "1", "0.5", "x", "1.5", "t"}},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        SeqThenField target;
        target.itemsAppend(Item());
        target.itemsAppend(Item());
        EXPECT_FALSE(
            Reflexion::metaPropFromStringList(SeqThenField::staticMetaObject, c.texts, &target));
        EXPECT_EQ(target.itemsGetItem(0).id, 0) << "the sequence stays unwritten";
        EXPECT_EQ(target.tail, "T");
    }
}

TEST(ReflexionCounter, ReadsNamedPropertyAsNumber)
{
    Texts record;
    record.number = 42;
    record.small = 7;
    struct Case
    {
        QString name;
        QString text;
        int value;
    };
    // A named property's value is returned as an int. The result is -1 for an empty or unknown
    // name, or for a text that is not a number. The QString property name counts when its text is
    // numeric, as "17" shows.
    const Case cases[] = {
        {"number", "x", 42},  {"small", "x", 7},  {"", "x", -1},
        {"missing", "x", -1}, {"name", "17", 17}, {"name", "seventeen", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " / " + c.text.toStdString());
        record.name = c.text;
        EXPECT_EQ(Reflexion::metaPropCounterValue(Texts::staticMetaObject, c.name, &record),
                  c.value);
    }
}

TEST(ReflexionContainers, AccessorsAnswerOutOfRangeAndAbsentKeysSafely)
{
    Seq seq;
    seq.itemsAppend(item(1, 1));
    // An out-of-range index, on either side, returns a default Item instead of failing.
    EXPECT_EQ(seq.itemsGetItem(5).id, 0);
    EXPECT_EQ(seq.itemsGetItem(-1).id, 0);
    // Setting past the end is ignored and does not grow the sequence.
    seq.itemsSetItem(1, item(2, 2));
    EXPECT_EQ(seq.items.size(), 1);

    Mapped map;
    // Setting the private count to 3 fills the map with keys 0, 1 and 2.
    map.entriesSetReflexionPrivateCount(3);
    EXPECT_EQ(map.entries.keys(), (QList<QVariant>{0, 1, 2}));
    EXPECT_EQ(map.entriesGetReflexionPrivateCount(), 3);
    map.entriesSetItem(7, item(7, 7));
    EXPECT_FALSE(map.entries.contains(7)) << "set only replaces";
    EXPECT_EQ(map.entriesGetItem(7).id, 0);
    const auto it = map.entriesInsert(7, item(7, 7));
    EXPECT_EQ(it.key(), QVariant(7));
    EXPECT_EQ(map.entriesGetItem(7).id, 7);
    // Lowering the count to 1 drops every key above 0, including the inserted 7.
    map.entriesSetReflexionPrivateCount(1);
    EXPECT_EQ(map.entries.keys(), QList<QVariant>{0});

    // The three containers are distinct meta-types under their full names.
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<Reflexion::GadgetEmbSeq>()),
                 "Reflexion::GadgetEmbSeq");
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<Reflexion::GadgetEmbList>()),
                 "Reflexion::GadgetEmbList");
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<Reflexion::GadgetEmbMap>()),
                 "Reflexion::GadgetEmbMap");
}

} // namespace

#include "reflexion_test.moc"
