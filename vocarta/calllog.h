// The call log: one comma-separated line per call.
#pragma once

#include <kalcore/kalcore.h>

namespace CallLog {

// The first line of a log file.
extern const char* const Header;

// A value as a field: as it stands, or RFC 4180 quoted (quotes doubled)
// when it holds a comma, a double quote, a CR or an LF, so that a caller's
// number cannot shift or add fields.
PString Field(const PString& value);

// The record of one call, with its line end.
PString Record(const PTime& startTime, const PString& originAddress, const PString& destinationDN, int duration,
               const PString& codecName);

// Appends `record` to `file` in a single write, the header before it when
// the file is empty. The file is opened for appending and locked for the
// write, so that lines of other writers (another process, a rotation that
// recreates the file) are neither interleaved nor overwritten. False, with
// the reason in `error`, when nothing could be written.
bool Append(const PFilePath& file, const PString& record, PString& error);

// Appends `text` to `file` in one piece under the file's lock, `header`
// first when the file is empty; a write that fails half way is cut back,
// so the file holds the text whole or not at all.
bool AppendWhole(const PFilePath& file, const PString& header, const PString& text, PString& error);

}  // namespace CallLog
