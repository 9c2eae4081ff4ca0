#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>

#include <optional>

using QObjectPointer = QPointer<QObject>;

// Local objects that answer the peer: key to member (a method signature or a property name) to
// the object. A destroyed object reads as null and counts as absent.
using QexKeyToMemberToRespondentMap = QMap<QByteArray, QMap<QByteArray, QObjectPointer>>;

// What a look-up of a key and a member finds.
enum class QexRespondentLookup { NoKey, NoMember, Destroyed, Found };

QexRespondentLookup qexFindRespondent(const QexKeyToMemberToRespondentMap& map,
                                      const QByteArray& key, const QByteArray& member,
                                      QObject** respondent);

// Stores the respondent; true also when it already holds the entry, false when another object
// or a destroyed one does.
bool qexInsertRespondent(QexKeyToMemberToRespondentMap& map, const QByteArray& key,
                         const QByteArray& member, QObject* respondent);

// Removes the entries that guard `respondent`, within `key` and `member` when given; a null
// respondent matches the destroyed ones. Keys left without entries go too.
void qexRemoveRespondent(QexKeyToMemberToRespondentMap& map, QObject* respondent,
                         const std::optional<QByteArray>& key = std::nullopt,
                         const std::optional<QByteArray>& member = std::nullopt);
