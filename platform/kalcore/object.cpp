/*
 * Prints objects by class name and turns a failed assertion into a counted, logged and traced
 * message. The three assertion overloads end in the string_view one, so one failure is counted
 * once whichever was called. They contain no abort: control goes back to the caller, which has to
 * cope with the bad state itself.
 */
#include <atomic>
#include <cerrno>
#include <ostream>

#include "kalcore/object.h"
#include "kalcore/pinternal.h"
#include "kalcore/pstring.h"
#include "kalcore/psyslog.h"
#include "kalcore/ptrace.h"

PObject::~PObject() = default;

void PObject::PrintOn(std::ostream& strm) const {
  strm << GetClass();
}

std::ostream& operator<<(std::ostream& strm, const PObject& obj) {
  obj.PrintOn(strm);
  return strm;
}

namespace {

std::atomic<unsigned>& AssertCounter() {
  // A local static is built on first use, so an assertion raised while other globals are still
  // being constructed finds a ready counter.
  static std::atomic<unsigned> counter{0};
  return counter;
}

const char* StandardAssertText(PStandardAssertMessage msg) {
  switch (msg) {
    case PLogicError: return "Logic error";
    case POutOfMemory: return "Out of memory";
    case PNullPointerReference: return "Null pointer reference";
    case PInvalidCast: return "Invalid cast to non-descendant class";
    case PInvalidArrayIndex: return "Index into array not in range";
    case PInvalidArrayElement: return "Invalid array element";
    case PStackEmpty: return "Stack is empty";
    case PUnimplementedFunction: return "Function is not implemented";
    case PInvalidParameter: return "Invalid parameter";
    case POperatingSystemError: return "Operating system error";
    case PChannelNotOpen: return "Channel is not open";
    case PUnsupportedFeature: return "Feature is not supported";
    default: return "Assertion";
  }
}

}  // namespace

void PAssertFunc(const char* file, int line, std::string_view msg) {
  ++AssertCounter();
  PString text = PString::Printf("Assertion fail: File %s, Line %d: ", file != nullptr ? file : "?", line);
  text += PString(msg);
  PSystemLog::Output(PSystemLog::Error, text);
  // The trace gets its own copy unless both would end up on stderr.
  if (!kalcore_internal::TraceOnlyToStderr() || !kalcore_internal::SystemLogOnlyToStderr())
    PTrace::Begin(0, file, line) << "PAssert\t" << text << PTrace::End;
}

void PAssertFunc(const char* file, int line, const char* msg) {
  // A null message becomes an empty one, because a string_view must not be built from a null
  // pointer.
  PAssertFunc(file, line, std::string_view(msg != nullptr ? msg : ""));
}

void PAssertFunc(const char* file, int line, PStandardAssertMessage msg) {
  if (msg == POperatingSystemError) {
    // errno is copied before the formatting and logging calls, any of which could overwrite it.
    int err = errno;
    PAssertFunc(file, line, PString::Printf("%s: errno=%d", StandardAssertText(msg), err).str());
    return;
  }
  PAssertFunc(file, line, std::string_view(StandardAssertText(msg)));
}

unsigned PAssertCount() {
  return AssertCounter().load();
}
