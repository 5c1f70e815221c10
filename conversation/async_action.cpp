// Asynchronous actions of the region.
#include "conversation/async_action.h"

int32_t AsyncAction(AsyncActionRequest *)
{
    return -1;
}
