/*
 * Edits string arrays by index, joins them into text, and keeps a sorted variant in order. Lookup
 * scans a plain array but binary-searches a sorted one, so it relies on the order that the sorted
 * AppendString maintains. A string that is not found gives P_MAX_INDEX.
 */
#include "kalcore/containers.h"

#include <algorithm>

PStringArray::PStringArray(PINDEX count, const char* const* strings) {
  if (strings == nullptr)
    return;
  reserve(count);
  for (PINDEX i = 0; i < count; ++i)
    emplace_back(strings[i]);
}

PINDEX PStringArray::GetStringsIndex(const PString& s) const {
  for (PINDEX i = 0; i < size(); ++i)
    if ((*this)[i] == s)
      return i;
  return P_MAX_INDEX;
}

void PStringArray::SetAt(PINDEX i, const PString& s) {
  // Growth fills the gap with empty strings: setting index 4 in an array of 2 makes it 5 long.
  if (i >= size())
    resize(i + 1);
  (*this)[i] = s;
}

bool PStringArray::RemoveAt(PINDEX i) {
  if (i >= size())
    return false;
  erase(begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

void PStringArray::InsertAt(PINDEX i, const PString& s) {
  if (i >= size())
    push_back(s);
  else
    insert(begin() + static_cast<std::ptrdiff_t>(i), s);
}

PString PStringArray::ToString(const char* separator) const {
  std::string out;
  std::string_view sep = separator != nullptr ? separator : "";
  for (PINDEX i = 0; i < size(); ++i) {
    if (i > 0)
      out += sep;
    out += (*this)[i].str();
  }
  return PString(std::move(out));
}

PSortedStringList::PSortedStringList(std::initializer_list<PString> init) {
  for (const PString& s : init)
    AppendString(s);
}

PINDEX PSortedStringList::AppendString(const PString& s) {
  // A duplicate goes after its equals: adding b to a, b, c returns 2.
  auto it = std::upper_bound(begin(), end(), s);
  return static_cast<PINDEX>(insert(it, s) - begin());
}

PINDEX PSortedStringList::GetStringsIndex(const PString& s) const {
  auto it = std::lower_bound(begin(), end(), s);
  if (it == end() || !(*it == s))
    return P_MAX_INDEX;
  return static_cast<PINDEX>(it - begin());
}
