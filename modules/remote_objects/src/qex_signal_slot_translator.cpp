/*
 * Keeps two registers. The outgoing one maps sender to signal to key to packer, and each packer's
 * emissions leave as this object's signalPacked. The incoming one maps receiver to slot to signal
 * to key to activator; activateSlot walks it to hand a payload to each activator registered for
 * that payload's key and signal. Connect calls return early when the same entry exists, build the
 * worker, and register it only if it is valid. Disconnect calls remove entries at the innermost
 * level they name and prune emptied levels. Destroyed senders and receivers are removed through
 * their destroyed signal.
 */
#include <remote_objects/qex_signal_slot_translator.h>

#include "qex_signal_payload.h"
#include "qex_signature.h"

#include <remote_objects/qex_signal_packer.h>
#include <remote_objects/qex_slot_activator.h>

#include <QHash>
#include <QMetaMethod>
#include <QPointer>
#include <QSharedPointer>
#include <QtDebug>

using QexSignalPackerPointer = QSharedPointer<QexSignalPacker>;
using QexKeyToPackerMap = QHash<QByteArray, QexSignalPackerPointer>;
using QexSignalToKeyToPackerMap = QHash<QByteArray, QexKeyToPackerMap>;
using QexSenderToSignalToKeyToPackerMap = QHash<QObject*, QexSignalToKeyToPackerMap>;

using QexSlotActivatorPointer = QSharedPointer<QexSlotActivator>;
using QexKeyToActivatorMap = QHash<QByteArray, QexSlotActivatorPointer>;
using QexSignalToKeyToActivatorMap = QHash<QByteArray, QexKeyToActivatorMap>;
using QexSlotToSignalToKeyToActivatorMap = QHash<QByteArray, QexSignalToKeyToActivatorMap>;
using QexReciverToSlotToSignalToKeyToActivatorMap =
    QHash<QObject*, QexSlotToSignalToKeyToActivatorMap>;

// The registers hold the only lasting references: removing an entry deletes its packer or
// activator, and with a packer its connection to the sender. No level keeps an empty map.
struct QexSignalSlotTranslatorPrivate
{
    QexSenderToSignalToKeyToPackerMap sender_signal_key_packer_map;
    QexReciverToSlotToSignalToKeyToActivatorMap reciver_slot_signal_key_activator_map;
};

namespace {

// Removes `key` from the map at `it` and, when that empties it, the map's own entry in `outer`.
// The removed value is handed back so that it is deleted only once the registers are consistent.
template <typename Outer, typename Key>
typename Outer::mapped_type::mapped_type takeAndPrune(Outer& outer, typename Outer::iterator it,
                                                      const Key& key)
{
    // take() gives a null pointer when the key is absent. Erasing invalidates `it`, so callers do
    // not use it afterwards.
    auto taken = it->take(key);
    if (it->isEmpty())
        outer.erase(it);
    return taken;
}

} // namespace

QexSignalSlotTranslator::QexSignalSlotTranslator(QObject* parent)
    : QObject(parent), p_data(new QexSignalSlotTranslatorPrivate)
{
}

QexSignalSlotTranslator::~QexSignalSlotTranslator()
{
    // A payload being delivered keeps the activators it found alive until its walk ends, even
    // when a slot deletes this translator; they must then not also go with its children.
    const QList<QObject*> workers = findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly);
    for (QObject* worker : workers) {
        // Other children are deleted as usual; the unparented workers are then kept alive by their
        // shared pointers.
        if (qobject_cast<QexSignalPacker*>(worker) || qobject_cast<QexSlotActivator*>(worker))
            worker->setParent(nullptr);
    }
}

bool QexSignalSlotTranslator::connectSignal(const QByteArray& key, QObject* sender,
                                            const char* a_signal)
{
    const QByteArray signature = qexNormalizedSignature(a_signal);
    auto& senders = p_data->sender_signal_key_packer_map;
    const auto by_sender = senders.constFind(sender);
    // If the signal is already registered under this normalised signature and key, no second
    // packer is made.
    if (by_sender != senders.cend() && by_sender->value(signature).contains(key))
        return true;

    QexSignalPackerPointer packer(new QexSignalPacker(key, sender, a_signal, this));
    // An invalid packer is deleted when `packer` goes out of scope, and nothing is registered.
    if (!packer->isValid()) {
        qWarning("QexSignalSlotTranslator: Connected signal not valid");
        return false;
    }
    senders[sender][signature].insert(key, packer);
    // UniqueConnection keeps one destroyed connection per sender, however many signals it has; on
    // destruction all its packers go.
    connect(sender, &QObject::destroyed, this,
            qOverload<QObject*>(&QexSignalSlotTranslator::disconnectSignals), Qt::UniqueConnection);
    // Each packed emission leaves as this translator's signalPacked.
    connect(packer.data(), &QexSignalPacker::signalPacked, this,
            &QexSignalSlotTranslator::signalPacked);
    return true;
}

int QexSignalSlotTranslator::connectAllSignals(const QByteArray& key, QObject* sender)
{
    if (!sender)
        return 0;
    const QMetaObject* meta = sender->metaObject();
    int count = 0;
    // methodCount() includes inherited signals. The count covers every signal seen, including
    // those whose connection failed or already existed.
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal)
            continue;
        ++count;
        connectSignal(key, sender, ('0' + method.methodSignature()).constData());
    }
    return count;
}

void QexSignalSlotTranslator::disconnectSignal(const QByteArray& key, QObject* sender,
                                               const char* a_signal)
{
    auto& senders = p_data->sender_signal_key_packer_map;
    const auto by_sender = senders.find(sender);
    if (by_sender == senders.end())
        return;
    const auto by_signal = by_sender->find(qexNormalizedSignature(a_signal));
    if (by_signal == by_sender->end())
        return;
    // Removes one packer, then the sender's entry if it has no signals left.
    const auto removed = takeAndPrune(*by_sender, by_signal, key);
    if (by_sender->isEmpty())
        senders.erase(by_sender);
}

void QexSignalSlotTranslator::disconnectSignals(const QByteArray& key, QObject* sender)
{
    auto& senders = p_data->sender_signal_key_packer_map;
    const auto by_sender = senders.find(sender);
    if (by_sender == senders.end())
        return;
    QList<QexSignalPackerPointer> removed;
    // Takes the key from each of the sender's signals; a signal without that key adds a null
    // pointer to `removed`.
    for (auto by_signal = by_sender->begin(); by_signal != by_sender->end();) {
        removed.append(by_signal->take(key));
        by_signal = by_signal->isEmpty() ? by_sender->erase(by_signal) : std::next(by_signal);
    }
    if (by_sender->isEmpty())
        senders.erase(by_sender);
}

void QexSignalSlotTranslator::disconnectSignals(QObject* sender, const char* a_signal)
{
    auto& senders = p_data->sender_signal_key_packer_map;
    const auto by_sender = senders.find(sender);
    if (by_sender == senders.end())
        return;
    // Drops the packer of every key for this one signal.
    const auto removed = takeAndPrune(senders, by_sender, qexNormalizedSignature(a_signal));
}

void QexSignalSlotTranslator::disconnectSignals(QObject* sender)
{
    // As in the other disconnect calls, the packers are held in `removed` until return, so they
    // are deleted only after the register has been updated.
    const auto removed = p_data->sender_signal_key_packer_map.take(sender);
}

void QexSignalSlotTranslator::disconnectAllSignals()
{
    QexSenderToSignalToKeyToPackerMap removed;
    // The register is empty before any packer is deleted at return.
    removed.swap(p_data->sender_signal_key_packer_map);
}

bool QexSignalSlotTranslator::connectSlot(const QByteArray& key, const char* a_signal,
                                          QObject* reciver, const char* a_slot)
{
    const QByteArray signal_signature = qexNormalizedSignature(a_signal);
    const QByteArray slot_signature = qexNormalizedSignature(a_slot);
    auto& recivers = p_data->reciver_slot_signal_key_activator_map;
    const auto by_reciver = recivers.constFind(reciver);
    // The check goes by slot, signal and key; value() on a missing level gives an empty map
    // without inserting one.
    if (by_reciver != recivers.cend() &&
        by_reciver->value(slot_signature).value(signal_signature).contains(key))
        return true;

    QexSlotActivatorPointer activator(new QexSlotActivator(key, a_signal, reciver, a_slot, this));
    if (!activator->isValid()) {
        qWarning("QexSignalSlotTranslator: Connected slot not valid");
        return false;
    }
    recivers[reciver][slot_signature][signal_signature].insert(key, activator);
    // One destroyed connection per receiver, as for senders.
    connect(reciver, &QObject::destroyed, this,
            qOverload<QObject*>(&QexSignalSlotTranslator::disconnectSlots), Qt::UniqueConnection);
    return true;
}

void QexSignalSlotTranslator::disconnectSlot(const QByteArray& key, const char* a_signal,
                                             QObject* reciver, const char* a_slot)
{
    auto& recivers = p_data->reciver_slot_signal_key_activator_map;
    const auto by_reciver = recivers.find(reciver);
    if (by_reciver == recivers.end())
        return;
    const auto by_slot = by_reciver->find(qexNormalizedSignature(a_slot));
    if (by_slot == by_reciver->end())
        return;
    const auto by_signal = by_slot->find(qexNormalizedSignature(a_signal));
    if (by_signal == by_slot->end())
        return;
    // Prunes up to three levels (signal, slot, receiver), each only when it is left empty.
    const auto removed = takeAndPrune(*by_slot, by_signal, key);
    if (by_slot->isEmpty())
        by_reciver->erase(by_slot);
    if (by_reciver->isEmpty())
        recivers.erase(by_reciver);
}

void QexSignalSlotTranslator::disconnectSlots(const char* a_signal, QObject* reciver,
                                              const char* a_slot)
{
    auto& recivers = p_data->reciver_slot_signal_key_activator_map;
    const auto by_reciver = recivers.find(reciver);
    if (by_reciver == recivers.end())
        return;
    const auto by_slot = by_reciver->find(qexNormalizedSignature(a_slot));
    if (by_slot == by_reciver->end())
        return;
    // Removes every key registered for this signal under the slot.
    const auto removed = takeAndPrune(*by_reciver, by_slot, qexNormalizedSignature(a_signal));
    if (by_reciver->isEmpty())
        recivers.erase(by_reciver);
}

void QexSignalSlotTranslator::disconnectSlots(QObject* reciver, const char* a_slot)
{
    auto& recivers = p_data->reciver_slot_signal_key_activator_map;
    const auto by_reciver = recivers.find(reciver);
    if (by_reciver == recivers.end())
        return;
    // Removes every signal and key registered for this slot of the receiver.
    const auto removed = takeAndPrune(recivers, by_reciver, qexNormalizedSignature(a_slot));
}

void QexSignalSlotTranslator::disconnectSlots(QObject* reciver)
{
    const auto removed = p_data->reciver_slot_signal_key_activator_map.take(reciver);
}

void QexSignalSlotTranslator::disconnectAllSlots()
{
    QexReciverToSlotToSignalToKeyToActivatorMap removed;
    removed.swap(p_data->reciver_slot_signal_key_activator_map);
}

void QexSignalSlotTranslator::activateSlot(const QByteArray& data)
{
    QByteArray key;
    QByteArray signal_signature;
    // Only the key and signature are parsed here; each activator gets the whole payload.
    if (!QexSignalPayload::readHeader(data, &key, &signal_signature)) {
        qWarning("QexSignalSlotTranslator: Malformed signal payload");
        return;
    }
    // A copy, shared until the register changes: slots that connect or disconnect while the
    // payload is delivered neither disturb the walk nor delete an activator it is using.
    const QexReciverToSlotToSignalToKeyToActivatorMap recivers =
        p_data->reciver_slot_signal_key_activator_map;
    const QPointer<QexSignalSlotTranslator> alive(this);
    for (const QexSlotToSignalToKeyToActivatorMap& slot_map : recivers) {
        for (const QexSignalToKeyToActivatorMap& signal_map : slot_map) {
            // At most one activator per receiver and slot matches, but one payload may reach
            // several slots and receivers.
            const QexSlotActivatorPointer activator = signal_map.value(signal_signature).value(key);
            if (!activator)
                continue;
            activator->activate(data);
            // If a slot destroyed the translator, delivery to the remaining receivers ends here.
            if (!alive)
                return;
        }
    }
}
