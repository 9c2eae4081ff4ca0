/*
 * Walks the properties declared by a gadget's own QMetaObject (inherited ones are skipped) in
 * order to serialise, compare, flatten and print the gadget. Values are split into plain values
 * and three container kinds that hold QVariant items described by getMeta; a sequence also has
 * makeItem, and a map is keyed by QVariant. metaPropTx and metaPropRx recurse through container
 * items over a QDataStream. The reading side works on copies, writes each property back only when
 * it was read whole, and expects lists and maps to be sized already. metaPropHash feeds
 * metaPropToJson, and the string-list pair flattens plain fields and sequences into texts.
 */
#include <orb_types/reflexion.h>

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QtEndian>

#include <limits>

namespace Reflexion {

namespace {

// Invalid means the property read gave no value; Plain covers every type other than the three
// container types.
enum class Kind { Invalid, Plain, List, Sequence, Map };

// The format whose sizes callers compare with what they read (single-precision floats).
constexpr int TOTAL_SIZE_STREAM_VERSION = 11;

// A QVariant in stream form takes at least its type id and null flag.
constexpr qint64 MIN_MAP_ENTRY_BYTES = 5;

// Marks a property that holds the entry count of the map property declared right after it.
const char COUNT_SUFFIX[] = "ReflexionPrivateCount";

Kind kindOf(const QVariant& value)
{
    if (!value.isValid())
        return Kind::Invalid;
    const int type = value.userType();
    if (type == qMetaTypeId<GadgetEmbSeq>())
        return Kind::Sequence;
    if (type == qMetaTypeId<GadgetEmbList>())
        return Kind::List;
    if (type == qMetaTypeId<GadgetEmbMap>())
        return Kind::Map;
    return Kind::Plain;
}

// The container held by a value of list or sequence kind, seen as a list.
const GadgetEmbList& asList(const QVariant& value)
{
    // A sequence is returned through its list base. The conversion compiles only because
    // GadgetEmbSeq derives from GadgetEmbList.
    if (value.userType() == qMetaTypeId<GadgetEmbSeq>())
        return *static_cast<const GadgetEmbSeq*>(value.constData());
    return *static_cast<const GadgetEmbList*>(value.constData());
}

GadgetEmbList& asList(QVariant& value)
{
    if (value.userType() == qMetaTypeId<GadgetEmbSeq>())
        return *static_cast<GadgetEmbSeq*>(value.data());
    return *static_cast<GadgetEmbList*>(value.data());
}

// No type check is done here; callers reach it only after kindOf has returned Map.
const GadgetEmbMap& asMap(const QVariant& value)
{
    return *static_cast<const GadgetEmbMap*>(value.constData());
}

GadgetEmbMap& asMap(QVariant& value)
{
    return *static_cast<GadgetEmbMap*>(value.data());
}

// An item is only walked as the class its container names when it really holds that class;
// anything else would be read through the wrong layout.
bool holds(const QVariant& item, const QMetaObject& meta)
{
    // Compares meta-object addresses, so a subclass or an unregistered type does not count as
    // holding the class.
    return item.isValid() && QMetaType::metaObjectForType(item.userType()) == &meta;
}

// Null when the item does not hold the class; each walker treats null as a skip or as a failure.
const void* itemData(const QVariant& item, const QMetaObject& meta)
{
    return holds(item, meta) ? item.constData() : nullptr;
}

void* itemData(QVariant& item, const QMetaObject& meta)
{
    return holds(item, meta) ? item.data() : nullptr;
}

// Counts only the class's own properties, the same range that every walker here iterates.
int ownPropertyCount(const QMetaObject& meta)
{
    return meta.propertyCount() - meta.propertyOffset();
}

// Qt prints 8-bit integers as characters and JSON makes 16-bit ones text; readers of the JSON
// and the field texts want numbers.
QVariant asNumberIfSmall(const QVariant& value)
{
    // Example: a quint8 of 65 would print as "A" but becomes the number 65. A float is widened to
    // double, so JSON and texts get a double.
    switch (value.userType()) {
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Short:
        return QVariant(value.toInt());
    case QMetaType::UChar:
    case QMetaType::UShort:
        return QVariant(value.toUInt());
    case QMetaType::Float:
        return QVariant(value.toDouble());
    default:
        return value;
    }
}

// Recurses through the nested hashes and lists that metaPropHash builds, so small integers inside
// items are converted too.
QVariant jsonReady(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QVariantHash: {
        QVariantHash hash = value.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            *it = jsonReady(*it);
        return hash;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant& item : list)
            item = jsonReady(item);
        return list;
    }
    default:
        return asNumberIfSmall(value);
    }
}

// The meta-type ids that a map key may carry on the wire: plain numbers and texts. Container
// types would let the data choose an allocation size before a single element is there.
bool isSafeKeyType(quint32 id, int version)
{
    switch (id) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QChar:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return true;
    default:
        break;
    }
    // Qt 4 streams numbered these types differently, so the stream's version decides which ids
    // stand for small numbers.
    if (version < QDataStream::Qt_5_0)
        return id >= 129 && id <= 135; // Qt 4 numbering of long, short, char and float
    return (id >= QMetaType::Long && id <= QMetaType::Float) || id == QMetaType::SChar;
}

// Reads one map key; false when the data names a type a key may not have.
bool readKey(QDataStream& stream, QVariant& key)
{
    // A streamed QVariant starts with its type id as a quint32 in the stream's byte order; peeking
    // leaves those bytes for operator>>. With fewer than 4 bytes left, the type check is skipped
    // and operator>> reads whatever is there.
    const QByteArray head = stream.device()->peek(4);
    if (head.size() == 4) {
        const quint32 id = stream.byteOrder() == QDataStream::BigEndian
                               ? qFromBigEndian<quint32>(head.constData())
                               : qFromLittleEndian<quint32>(head.constData());
        if (!isSafeKeyType(id, stream.version()))
            return false;
    }
    stream >> key;
    return true;
}

// A fresh item of the map's class: from the meta-type registered under the class name, or, when
// there is none, a copy of the item the map held under the same key.
QVariant freshMapItem(const QMetaObject& meta, const GadgetEmbMap& old_map, const QVariant& key)
{
    // A default-constructed value of the registered type; the meta-object comparison makes sure
    // that the registered name really refers to this class.
    const int type = QMetaType::type(meta.className());
    if (type != QMetaType::UnknownType && QMetaType::metaObjectForType(type) == &meta)
        return QVariant(type, nullptr);
    // Without a registration, only the old map's item under the same key can serve as a template.
    // A key the old map lacks gives an invalid item, which rxMap treats as a failure.
    const QVariant previous = old_map.value(key);
    return holds(previous, meta) ? previous : QVariant();
}

bool isMapCountProperty(const QMetaObject& meta, int index)
{
    // Example: "itemsReflexionPrivateCount" counts only when the next property is a map named
    // "items". The suffix length subtracts the array's terminating zero.
    const QByteArray name(meta.property(index).name());
    if (!name.endsWith(COUNT_SUFFIX) || index + 1 >= meta.propertyCount())
        return false;
    const QMetaProperty next = meta.property(index + 1);
    return next.userType() == qMetaTypeId<GadgetEmbMap>() &&
           name.left(name.size() - int(sizeof(COUNT_SUFFIX) - 1)) == next.name();
}

// Bytes taken, or -1 when the type has no load operator.
qint64 rxPlain(QDataStream& stream, const QMetaObject& meta, int index, QVariant& value)
{
    // Loads straight into the copy's storage; the bytes taken are measured on the device, not on
    // the stream.
    QIODevice* device = stream.device();
    const qint64 before = device->bytesAvailable();
    if (!QMetaType::load(stream, value.userType(), value.data()))
        return -1;
    const qint64 taken = before - device->bytesAvailable();
    // The entry count of a map comes from the data; never let it promise more entries than the
    // bytes left could hold.
    if (isMapCountProperty(meta, index)) {
        // Example: 23 bytes left allow at most 4 entries, so a count of 1000 becomes 4 and a
        // negative count becomes 0.
        const qint64 most = device->bytesAvailable() / MIN_MAP_ENTRY_BYTES;
        value = QVariant(int(qBound<qint64>(0, value.toInt(), most)));
    }
    return taken;
}

qint64 rxList(QDataStream& stream, GadgetEmbList& list)
{
    // A list is read into the items it already holds, and nothing is added or removed, so an empty
    // list reads nothing.
    if (list.isEmpty())
        return 0;
    if (!list.getMeta)
        return -1;
    const QMetaObject& meta = list.getMeta();
    qint64 count = 0;
    for (QVariant& item : list) {
        void* data = itemData(item, meta);
        if (!data)
            return -1;
        // One failing item fails the whole list, and metaPropRx then discards the copy.
        const int result = metaPropRx(meta, stream, data);
        if (result < 0)
            return -1;
        count += result;
    }
    return count;
}

qint64 rxSequence(QDataStream& stream, GadgetEmbSeq& seq)
{
    // Reads until the device ends, so a sequence must be the last thing in its stream. The items
    // it held before are cleared first.
    if (!seq.getMeta || !seq.makeItem)
        return -1;
    const QMetaObject& meta = seq.getMeta();
    QIODevice* device = stream.device();
    seq.clear();
    qint64 count = 0;
    while (!device->atEnd()) {
        QVariant item = seq.makeItem();
        void* data = itemData(item, meta);
        if (!data)
            return -1;
        const int result = metaPropRx(meta, stream, data);
        // An item that takes nothing from data that is still there would never reach the end.
        if (result <= 0)
            return -1;
        count += result;
        seq.append(item);
    }
    return count;
}

// The number of entries to read is the map's size when reading starts. The old map is kept only as
// a source of templates for freshMapItem; its keys are replaced by the keys read.
qint64 rxMap(QDataStream& stream, GadgetEmbMap& map)
{
    // With no entries, nothing is read, the map is cleared and 0 bytes are counted.
    const int entries = map.size();
    if (entries == 0) {
        map.clear();
        return 0;
    }
    if (!map.getMeta)
        return -1;
    const QMetaObject& meta = map.getMeta();
    QIODevice* device = stream.device();
    const GadgetEmbMap old_map = map;
    map.clear();
    qint64 count = 0;
    for (int i = 0; i < entries; ++i) {
        // Fewer entries than the count promised: the map is not whole.
        if (device->atEnd())
            return -1;
        QVariant key;
        const qint64 before = device->bytesAvailable();
        if (!readKey(stream, key))
            return -1;
        // Key bytes are counted along with item bytes, so the total matches what was consumed.
        count += before - device->bytesAvailable();
        QVariant item = freshMapItem(meta, old_map, key);
        void* data = itemData(item, meta);
        if (!data)
            return -1;
        const int result = metaPropRx(meta, stream, data);
        if (result < 0)
            return -1;
        count += result;
        map.insert(key, item);
    }
    return count;
}

// Turns each plain field into one text in property order and recurses into sequence items. Fails
// on lists, maps, invalid values and values with no text form, leaving in sl the texts added so
// far.
bool appendTexts(const QMetaObject& meta, QStringList& sl, const void* gadget)
{
    const int end = meta.propertyCount();
    for (int i = meta.propertyOffset(); i < end; ++i) {
        const QVariant value = meta.property(i).readOnGadget(gadget);
        switch (kindOf(value)) {
        case Kind::Plain: {
            const QVariant shown = asNumberIfSmall(value);
            if (!shown.canConvert<QString>())
                return false;
            sl.append(shown.toString());
            break;
        }
        case Kind::Sequence: {
            const GadgetEmbList& seq = asList(value);
            if (seq.isEmpty())
                break;
            if (!seq.getMeta)
                return false;
            const QMetaObject& item_meta = seq.getMeta();
            for (const QVariant& item : seq) {
                const void* data = itemData(item, item_meta);
                if (!data || !appendTexts(item_meta, sl, data))
                    return false;
            }
            break;
        }
        case Kind::Invalid:
        case Kind::List:
        case Kind::Map:
            return false;
        }
    }
    return true;
}

// Consumes texts from position onward, in the order appendTexts writes them. Each sequence item
// takes exactly as many texts as it has own properties; the items must already be in the sequence,
// because none are created here.
bool readTexts(const QMetaObject& meta, const QStringList& sl, int& position, void* gadget)
{
    const int end = meta.propertyCount();
    for (int i = meta.propertyOffset(); i < end; ++i) {
        const QMetaProperty property = meta.property(i);
        QVariant value = property.readOnGadget(gadget);
        const Kind kind = kindOf(value);
        // Checked for every property, so running out of texts fails a sequence property too.
        if (kind == Kind::Invalid || position >= sl.size())
            return false;
        switch (kind) {
        case Kind::Plain: {
            const int type = value.userType();
            // The text is converted back to the property's own type; a failed conversion, such as
            // "x" for an int, fails the whole read.
            value = sl.at(position++);
            if (!value.convert(type) || !property.writeOnGadget(gadget, value))
                return false;
            break;
        }
        case Kind::Sequence: {
            GadgetEmbList& seq = asList(value);
            if (!seq.isEmpty()) {
                if (!seq.getMeta)
                    return false;
                const QMetaObject& item_meta = seq.getMeta();
                const int fields = ownPropertyCount(item_meta);
                for (QVariant& item : seq) {
                    void* data = itemData(item, item_meta);
                    if (!data || sl.size() - position < fields)
                        return false;
                    // Example: with position 3 and items of 2 fields, texts 3 and 4 go to the
                    // first item and position moves to 5.
                    const QStringList texts = sl.mid(position, fields);
                    position += fields;
                    int item_position = 0;
                    if (!readTexts(item_meta, texts, item_position, data))
                        return false;
                }
            }
            // The items were edited through the copy, so the copy must be written back to the
            // gadget.
            if (!property.writeOnGadget(gadget, value))
                return false;
            break;
        }
        case Kind::Invalid:
        case Kind::List:
        case Kind::Map:
            return false;
        }
    }
    return true;
}

// Lists and maps alike: same item class, and items equal in order (a map iterates its values).
template <typename Container> bool itemsEqual(const Container& first, const Container& second)
{
    // Size and item class must agree before the items are compared one by one with
    // metaPropIsEqual.
    if (first.size() != second.size())
        return false;
    if (first.isEmpty())
        return true;
    if (!first.getMeta || !second.getMeta || &first.getMeta() != &second.getMeta())
        return false;
    const QMetaObject& meta = first.getMeta();
    for (auto a = first.cbegin(), b = second.cbegin(); a != first.cend(); ++a, ++b) {
        const void* da = itemData(*a, meta);
        const void* db = itemData(*b, meta);
        if (!da || !db || !metaPropIsEqual(meta, da, db))
            return false;
    }
    return true;
}

bool listsEqual(const GadgetEmbList& first, const GadgetEmbList& second)
{
    return itemsEqual(first, second);
}

bool mapsEqual(const GadgetEmbMap& first, const GadgetEmbMap& second)
{
    // Keys are compared in iteration order, then values in that same order by itemsEqual.
    return first.keys() == second.keys() && itemsEqual(first, second);
}

} // namespace

void metaPropForEach(const QMetaObject& meta, const PropertyCallback& callback)
{
    const int end = meta.propertyCount();
    for (int i = meta.propertyOffset(); i < end; ++i)
        callback(meta.property(i));
}

// Calls back only for the first own property whose name equals name; nothing happens when none
// matches.
void metaPropSearch(const QMetaObject& meta, const QString& name, const PropertyCallback& callback)
{
    const int end = meta.propertyCount();
    for (int i = meta.propertyOffset(); i < end; ++i) {
        const QMetaProperty property = meta.property(i);
        if (QLatin1String(property.name()) == name) {
            callback(property);
            return;
        }
    }
}

void metaMethodForEach(const QMetaObject& meta, const MethodCallback& callback)
{
    const int end = meta.methodCount();
    for (int i = meta.methodOffset(); i < end; ++i)
        callback(meta.method(i));
}

void metaClassInfoForEach(const QMetaObject& meta, const ClassInfoCallback& callback)
{
    const int end = meta.classInfoCount();
    for (int i = meta.classInfoOffset(); i < end; ++i)
        callback(meta.classInfo(i));
}

// Names and values are decoded as UTF-8 into QStrings; for a repeated name, the later value is
// kept.
QVariantHash metaClassInfoHash(const QMetaObject& meta)
{
    QVariantHash hash;
    metaClassInfoForEach(meta, [&hash](const QMetaClassInfo& info) {
        hash.insert(QString::fromUtf8(info.name()), QString::fromUtf8(info.value()));
    });
    return hash;
}

// Writes plain values with QMetaType::save and container items recursively, with no counts or
// separators, so the reader must know container sizes in advance. Each map entry writes its key
// before its item. Invalid values and items that do not hold their class are skipped.
void metaPropTx(const QMetaObject& meta, QDataStream& stream, const void* gadget)
{
    metaPropForEach(meta, [&](const QMetaProperty& property) {
        const QVariant value = property.readOnGadget(gadget);
        switch (kindOf(value)) {
        case Kind::Invalid:
            break;
        case Kind::Plain:
            QMetaType::save(stream, value.userType(), value.constData());
            break;
        case Kind::List:
        case Kind::Sequence: {
            const GadgetEmbList& list = asList(value);
            if (list.isEmpty() || !list.getMeta)
                break;
            const QMetaObject& item_meta = list.getMeta();
            for (const QVariant& item : list) {
                if (const void* data = itemData(item, item_meta))
                    metaPropTx(item_meta, stream, data);
            }
            break;
        }
        case Kind::Map: {
            const GadgetEmbMap& map = asMap(value);
            if (map.isEmpty() || !map.getMeta)
                break;
            const QMetaObject& item_meta = map.getMeta();
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                const void* data = itemData(it.value(), item_meta);
                if (!data)
                    continue;
                stream << it.key();
                metaPropTx(item_meta, stream, data);
            }
            break;
        }
        }
    });
}

// Measures by serialising into a scratch array rather than by adding up sizes.
int metaPropTotalSize(const QMetaObject& meta, const void* gadget)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(TOTAL_SIZE_STREAM_VERSION);
    metaPropTx(meta, stream, gadget);
    return bytes.size();
}

// Returns the bytes consumed: 0 when there is no device or no data left, -2 when a plain value
// could not be loaded, and -1 when a container failed. Because count turns negative, the loop
// stops at the first failure; properties read before it stay written.
int metaPropRx(const QMetaObject& meta, QDataStream& stream, void* gadget)
{
    QIODevice* device = stream.device();
    if (!device || device->atEnd())
        return 0;

    qint64 count = 0;
    const int end = meta.propertyCount();
    for (int i = meta.propertyOffset(); i < end && count >= 0; ++i) {
        const QMetaProperty property = meta.property(i);
        QVariant value = property.readOnGadget(gadget);
        const Kind kind = kindOf(value);
        qint64 result = 0;
        switch (kind) {
        case Kind::Invalid:
            continue;
        case Kind::Plain:
            result = rxPlain(stream, meta, i, value);
            break;
        case Kind::List:
            result = rxList(stream, asList(value));
            break;
        case Kind::Sequence:
            result = rxSequence(stream, static_cast<GadgetEmbSeq&>(asList(value)));
            break;
        case Kind::Map:
            result = rxMap(stream, asMap(value));
            break;
        }
        // Values are read into a copy and written back only when whole.
        if (result < 0) {
            // The kind of the failing property chooses the error code.
            count = kind == Kind::Plain ? -2 : -1;
            continue;
        }
        property.writeOnGadget(gadget, value);
        count += result;
    }
    if (count < 0)
        return int(count);
    // Large totals are clamped to INT_MAX to fit the int result.
    return int(qMin<qint64>(count, std::numeric_limits<int>::max()));
}

// Plain values are stored unchanged. Lists and sequences become lists of nested hashes, and maps
// become hashes keyed by each key's text, so keys with the same text collapse into one entry.
QVariantHash metaPropHash(const QMetaObject& meta, const void* gadget)
{
    QVariantHash hash;
    metaPropForEach(meta, [&](const QMetaProperty& property) {
        const QVariant value = property.readOnGadget(gadget);
        const QString name = QString::fromUtf8(property.name());
        switch (kindOf(value)) {
        case Kind::Invalid:
            break;
        case Kind::Plain:
            hash.insert(name, value);
            break;
        case Kind::List:
        case Kind::Sequence: {
            const GadgetEmbList& list = asList(value);
            QVariantList items;
            if (!list.isEmpty() && list.getMeta) {
                const QMetaObject& item_meta = list.getMeta();
                for (const QVariant& item : list) {
                    if (const void* data = itemData(item, item_meta))
                        items.append(metaPropHash(item_meta, data));
                }
            }
            hash.insert(name, items);
            break;
        }
        case Kind::Map: {
            const GadgetEmbMap& map = asMap(value);
            QVariantHash entries;
            if (!map.isEmpty() && map.getMeta) {
                const QMetaObject& item_meta = map.getMeta();
                for (auto it = map.cbegin(); it != map.cend(); ++it) {
                    if (const void* data = itemData(it.value(), item_meta))
                        entries.insert(it.key().toString(), metaPropHash(item_meta, data));
                }
            }
            hash.insert(name, entries);
            break;
        }
        }
    });
    return hash;
}

// The result is one object whose single key is the class name. Example: a class Point with one
// property x of 3 gives {"Point":{"x":3}}.
QString metaPropToJson(const QMetaObject& meta, const void* gadget)
{
    QJsonObject object;
    object.insert(QString::fromUtf8(meta.className()),
                  QJsonValue::fromVariant(jsonReady(metaPropHash(meta, gadget))));
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool metaPropIsEqual(const QMetaObject& meta, const void* first, const void* second)
{
    // The same pointer counts as equal without reading any property.
    if (first == second)
        return true;
    const int end = meta.propertyCount();
    for (int i = meta.propertyOffset(); i < end; ++i) {
        const QMetaProperty property = meta.property(i);
        const QVariant a = property.readOnGadget(first);
        const QVariant b = property.readOnGadget(second);
        // Values of different stored types are unequal even when they would convert to each other.
        if (a.userType() != b.userType())
            return false;
        switch (kindOf(a)) {
        case Kind::Invalid:
        case Kind::Plain:
            if (a != b)
                return false;
            break;
        case Kind::List:
        case Kind::Sequence:
            if (!listsEqual(asList(a), asList(b)))
                return false;
            break;
        case Kind::Map:
            if (!mapsEqual(asMap(a), asMap(b)))
                return false;
            break;
        }
    }
    return true;
}

// sl is cleared first; on false, it holds the texts produced before the failure.
bool metaPropToStringList(const QMetaObject& meta, QStringList& sl, const void* gadget)
{
    sl.clear();
    return appendTexts(meta, sl, gadget);
}

// Texts beyond those the gadget needs are ignored, while too few texts fail the read.
bool metaPropFromStringList(const QMetaObject& meta, const QStringList& sl, void* gadget)
{
    int position = 0;
    return readTexts(meta, sl, position, gadget);
}

// Returns -1 for an empty name, for an unknown property, and for a value that does not convert to
// int.
int metaPropCounterValue(const QMetaObject& meta, const QString& name, const void* gadget)
{
    if (name.isEmpty())
        return -1;
    int counter = -1;
    metaPropSearch(meta, name, [&](const QMetaProperty& property) {
        const QVariant value = property.readOnGadget(gadget);
        bool ok = false;
        const int number = value.toInt(&ok);
        if (value.canConvert<int>() && ok)
            counter = number;
    });
    return counter;
}

} // namespace Reflexion
