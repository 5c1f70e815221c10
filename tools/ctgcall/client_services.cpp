// The host services that the connector's structure decoder calls, as ctgcall
// provides them: ctgcall is its own host for the decoder.
#include <cstdlib>

#include "host/host_services.h"
#include "platform/kit/text.h"
#include "wire/ebcdic037.h"

extern "C" void QxTranslateEToA(char *text, uint32_t count)
{
    kit::TranslateEToA(text, count, wire::kEbcdic037ToLatin1);
}

extern "C" void *QxMalloc(size_t size)
{
    return std::malloc(size);
}

extern "C" void QxFree(void *pointer)
{
    std::free(pointer);
}
