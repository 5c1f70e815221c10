// Names and descriptions of the host's result codes, one row per code.
#include "platform/kit/result_text.h"

#include <cstdio>
#include <iterator>

namespace {

// Turns a result code into fixed text by using it as the index into one constant table, whose
// string literals ResultName and ResultDescription return by pointer (valid for the whole run, not
// to be freed) and DescribeResult copies into a caller's buffer.
struct ResultText {
    const char *name;
    const char *description;
};

// A row's position is its code, so inserting, dropping or moving a row shifts the codes after it;
// the numbers beside the rows are not checked.
constexpr ResultText resultTexts[] = {
    /*  0 */ {"OK", "no error"},
    /*  1 */ {"FAILED", "operation failed"},
    /*  2 */ {"BUSY", "resource busy"},
    /*  3 */ {"TIMEDOUT", "operation timed out"},
    /*  4 */ {"NOTFOUND", "not found"},
    /*  5 */ {"CLOSED", "connection closed by peer"},
    /*  6 */ {"BADPARAM", "invalid parameter"},
    /*  7 */ {"NOMEMORY", "out of memory"},
    /*  8 */ {"COMMSERROR", "communications error"},
    /*  9 */ {"NOTCONNECTED", "not connected"},
    /* 10 */ {"BADDATA", "invalid data"},
    /* 11 */ {"TOOLARGE", "request too large"},
    /* 12 */ {"NOTAUTHORIZED", "peer not authorised"},
    /* 13 */ {"NOTSUPPORTED", "not supported"},
    /* 14 */ {"SHUTDOWN", "host shutting down"},
    /* 15 */ {"REGIONERROR", "region error"},
    /* 16 */ {"CONNLOST", "connection lost"},
    /* 17 */ {"INTERRUPTED", "operation interrupted"},
    /* 18 */ {"WAITENDED", "wait ended"},
};

} // namespace

namespace kit {

const char *ResultName(int32_t code)
{
    // The code is signed, so both ends are checked: -1 and 19 alike give "UNKNOWN".
    return code >= 0 && code < static_cast<int32_t>(std::size(resultTexts)) ? resultTexts[code].name : "UNKNOWN";
}

const char *ResultDescription(int32_t code)
{
    return code >= 0 && code < static_cast<int32_t>(std::size(resultTexts)) ? resultTexts[code].description
                                                                            : "unknown result code";
}

const char *DescribeResult(int32_t code, char *text, uint32_t size)
{
    if (text == nullptr || size == 0)
        return ResultDescription(code);
    // Cut text still gets its terminator: a size of 4 turns "not found" into "not".
    std::snprintf(text, size, "%s", ResultDescription(code));
    return text;
}

} // namespace kit
