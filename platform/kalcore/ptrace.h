// Trace output: numbered detail levels, one atomic line per PTRACE.
#pragma once

#include <functional>
#include <ostream>

#include "kalcore/pstring.h"

class PFilePath;

class PTrace {
 public:
  static void SetLevel(unsigned level);
  static unsigned GetLevel();
  static bool CanTrace(unsigned level);

  // Starts a line; the stream is this thread's own until End.
  static std::ostream& Begin(unsigned level, const char* fileName, int lineNum);
  // Manipulator that finishes the line and writes it in one piece.
  static std::ostream& End(std::ostream& strm);

  // Appends to `file` (created when missing); an empty path returns to stderr.
  static bool SetOutputFile(const PString& file);
  static PString GetOutputFile();
  // Writes to `strm` instead (nullptr returns to stderr). The stream must
  // outlive its use.
  static void SetStream(std::ostream* strm);
  // Every finished line (without the trailing newline) goes to `capture`
  // as well; an empty function turns this off.
  static void SetCapture(std::function<void(unsigned level, const PString& line)> capture);
};

#define PTRACE(level, args)                                              \
  do {                                                                   \
    if (PTrace::CanTrace(level))                                         \
      PTrace::Begin((level), __FILE__, __LINE__) << args << PTrace::End; \
  } while (0)

#define PTRACE_IF(level, cond, args) \
  do {                               \
    if (cond)                        \
      PTRACE(level, args);           \
  } while (0)
