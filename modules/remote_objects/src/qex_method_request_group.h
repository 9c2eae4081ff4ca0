#pragma once

#include "qex_respondent_map.h"

#include <QByteArray>
#include <QList>
#include <QPair>

#include <optional>

// A call or property read sent to the peer whose answer goes to a local slot.
struct QexMethodRequestGroup
{
    int group_id = 0;
    QObjectPointer requester;
    // The slot's parameter type, sent as the answer type; empty for a slot without parameters.
    QByteArray ret_type;
    // The slot's name, without its parameter list.
    QByteArray slot_member;

    // Calls the slot with the answer's value. False, calling nothing, with the reason in `error`
    // when the answer's type is not the one asked for or its value does not load.
    bool deliver(const QByteArray& type, const QByteArray& value, QByteArray* error) const;
};

bool operator==(const QexMethodRequestGroup& a, const QexMethodRequestGroup& b);

using QexMethodRequestGroupList = QList<QexMethodRequestGroup>;

// Removes the oldest group waiting under `id` and hands it out; false when none waits.
bool qexTakeRequestGroup(QexMethodRequestGroupList& list, int id, QexMethodRequestGroup* group);

// Removes the groups of `requester` (a null requester matches destroyed ones), only those of the
// slot `slot_member` with the parameter type `ret_type` when a slot is given.
void qexRemoveRequestGroups(
    QexMethodRequestGroupList& list, QObject* requester,
    const std::optional<QPair<QByteArray, QByteArray>>& slot_and_type = std::nullopt);
