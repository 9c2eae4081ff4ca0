/*
 * Keeps the bookkeeping for answers the peer owes: each group records the request id, the
 * requester, the expected answer type and the slot name. deliver checks an answer against a group
 * and calls the slot. The list helpers take a group out by id or drop a requester's groups.
 */
#include "qex_method_request_group.h"

#include "qex_meta_value.h"

#include <QMetaObject>
#include <QMetaType>

#include <algorithm>

bool QexMethodRequestGroup::deliver(const QByteArray& type, const QByteArray& value,
                                    QByteArray* error) const
{
    if (type != ret_type) {
        *error = "The answer type " + type + " differs from the expected type " + ret_type;
        return false;
    }
    // A requester destroyed while waiting reads null here; its answer is dropped without error.
    if (!requester) {
        return true;
    }
    // The group's own type from here on: the answer's may refer into a packet and does not end
    // in a zero, which Qt's C-string parameters need.
    bool invoked = false;
    if (type.isEmpty()) {
        invoked = QMetaObject::invokeMethod(requester, slot_member.constData(), Qt::AutoConnection);
    } else {
        // Qt copies the argument for a queued call, so the value may be destroyed when this
        // returns.
        QexMetaValue argument(QMetaType::type(ret_type.constData()));
        if (!argument.isValid()) {
            *error = "The type " + type + " has no stream operators registration";
            return false;
        }
        if (!argument.load(value)) {
            *error = "Can't load from stream type " + type;
            return false;
        }
        invoked =
            QMetaObject::invokeMethod(requester, slot_member.constData(), Qt::AutoConnection,
                                      QGenericArgument(ret_type.constData(), argument.data()));
    }
    if (!invoked) {
        *error = "False invoke method";
    }
    return invoked;
}

bool operator==(const QexMethodRequestGroup& a, const QexMethodRequestGroup& b)
{
    // Requesters compare by address, so a destroyed one equals any other null requester.
    return a.group_id == b.group_id && a.requester.data() == b.requester.data() &&
           a.ret_type == b.ret_type && a.slot_member == b.slot_member;
}

bool qexTakeRequestGroup(QexMethodRequestGroupList& list, int id, QexMethodRequestGroup* group)
{
    for (const QexMethodRequestGroup& candidate : qAsConst(list)) {
        if (candidate.group_id == id) {
            *group = candidate;
            list.removeOne(*group);
            return true;
        }
    }
    return false;
}

void qexRemoveRequestGroups(QexMethodRequestGroupList& list, QObject* requester,
                            const std::optional<QPair<QByteArray, QByteArray>>& slot_and_type)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const QexMethodRequestGroup& group) {
                                  // data() is null for a destroyed requester, so passing nullptr
                                  // clears groups left by destroyed objects.
                                  return group.requester.data() == requester &&
                                         (!slot_and_type ||
                                          (group.slot_member == slot_and_type->first &&
                                           group.ret_type == slot_and_type->second));
                              }),
               list.end());
}
