/*
 * Looks up, adds and removes respondents in the key-to-member map, telling a missing key, a
 * missing member and a destroyed object apart. Inserts never replace an entry, and removal prunes
 * keys left without members.
 */
#include "qex_respondent_map.h"

QexRespondentLookup qexFindRespondent(const QexKeyToMemberToRespondentMap& map,
                                      const QByteArray& key, const QByteArray& member,
                                      QObject** respondent)
{
    *respondent = nullptr;
    const auto members = map.constFind(key);
    if (members == map.constEnd()) {
        return QexRespondentLookup::NoKey;
    }
    const auto entry = members->constFind(member);
    if (entry == members->constEnd()) {
        return QexRespondentLookup::NoMember;
    }
    *respondent = entry->data();
    return *respondent ? QexRespondentLookup::Found : QexRespondentLookup::Destroyed;
}

bool qexInsertRespondent(QexKeyToMemberToRespondentMap& map, const QByteArray& key,
                         const QByteArray& member, QObject* respondent)
{
    QMap<QByteArray, QObjectPointer>& members = map[key];
    const auto entry = members.constFind(member);
    if (entry != members.constEnd()) {
        // An existing entry is kept. The same live object counts as success, but a destroyed one
        // refuses the insert until qexRemoveRespondent with a null respondent clears it.
        return *entry && entry->data() == respondent;
    }
    members.insert(member, respondent);
    return true;
}

void qexRemoveRespondent(QexKeyToMemberToRespondentMap& map, QObject* respondent,
                         const std::optional<QByteArray>& key,
                         const std::optional<QByteArray>& member)
{
    for (auto members = map.begin(); members != map.end();) {
        if (key && members.key() != *key) {
            ++members;
            continue;
        }
        for (auto entry = members->begin(); entry != members->end();) {
            // QPointer::data() is null for a destroyed object, which is how a null respondent
            // matches those entries.
            if ((!member || entry.key() == *member) && entry->data() == respondent) {
                entry = members->erase(entry);
            } else {
                ++entry;
            }
        }
        // Only keys that passed the key filter can be erased here, and only once no member is left
        // under them.
        members = members->isEmpty() ? map.erase(members) : std::next(members);
    }
}
