// Assertions that report and let execution continue.
#pragma once

#include <string_view>

enum PStandardAssertMessage {
  PLogicError,
  POutOfMemory,
  PNullPointerReference,
  PInvalidCast,
  PInvalidArrayIndex,
  PInvalidArrayElement,
  PStackEmpty,
  PUnimplementedFunction,
  PInvalidParameter,
  POperatingSystemError,
  PChannelNotOpen,
  PUnsupportedFeature,
  PMaxStandardAssertMessage
};

// Writes "Assertion fail: File F, Line L: msg" to the trace (level 0) and the
// system log (Error) and returns.
void PAssertFunc(const char* file, int line, const char* msg);
void PAssertFunc(const char* file, int line, std::string_view msg);
void PAssertFunc(const char* file, int line, PStandardAssertMessage msg);

// Number of assertions raised so far in this process.
unsigned PAssertCount();

#define PAssert(cond, msg) \
  (static_cast<bool>(cond) ? true : (PAssertFunc(__FILE__, __LINE__, (msg)), false))
#define PAssertNULL(ptr) \
  (((ptr) != nullptr) ? (ptr) : (PAssertFunc(__FILE__, __LINE__, PNullPointerReference), (ptr)))
#define PAssertAlways(msg) PAssertFunc(__FILE__, __LINE__, (msg))
#define PAssertOS(cond) PAssert(cond, POperatingSystemError)
