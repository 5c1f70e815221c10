// SNA LU 6.2 structures behind a CTG header: GDS variables, the FMH-5 attach
// with its transaction program name, and the FMH-7 sense data with the
// description of its sense code and its error-log message.
//
// The decoder is a function of the payload's bytes and keeps no state. It
// hands each line that it recognises to a sink, so that the data trace and a
// command-line tool decode a packet with the same code. No byte outside the
// payload is ever read: a structure that claims more than the packet holds is
// reported as truncated, or not at all, and never followed.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "host/host_services.h"

// Where decoded lines go: one call per line, a printf format without a line
// end and its values. The target is the sink's own, passed back unchanged.
struct SnaLineSink {
    void (*writeLine)(void *target, const char *format, va_list args) QX_PRINTF_FORMAT(2, 0);
    void *target;
};

// The packet types (wire/ctg_header.h) whose payload begins with an SNA
// structure.
bool CarriesSNAStructures(uint8_t packetType);

// Writes a line for each structure recognised at the start of the payload.
// label is the first text of every line ("Receive", "Send" or empty). True
// when the decode ran to its end; false when it stopped at a structure that
// is too short or truncated.
bool TraceSNAStructures(const SnaLineSink &sink, const char *label, const uint8_t *payload, uint32_t length,
                        uint8_t packetType);

// The description of an SNA sense code and qualifier; empty when the pair has
// none.
const char *DescribeSenseCode(uint16_t senseCode, uint16_t qualifier);

// The error-log message behind the FMH-7 at fmh7, translated to ASCII and
// ending at the first NUL that the translation gives, with each character
// that is not printable written as '.', as a heap copy from QxMalloc that
// the caller releases with QxFree; null when there is none or it does not
// fit the payload, which ends at payloadEnd.
char *ExtractLogMessage(const uint8_t *fmh7, const uint8_t *payloadEnd);
