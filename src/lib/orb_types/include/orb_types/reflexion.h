#pragma once

// Generic walkers that treat a Q_GADGET value as a record whose fields are its own properties, in
// declaration order: stream out and in, size, compare, hash, JSON and field texts. A gadget value
// is passed as its meta-object plus an untyped pointer; the typed wrappers at the end of this
// header do that for the caller.
//
// A record embeds a sequence or a map of further gadget records with REFLEXION_EMB_SEQ and
// REFLEXION_EMB_MAP (below). The item class must be declared with Q_DECLARE_METATYPE before the
// record that embeds it.

#include <QDataStream>
#include <QList>
#include <QMap>
#include <QMetaClassInfo>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantHash>

#include <functional>

// Keys of the embedded maps are ordered like QVariant always ordered them (numerically for
// numbers); Qt 5.15 only marks that operator deprecated, so keep its warning out of every user.
template <> inline bool qMapLessThanKey<QVariant>(const QVariant& key1, const QVariant& key2)
{
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return key1 < key2;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

namespace Reflexion {

using MetaGetter = std::function<const QMetaObject&()>;
using ItemMaker = std::function<QVariant()>;

// A list of gadget values of one class; its length is fixed when it is read.
class GadgetEmbList : public QList<QVariant>
{
    Q_GADGET
public:
    GadgetEmbList() = default;
    explicit GadgetEmbList(MetaGetter get_meta) : getMeta(std::move(get_meta)) {}

    MetaGetter getMeta;
};

// A list of gadget values of one class that grows while it is read, up to the end of the data.
class GadgetEmbSeq : public GadgetEmbList
{
    Q_GADGET
public:
    GadgetEmbSeq() = default;
    explicit GadgetEmbSeq(MetaGetter get_meta, ItemMaker make_item)
        : GadgetEmbList(std::move(get_meta)), makeItem(std::move(make_item))
    {
    }

    ItemMaker makeItem;
};

// A map from keys (integers in practice) to gadget values of one class.
class GadgetEmbMap : public QMap<QVariant, QVariant>
{
    Q_GADGET
public:
    GadgetEmbMap() = default;
    explicit GadgetEmbMap(MetaGetter get_meta) : getMeta(std::move(get_meta)) {}

    MetaGetter getMeta;
};

using PropertyCallback = std::function<void(const QMetaProperty&)>;
using MethodCallback = std::function<void(const QMetaMethod&)>;
using ClassInfoCallback = std::function<void(const QMetaClassInfo&)>;

void metaPropForEach(const QMetaObject& meta, const PropertyCallback& callback);
void metaPropSearch(const QMetaObject& meta, const QString& name, const PropertyCallback& callback);
void metaMethodForEach(const QMetaObject& meta, const MethodCallback& callback);
void metaClassInfoForEach(const QMetaObject& meta, const ClassInfoCallback& callback);
QVariantHash metaClassInfoHash(const QMetaObject& meta);

void metaPropTx(const QMetaObject& meta, QDataStream& stream, const void* gadget);
// The bytes metaPropTx writes at stream version 11 (floats as 4 bytes).
int metaPropTotalSize(const QMetaObject& meta, const void* gadget);
// Bytes consumed, -1 when a nested item failed, -2 when a plain value could not be loaded. A
// stream that runs short is not an error here; compare the count with the total size for that.
int metaPropRx(const QMetaObject& meta, QDataStream& stream, void* gadget);

QVariantHash metaPropHash(const QMetaObject& meta, const void* gadget);
QString metaPropToJson(const QMetaObject& meta, const void* gadget);
bool metaPropIsEqual(const QMetaObject& meta, const void* first, const void* second);
bool metaPropToStringList(const QMetaObject& meta, QStringList& sl, const void* gadget);
bool metaPropFromStringList(const QMetaObject& meta, const QStringList& sl, void* gadget);
int metaPropCounterValue(const QMetaObject& meta, const QString& name, const void* gadget);

// Item helpers used by the member declarations below.
template <typename T> const QMetaObject& itemMeta()
{
    // Registered here so that a map can create fresh items from the class name when it is read.
    qMetaTypeId<T>();
    return T::staticMetaObject;
}

template <typename T> QVariant makeItem()
{
    return QVariant::fromValue(T());
}

template <typename T> T seqItem(const GadgetEmbList& list, int index)
{
    return list.value(index).template value<T>();
}

template <typename T> void setSeqItem(GadgetEmbList& list, int index, const T& item)
{
    if (index >= 0 && index < list.size())
        list[index] = QVariant::fromValue(item);
}

template <typename T> void setMapCount(GadgetEmbMap& map, int count)
{
    map.clear();
    for (int i = 0; i < count; ++i)
        map.insert(QVariant(i), QVariant::fromValue(T()));
}

template <typename T> void setMapItem(GadgetEmbMap& map, const QVariant& key, const T& item)
{
    const auto it = map.find(key);
    if (it != map.end())
        *it = QVariant::fromValue(item);
}

// Typed wrappers.
template <typename GadgetType> int gadgetPropTotalSize(const GadgetType& gadget)
{
    return metaPropTotalSize(GadgetType::staticMetaObject, &gadget);
}

template <typename GadgetType> QVariantHash gadgetPropHash(const GadgetType& gadget)
{
    return metaPropHash(GadgetType::staticMetaObject, &gadget);
}

template <typename GadgetType> void gadgetPropTx(QDataStream& stream, const GadgetType& gadget)
{
    metaPropTx(GadgetType::staticMetaObject, stream, &gadget);
}

// True only when the bytes read are exactly the size of the record as read: a short payload
// reads zeros into the missing fields and shows up here.
template <typename GadgetType> bool gadgetPropRx(QDataStream& stream, GadgetType& gadget)
{
    const int read_bytes = metaPropRx(GadgetType::staticMetaObject, stream, &gadget);
    const int expected_bytes = gadgetPropTotalSize(gadget);
    return read_bytes == expected_bytes;
}

template <typename GadgetType>
bool gadgetPropToStringList(const GadgetType& gadget, QStringList& sl)
{
    return metaPropToStringList(GadgetType::staticMetaObject, sl, &gadget);
}

template <typename GadgetType> QString gadgetPropToJson(const GadgetType& gadget)
{
    return metaPropToJson(GadgetType::staticMetaObject, &gadget);
}

template <typename GadgetType>
bool gadgetPropIsEqual(const GadgetType& first, const GadgetType& second)
{
    return metaPropIsEqual(GadgetType::staticMetaObject, &first, &second);
}

} // namespace Reflexion

Q_DECLARE_METATYPE(Reflexion::GadgetEmbList)
Q_DECLARE_METATYPE(Reflexion::GadgetEmbSeq)
Q_DECLARE_METATYPE(Reflexion::GadgetEmbMap)

// Declares, inside a Q_GADGET record, a sequence member `name` of ItemType records with its
// property and the accessors nameGetItem(int), nameSetItem(int, item) and nameAppend(item). An
// index out of range reads a default item and is ignored by nameSetItem. Leaves access public.
#define REFLEXION_EMB_SEQ(ItemType, name)                                                          \
    Q_PROPERTY(Reflexion::GadgetEmbSeq name MEMBER name)                                           \
public:                                                                                            \
    Reflexion::GadgetEmbSeq name{&Reflexion::itemMeta<ItemType>, &Reflexion::makeItem<ItemType>};  \
    ItemType name##GetItem(int index) const                                                        \
    {                                                                                              \
        return Reflexion::seqItem<ItemType>(name, index);                                          \
    }                                                                                              \
    void name##SetItem(int index, const ItemType& item)                                            \
    {                                                                                              \
        Reflexion::setSeqItem(name, index, item);                                                  \
    }                                                                                              \
    void name##Append(const ItemType& item)                                                        \
    {                                                                                              \
        name.append(QVariant::fromValue(item));                                                    \
    }

// Declares, inside a Q_GADGET record, a map member `name` of ItemType records: the int property
// nameReflexionPrivateCount (writing n refills the map with default items under the keys 0 to
// n-1), then the map property, and the accessors nameGetItem(key), nameSetItem(key, item) (only
// an existing key) and nameInsert(key, item). Leaves access public.
#define REFLEXION_EMB_MAP(ItemType, name)                                                          \
    Q_PROPERTY(int name##ReflexionPrivateCount READ name##GetReflexionPrivateCount WRITE           \
                   name##SetReflexionPrivateCount)                                                 \
    Q_PROPERTY(Reflexion::GadgetEmbMap name MEMBER name)                                           \
public:                                                                                            \
    Reflexion::GadgetEmbMap name{&Reflexion::itemMeta<ItemType>};                                  \
    int name##GetReflexionPrivateCount() const                                                     \
    {                                                                                              \
        return name.size();                                                                        \
    }                                                                                              \
    void name##SetReflexionPrivateCount(int n)                                                     \
    {                                                                                              \
        Reflexion::setMapCount<ItemType>(name, n);                                                 \
    }                                                                                              \
    ItemType name##GetItem(const QVariant& key) const                                              \
    {                                                                                              \
        return name.value(key).value<ItemType>();                                                  \
    }                                                                                              \
    void name##SetItem(const QVariant& key, const ItemType& item)                                  \
    {                                                                                              \
        Reflexion::setMapItem(name, key, item);                                                    \
    }                                                                                              \
    Reflexion::GadgetEmbMap::iterator name##Insert(const QVariant& key, const ItemType& item)      \
    {                                                                                              \
        return name.insert(key, QVariant::fromValue(item));                                        \
    }
