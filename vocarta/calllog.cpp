/*
 * Builds the comma-separated line of a call and appends it to a log file that other writers may
 * share. Vocarta::WriteCallLog makes the line with Record and passes it to Append, which adds the
 * header text and leaves the writing to AppendWhole. WriteCallDetail reaches the same AppendWhole
 * through CallDetail::Append, with a JSON line instead. Both hold callLogMutex while they write,
 * and the file lock in AppendWhole holds back other processes that take the same lock.
 */
#include "vocarta/calllog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "vocarta/callrecord.h"
#include "vocarta/main.h"

namespace CallLog {

const char* const Header = "\"Timestamp\",\"Origin Address\",\"Destination DN\",\"Duration\",\"Codec\"\n";

PString Field(const PString& value) {
  if (value.FindOneOf(",\"\r\n") == P_MAX_INDEX)
    return value;
  std::string quoted = "\"";
  // Inner quotes are doubled and the whole is wrapped in quotes: a"b,c becomes "a""b,c".
  for (char c : std::string(value.c_str(), static_cast<size_t>(value.GetLength()))) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return PString(quoted);
}

PString Record(const PTime& startTime, const PString& originAddress, const PString& destinationDN, int duration,
               const PString& codecName) {
  std::ostringstream record;
  // The time pattern ends in its own comma, so no separator follows it here.
  record << startTime.AsString("yyyy/MM/dd hh:mm:ss,") << Field(originAddress) << ',' << Field(destinationDN) << ','
         << duration << ',' << Field(codecName) << '\n';
  return PString(record.str());
}

bool Append(const PFilePath& file, const PString& record, PString& error) {
  return AppendWhole(file, Header, record, error);
}

bool AppendWhole(const PFilePath& file, const PString& header, const PString& record, PString& error) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Another writer's header check and line must not come between ours.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string text;
  struct stat info {};
  bool known = ::fstat(fd, &info) == 0;
  // The size is read under the lock, so two writers cannot both find the file empty and write two
  // headers. If fstat fails, no header is written and nothing is cut back later.
  if (known && info.st_size == 0)
    text = header.str();
  text.append(record.c_str(), static_cast<size_t>(record.GetLength()));

  bool ok = true;
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from `done`. A result of zero
    // counts as a failure, or the loop might never end.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing written";
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Half a record would join the next one's line: take it back.
  if (!ok && done > 0 && known && ::ftruncate(fd, info.st_size) != 0)
    error += PString(", and the part written could not be taken back: ") + std::strerror(errno);
  // Closing releases the lock, so the cut above has to come first. An error from close is reported
  // only when no earlier one is already in `error`.
  if (::close(fd) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace CallLog

void Vocarta::WriteCallLog(const PTime& startTime, const PString& originAddress, const PString& destinationDN,
                           int duration, const PString& codecName) {
  PString record = CallLog::Record(startTime, originAddress, destinationDN, duration, codecName);
  PWaitAndSignal lock(callLogMutex);
  PString error;
  if (!CallLog::Append(callLogFile, record, error))
    // The trace keeps the record, so that the call is not lost altogether.
    PTRACE(1, "Vocarta\tCannot write call log \"" << callLogFile << "\": " << error << "; the call was: "
                                                  << record.Trim());
}

void Vocarta::WriteCallDetail(const CallRecord& record) {
  // The system log gets its line even when no call detail file is set.
  PSYSTEMLOG(Info, record.AsLogLine());
  PFilePath file = GetCallDetailFile();
  if (file.IsEmpty())
    return;
  PString error;
  PWaitAndSignal lock(callLogMutex);
  if (!CallDetail::Append(file, record, error))
    PTRACE(1, "Vocarta\tCannot write call detail record \"" << file << "\": " << error << "; the call was: "
                                                              << record.AsJSON());
}
