// System log: leveled events to stderr, a file or syslog.
#pragma once

#include <functional>
#include <ostream>
#include <sstream>

#include "kalcore/pstring.h"

class PFilePath;

class PSystemLog : public std::ostream {
 public:
  enum Level { Fatal, Error, Warning, Info, Debug, Debug2, Debug3, Debug4, Debug5, Debug6, NumLogLevels };

  // Collects text and outputs it (at `level`) when destroyed.
  explicit PSystemLog(Level level);
  PSystemLog(const PSystemLog&) = delete;
  PSystemLog& operator=(const PSystemLog&) = delete;
  ~PSystemLog() override;

  // Writes unconditionally to the current target; the level filter is the
  // caller's (see PSYSTEMLOG). Multi-line messages stay one event: following
  // lines are indented with a tab.
  static void Output(Level level, const PString& message);

  // The process-wide level PSYSTEMLOG compares with (default Warning).
  static Level GetLevel();
  static void SetLevel(Level level);
  static bool CanLog(Level level) { return level <= GetLevel(); }

  static void SetTargetStderr();
  // Appends to `file`; false (target unchanged) when it cannot be opened.
  static bool SetTargetFile(const PString& file);
  static void SetTargetSyslog(const PString& ident);
  // Straight to systemd's journal, each message with its priority and the
  // thread that wrote it.
  static void SetTargetJournal(const PString& ident);
  // Whether standard error is a stream into the journal (systemd says so
  // in JOURNAL_STREAM): a service started by systemd.
  static bool IsStderrJournal();
  static bool IsLoggingToJournal();
  static bool IsLoggingToFile(PFilePath* file = nullptr);
  static bool IsLoggingToSyslog();
  static void SetCapture(std::function<void(Level, const PString&)> capture);

  static const char* GetLevelName(Level level);

 private:
  Level logLevel;
  std::stringbuf buffer;
};

#define PSYSTEMLOG(level, args)                           \
  do {                                                    \
    if (PSystemLog::CanLog(PSystemLog::level)) {          \
      PSystemLog psystemlog_stream_(PSystemLog::level);   \
      psystemlog_stream_ << args;                         \
    }                                                     \
  } while (0)
