// Containers: thin classes over the std containers with the runtime's names.
#pragma once

#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kalcore/pstring.h"

// Derives publicly from the vector, so the standard algorithms, iterators and operator[] work on
// it directly. operator[] does not check its index; GetAt does.
class PStringArray : public std::vector<PString> {
 public:
  PStringArray() = default;
  PStringArray(std::initializer_list<PString> init) : std::vector<PString>(init) {}
  PStringArray(PINDEX count, const char* const* strings);
  explicit PStringArray(const std::vector<PString>& v) : std::vector<PString>(v) {}
  explicit PStringArray(std::vector<PString>&& v) : std::vector<PString>(std::move(v)) {}

  PINDEX GetSize() const { return size(); }
  void SetSize(PINDEX n) { resize(n); }
  bool IsEmpty() const { return empty(); }
  // Returns the index of the new string, which in a plain array is the last one.
  PINDEX AppendString(const PString& s) { push_back(s); return size() - 1; }
  PINDEX GetStringsIndex(const PString& s) const;
  void SetAt(PINDEX i, const PString& s);
  bool RemoveAt(PINDEX i);
  void InsertAt(PINDEX i, const PString& s);
  void RemoveAll() { clear(); }
  PString ToString(const char* separator = " ") const;
  // Element or empty string beyond the end.
  PString GetAt(PINDEX i) const { return i < size() ? (*this)[i] : PString(); }
};

// The converting constructor is not explicit, so a PStringArray can be passed where a list is
// expected; its strings are copied.
class PStringList : public PStringArray {
 public:
  using PStringArray::PStringArray;
  PStringList() = default;
  PStringList(const PStringArray& a) : PStringArray(a) {}
};

// Kept in sorted order; duplicates are kept.
class PSortedStringList : public PStringArray {
 public:
  PSortedStringList() = default;
  PSortedStringList(std::initializer_list<PString> init);
  // Hides the base version, which is not virtual. A call through a PStringArray reference, or
  // SetAt or InsertAt, bypasses the sorting, and the binary search in GetStringsIndex may then
  // miss strings.
  PINDEX AppendString(const PString& s);
  PINDEX GetStringsIndex(const PString& s) const;
};

// Including a string already present, or excluding an absent one, changes nothing.
class PStringSet : public std::set<PString> {
 public:
  PStringSet() = default;
  PStringSet(std::initializer_list<PString> init) : std::set<PString>(init) {}
  bool Contains(const PString& s) const { return find(s) != end(); }
  void Include(const PString& s) { insert(s); }
  void Exclude(const PString& s) { erase(s); }
  PINDEX GetSize() const { return size(); }
  bool IsEmpty() const { return empty(); }
  void RemoveAll() { clear(); }
};

// Iteration order (and GetKeyAt/GetDataAt) is sorted key order.
template <class K>
class PStringDictionary : public std::map<K, PString> {
  using Base = std::map<K, PString>;

 public:
  PStringDictionary() = default;
  PStringDictionary(std::initializer_list<typename Base::value_type> init) : Base(init) {}

  bool Contains(const K& key) const { return this->find(key) != this->end(); }
  void SetAt(const K& key, const PString& value) { (*this)[key] = value; }
  bool RemoveAt(const K& key) { return this->erase(key) > 0; }
  // The pointer leads to the stored value, not a copy. It stays valid while other keys come and
  // go, until this key is removed or the dictionary is destroyed.
  const PString* GetAt(const K& key) const {
    auto it = this->find(key);
    return it != this->end() ? &it->second : nullptr;
  }
  PString* GetAt(const K& key) {
    auto it = this->find(key);
    return it != this->end() ? &it->second : nullptr;
  }
  // Returns a copy and, unlike the map's operator[], does not insert a missing key. Use Contains
  // or GetAt to tell an absent key from an empty value.
  PString operator()(const K& key, const PString& dflt = PString()) const {
    auto it = this->find(key);
    return it != this->end() ? it->second : dflt;
  }
  // Linear in i; for occasional indexed access.
  K GetKeyAt(PINDEX i) const {
    if (i >= this->size())
      return K();
    auto it = this->begin();
    // Walks i steps from the start, so visiting 100 entries by index costs 0 + 1 + ... + 99 = 4950
    // steps; iterate instead.
    std::advance(it, i);
    return it->first;
  }
  PString GetDataAt(PINDEX i) const {
    if (i >= this->size())
      return PString();
    auto it = this->begin();
    std::advance(it, i);
    return it->second;
  }
  PINDEX GetSize() const { return this->size(); }
  bool IsEmpty() const { return this->empty(); }
  void RemoveAll() { this->clear(); }
};

using PStringToString = PStringDictionary<PString>;
using PCaselessStringToString = PStringDictionary<PCaselessString>;

// The counterpart of PStringDictionary for long keys, without access by position.
class POrdinalToString : public std::map<long, PString> {
 public:
  POrdinalToString() = default;
  POrdinalToString(std::initializer_list<value_type> init) : std::map<long, PString>(init) {}
  bool Contains(long key) const { return find(key) != end(); }
  void SetAt(long key, const PString& value) { (*this)[key] = value; }
  bool RemoveAt(long key) { return erase(key) > 0; }
  const PString* GetAt(long key) const {
    auto it = find(key);
    return it != end() ? &it->second : nullptr;
  }
  PString operator()(long key, const PString& dflt = PString()) const {
    auto it = find(key);
    return it != end() ? it->second : dflt;
  }
  PINDEX GetSize() const { return size(); }
};

class PBYTEArray : public std::vector<BYTE> {
 public:
  PBYTEArray() = default;
  // Parentheses give a size and braces give contents: PBYTEArray(4) is four zero bytes,
  // PBYTEArray{4} is one byte of value 4.
  explicit PBYTEArray(PINDEX size) : std::vector<BYTE>(size, 0) {}
  // Null data gives an empty array whatever len says.
  PBYTEArray(const BYTE* data, PINDEX len)
      : std::vector<BYTE>(data != nullptr ? data : nullptr, data != nullptr ? data + len : nullptr) {}
  PBYTEArray(std::initializer_list<BYTE> init) : std::vector<BYTE>(init) {}

  PINDEX GetSize() const { return size(); }
  // New bytes are zero.
  bool SetSize(PINDEX n) { resize(n, 0); return true; }
  bool IsEmpty() const { return empty(); }
  // Grows to at least minSize; the pointer stays valid until the next resize.
  BYTE* GetPointer(PINDEX minSize = 0) {
    // Does not shrink: with 2 bytes held, a minSize of 8 adds six zero bytes, while a minSize of 1
    // leaves the size at 2.
    if (size() < minSize)
      resize(minSize, 0);
    return data();
  }
  const BYTE* GetPointer() const { return data(); }
  void Concatenate(const PBYTEArray& other) { insert(end(), other.begin(), other.end()); }
  bool operator==(const PBYTEArray& o) const {
    // The casts select the vector's comparison; without them this operator would call itself.
    return static_cast<const std::vector<BYTE>&>(*this) == static_cast<const std::vector<BYTE>&>(o);
  }
};

// FIFO of owned objects. Not thread-safe.
template <class T>
class PQueue {
 public:
  PQueue() = default;
  // The queue is the sole owner of its objects, so it cannot be copied.
  PQueue(const PQueue&) = delete;
  PQueue& operator=(const PQueue&) = delete;
  ~PQueue() { RemoveAll(); }

  // Takes ownership. Null is ignored, so a null from Dequeue or Peek can only mean an empty queue.
  void Enqueue(T* obj) {
    if (obj != nullptr)
      items.emplace_back(obj);
  }
  // Caller owns the result; nullptr when empty.
  T* Dequeue() {
    if (items.empty())
      return nullptr;
    // Ownership is released before the pop, which would otherwise delete the object being
    // returned.
    T* obj = items.front().release();
    items.pop_front();
    return obj;
  }
  // The queue keeps ownership, so the pointer must not be deleted by the caller or used after
  // RemoveAll.
  T* Peek() const { return items.empty() ? nullptr : items.front().get(); }
  PINDEX GetSize() const { return items.size(); }
  bool IsEmpty() const { return items.empty(); }
  void RemoveAll() { items.clear(); }
  // Access for iteration without removing.
  T* GetAt(PINDEX i) const { return i < items.size() ? items[i].get() : nullptr; }

 private:
  std::deque<std::unique_ptr<T>> items;
};
