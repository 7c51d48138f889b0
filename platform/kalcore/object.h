// Base object, basic integer types and run-time class identification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>

using PINDEX = size_t;
// PINDEX is unsigned, so it has no negative values: 0 - 1 wraps round to P_MAX_INDEX.
inline constexpr PINDEX P_MAX_INDEX = SIZE_MAX;

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using INT = intptr_t;

// Declares the class-name queries of a class whose single parent is `par`.
#define PCLASSINFO(cls, par)                                                              \
 public:                                                                                  \
  static const char* Class() { return #cls; }                                             \
  const char* GetClass() const override { return #cls; }                                  \
  bool IsClass(const char* clsName) const override {                                      \
    return clsName != nullptr && std::strcmp(clsName, #cls) == 0;                         \
  }                                                                                       \
  bool InheritsFrom(const char* clsName) const override {                                 \
    return cls::IsClass(clsName) || par::InheritsFrom(clsName);                           \
  }                                                                                       \
                                                                                          \
 public:

// Root of the classes that identify themselves by name. In a class that uses PCLASSINFO,
// InheritsFrom compares the class's own name and then calls the parent's version, so the search
// climbs one level at a time and ends here. Constructors and assignment are protected, so outside
// code cannot make a bare PObject or slice a derived object into one.
class PObject {
 public:
  virtual ~PObject();
  static const char* Class() { return "PObject"; }
  virtual const char* GetClass() const { return "PObject"; }
  virtual bool IsClass(const char* clsName) const {
    return clsName != nullptr && std::strcmp(clsName, "PObject") == 0;
  }
  // The qualified call skips virtual dispatch. An unqualified one would ask the most derived class
  // again instead of comparing the root's name.
  virtual bool InheritsFrom(const char* clsName) const { return PObject::IsClass(clsName); }
  // Default output is the class name.
  virtual void PrintOn(std::ostream& strm) const;

 protected:
  PObject() = default;
  PObject(const PObject&) = default;
  PObject(PObject&&) = default;
  PObject& operator=(const PObject&) = default;
  PObject& operator=(PObject&&) = default;
};

std::ostream& operator<<(std::ostream& strm, const PObject& obj);

#include "kalcore/assert.h"

// Checked down-cast: a failed cast is an assertion and yields nullptr.
template <class T>
T* PDownCast(PObject* p) {
  // A null pointer is passed through without an assertion; just a real object of the wrong type
  // counts as a failure.
  if (p == nullptr)
    return nullptr;
  T* result = dynamic_cast<T*>(p);
  // Both tests must pass: dynamic_cast looks at the real C++ type, InheritsFrom at the names
  // declared with PCLASSINFO.
  if (result == nullptr || !p->InheritsFrom(T::Class())) {
    PAssertFunc(__FILE__, __LINE__, PInvalidCast);
    return nullptr;
  }
  return result;
}

template <class T>
const T* PDownCast(const PObject* p) {
  // The const is dropped to reuse the checked version and comes back with the return type.
  return PDownCast<T>(const_cast<PObject*>(p));
}
