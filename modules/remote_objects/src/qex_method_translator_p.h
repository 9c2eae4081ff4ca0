#pragma once

#include "qex_method_request_group.h"
#include "qex_respondent_map.h"

using QexKeyToMethodToRespondentMap = QexKeyToMemberToRespondentMap;

class QexMethodTranslatorPrivate
{
public:
    // Calls sent that wait for an answer, oldest first.
    QexMethodRequestGroupList requester_group_list;
    // Key to normalised signature to the object that answers.
    QexKeyToMethodToRespondentMap key_method_respondent_map;
};
