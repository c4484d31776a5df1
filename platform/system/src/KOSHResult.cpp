/*
 * Checks at compile time that S_FALSE and KOS_S_EMPTY_LIST count as success.
 */
#include "KOSHResult.h"

static_assert(FAILED(E_FAIL) && SUCCEEDED(S_FALSE) && SUCCEEDED(KOS_S_EMPTY_LIST));
