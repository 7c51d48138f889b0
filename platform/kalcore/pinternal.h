// Helpers shared by the runtime's own sources (not part of the API).
#pragma once

#include <string>

namespace kalcore_internal {

// True when trace lines go nowhere but stderr (no file, stream or capture).
bool TraceOnlyToStderr();
// True when system log events go nowhere but stderr.
bool SystemLogOnlyToStderr();
// strerror_r in a std::string.
std::string ErrnoText(int err);
// "yyyy/MM/dd hh:mm:ss.uuu" local time of now, for log lines.
std::string LogTimestamp();
// Continuation lines of a multi-line message get a leading tab, so a message
// can never pose as a line of its own; CRs are dropped.
std::string IndentContinuationLines(const std::string& text);
// Writes all of `data` with write(2) (retries on EINTR and partial writes).
bool WriteAll(int fd, const char* data, size_t len);

}  // namespace kalcore_internal
