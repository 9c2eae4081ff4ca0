#pragma once

#include "qex_method_request_group.h"
#include "qex_respondent_map.h"

using QexPropertyRequestGroup = QexMethodRequestGroup;
using QexPropertyRequestGroupList = QexMethodRequestGroupList;
using QexKeyToPropertyToRespondentMap = QexKeyToMemberToRespondentMap;

class QexPropertyTranslatorPrivate
{
public:
    // Reads sent that wait for an answer, oldest first.
    QexPropertyRequestGroupList requester_group_list;
    // Key to property name to the object that answers.
    QexKeyToPropertyToRespondentMap key_property_respondent_map;
};
