// XML document model over expat.
#include "kalclass/pxml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <typeinfo>

#if defined(PXML_HAVE_HTTPCLIENT)
#include "kalclass/httpclient.h"
#endif
#if defined(PXML_HAVE_URL)
#include "kalclass/url.h"
#endif

namespace {

bool IsXMLSpace(char c)
{
  constexpr uint64_t spaces = (uint64_t(1) << ' ') | (uint64_t(1) << '\n') | (uint64_t(1) << '\t') | (uint64_t(1) << '\r');
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((spaces >> byte) & 1) != 0;
}

// The first character of `text` that is not white space, or `end`.
// Indentation is mostly runs of spaces, taken eight at a time.
const char* SkipXMLSpace(const char* text, const char* end)
{
  constexpr uint64_t eightSpaces = 0x2020202020202020u;
  while (end - text >= 8) {
    uint64_t word;
    std::memcpy(&word, text, sizeof(word));
    if (word != eightSpaces)
      break;
    text += 8;
  }
  while (text != end && IsXMLSpace(*text))
    ++text;
  return text;
}

// Copies the NUL-terminated `in` to `out`, without its NUL, writing nothing
// at or beyond `limit`; returns the end of the copy, or null when it does
// not fit. Names and attribute strings are short: one pass that copies as
// it looks for the end beats finding the end first, and the room is checked
// once for every eight characters.
char* CopyUntilNul(char* out, const char* in, const char* limit)
{
  while (limit - out >= 8) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const char c = in[i];
      if (c == 0)
        return out + i;
      out[i] = c;
    }
    in += 8;
    out += 8;
  }
  for (; out != limit; ++out, ++in) {
    if (*in == 0)
      return out;
    *out = *in;
  }
  return *in == 0 ? out : nullptr;
}

// `indent` - 1 spaces, at least one.
void WriteIndent(std::ostream& strm, int indent)
{
  static constexpr char spaces[] = "                                ";
  int count = indent > 1 ? indent - 1 : 1;
  while (count > 0) {
    const int n = count < int(sizeof(spaces) - 1) ? count : int(sizeof(spaces) - 1);
    strm.write(spaces, n);
    count -= n;
  }
}

// Elements of exactly this class are printed, cloned and deleted by the
// iterative walks below; derived classes keep their own virtual behaviour.
bool IsPlainElement(const PXMLObject& node)
{
  return typeid(node) == typeid(PXMLElement);
}

}  // namespace

//////////////////////////////////////////////////////////////////////////////

namespace {

// Free blocks per size class for the calling thread, kept as a stack of
// pointers rather than a chain through the blocks: taking one then costs no
// read of memory that has gone cold. A block freed on another thread than
// the one that made it joins that thread's stacks; each stack holds at most
// about a megabyte of blocks, and the rest goes back to the heap.
class BlockLists {
 public:
  static constexpr size_t MaxBlockSize = 512;
  static constexpr size_t Granule = 16;
  static constexpr size_t MaxBytesPerList = 1 << 20;

  BlockLists() = default;
  BlockLists(const BlockLists&) = delete;
  BlockLists& operator=(const BlockLists&) = delete;
  ~BlockLists()
  {
    gone = true;
    for (auto& list : lists)
      for (void* block : list)
        ::operator delete(block);
  }

  static void* Allocate(size_t size)
  {
    if (size == 0 || size > MaxBlockSize)
      return ::operator new(size);
    // Always the whole size class: the block may end up on any stack.
    if (gone)
      return ::operator new(Slot(size) * Granule);
    std::vector<void*>& list = Current().lists[Slot(size)];
    if (list.empty())
      return ::operator new(Slot(size) * Granule);
    void* block = list.back();
    list.pop_back();
    return block;
  }

  static void Free(void* memory, size_t size)
  {
    if (memory == nullptr)
      return;
    if (size == 0 || size > MaxBlockSize || gone) {
      ::operator delete(memory);
      return;
    }
    const size_t slot = Slot(size);
    std::vector<void*>& list = Current().lists[slot];
    if (list.size() * slot * Granule >= MaxBytesPerList) {
      ::operator delete(memory);
      return;
    }
    list.push_back(memory);
  }

 private:
  static size_t Slot(size_t size) { return (size + Granule - 1) / Granule; }
  static BlockLists& Current()
  {
    static thread_local BlockLists instance;
    return instance;
  }

  // After this thread's stacks are gone (thread exit), blocks go straight to
  // the heap. Trivially destructible, so it outlives every other object.
  static thread_local bool gone;

  std::vector<void*> lists[MaxBlockSize / Granule + 1];
};

thread_local bool BlockLists::gone = false;

}  // namespace

void* PXMLPool::Allocate(size_t size)
{
  return BlockLists::Allocate(size);
}

void PXMLPool::Free(void* block, size_t size)
{
  BlockLists::Free(block, size);
}

//////////////////////////////////////////////////////////////////////////////

// Loaded nodes and their text are carved from large chunks owned by the
// document and let go all at once with the tree. Chunks are recycled per
// thread, so that a load touches memory that is already mapped.
class PXMLArena {
 public:
  PXMLArena() = default;
  // A small text gets a first chunk to its measure (a document per call
  // adds up), and the chunks grow from there to the full size.
  explicit PXMLArena(size_t textLength)
      : nextSize(std::clamp(RoundUp(textLength * 4 + Header), MinimumChunk, ChunkSize)) {}
  PXMLArena(const PXMLArena&) = delete;
  PXMLArena& operator=(const PXMLArena&) = delete;
  ~PXMLArena();

  void* Allocate(size_t size, size_t align)
  {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(cursor) + align - 1) & ~uintptr_t(align - 1);
    if (cursor == nullptr || size > size_t(end - cursor) || at + size > reinterpret_cast<uintptr_t>(end))
      return Refill(size, align);
    cursor = reinterpret_cast<char*>(at + size);
    return reinterpret_cast<void*>(at);
  }

  const char* Copy(const char* text, size_t length)
  {
    if (length == 0)
      return nullptr;
    auto* copy = static_cast<char*>(Allocate(length, 1));
    std::memcpy(copy, text, length);
    return copy;
  }

  // Copies the NUL-terminated `text` without its NUL; returns its length
  // and sets `copy` (null when empty).
  size_t CopyString(const char* text, const char*& copy)
  {
    if (char* out = cursor != nullptr ? CopyUntilNul(cursor, text, end) : nullptr; out != nullptr) {
      const size_t length = size_t(out - cursor);
      copy = length != 0 ? cursor : nullptr;
      cursor = out;
      return length;
    }
    // The chunk ran out: the copy starts afresh where there is room.
    const size_t length = std::strlen(text);
    copy = Copy(text, length);
    return length;
  }

  // The free part of the current chunk, for a writer that knows its length
  // only at the end: it writes from Room() up to RoomEnd() and then Takes
  // what it used.
  char* Room() const { return cursor; }
  char* RoomEnd() const { return end; }
  void Take(char* upTo) { cursor = upTo; }

  // Takes all the room left in the current chunk (possibly none).
  char* TakeRest(size_t& room)
  {
    char* rest = cursor;
    room = size_t(end - cursor);
    cursor = end;
    return rest;
  }
  // Keeps only the first `keep` of the `size` bytes at `block`, when that
  // was the last piece taken.
  void GiveBack(char* block, size_t keep, size_t size)
  {
    if (block + size == cursor)
      cursor = block + keep;
  }

  template <class T, class... Args>
  T* Make(Args&&... args)
  {
    T* node = ::new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    node->inArena = true;
    return node;
  }

  static constexpr size_t ChunkSize = 64 * 1024;
  static constexpr size_t MinimumChunk = 4 * 1024;

 private:
  struct Chunk {
    Chunk* next;
    size_t size;
  };
  static constexpr size_t Header = (sizeof(Chunk) + 15) & ~size_t(15);
  static constexpr size_t RoundUp(size_t size) { return (size + MinimumChunk - 1) & ~(MinimumChunk - 1); }

  void* Refill(size_t size, size_t align);

  Chunk* chunks = nullptr;
  char* cursor = nullptr;
  char* end = nullptr;
  size_t nextSize = ChunkSize;
};

namespace {

// Spare chunks of the calling thread, at most a few megabytes.
struct SpareChunks {
  static constexpr size_t MaxSpare = 64;
  SpareChunks() = default;
  SpareChunks(const SpareChunks&) = delete;
  SpareChunks& operator=(const SpareChunks&) = delete;
  ~SpareChunks()
  {
    gone = true;
    for (void* chunk : chunks)
      ::operator delete(chunk);
  }
  static SpareChunks& Current()
  {
    static thread_local SpareChunks instance;
    return instance;
  }
  static thread_local bool gone;
  std::vector<void*> chunks;
};

thread_local bool SpareChunks::gone = false;

}  // namespace

PXMLArena::~PXMLArena()
{
  while (chunks != nullptr) {
    Chunk* next = chunks->next;
    if (chunks->size == ChunkSize && !SpareChunks::gone) {
      SpareChunks& spare = SpareChunks::Current();
      if (spare.chunks.size() < SpareChunks::MaxSpare) {
        spare.chunks.push_back(chunks);
        chunks = next;
        continue;
      }
    }
    ::operator delete(chunks);
    chunks = next;
  }
}

void* PXMLArena::Refill(size_t size, size_t align)
{
  // Large pieces get a chunk of their own, so the current one stays in use.
  if (size + align > ChunkSize / 4) {
    auto* chunk = static_cast<Chunk*>(::operator new(Header + size + align));
    chunk->size = Header + size + align;
    if (chunks != nullptr) {
      chunk->next = chunks->next;
      chunks->next = chunk;
    }
    else {
      chunk->next = nullptr;
      chunks = chunk;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(chunk) + Header;
    return reinterpret_cast<void*>((base + align - 1) & ~uintptr_t(align - 1));
  }
  // A smaller chunk than the piece needs is skipped for the next size up.
  while (nextSize < ChunkSize && Header + size + align > nextSize)
    nextSize *= 2;
  const size_t chunkSize = std::min(nextSize, ChunkSize);
  nextSize = std::min(nextSize * 2, ChunkSize);
  void* memory = nullptr;
  if (chunkSize == ChunkSize && !SpareChunks::gone) {
    SpareChunks& spare = SpareChunks::Current();
    if (!spare.chunks.empty()) {
      memory = spare.chunks.back();
      spare.chunks.pop_back();
    }
  }
  if (memory == nullptr)
    memory = ::operator new(chunkSize);
  auto* chunk = static_cast<Chunk*>(memory);
  chunk->size = chunkSize;
  chunk->next = chunks;
  chunks = chunk;
  cursor = reinterpret_cast<char*>(chunk) + Header;
  end = reinterpret_cast<char*>(chunk) + chunkSize;
  return Allocate(size, align);
}

//////////////////////////////////////////////////////////////////////////////

PXMLText& PXMLText::operator=(const PXMLText& other)
{
  if (this != &other)
    assign(other.data_, other.size());
  return *this;
}

void PXMLText::Free()
{
  PXMLPool::Free(data_, size());
  size_ &= ~OwnedBit;
}

void PXMLText::assign(const char* text, size_t length)
{
  if (length == 0) {
    Release();
    return;
  }
  // Copied before the old text goes: `text` may lie inside it.
  auto* fresh = static_cast<char*>(PXMLPool::Allocate(length));
  std::memcpy(fresh, text, length);
  Release();
  data_ = fresh;
  size_ = length | OwnedBit;
}

char* PXMLText::Resize(size_t length)
{
  Release();
  if (length == 0)
    return nullptr;
  data_ = static_cast<char*>(PXMLPool::Allocate(length));
  size_ = length | OwnedBit;
  return data_;
}

//////////////////////////////////////////////////////////////////////////////

void PXMLObject::Touch()
{
  // Ancestors of a touched node are touched already.
  for (PXMLObject* node = this; node != nullptr && !node->touched; node = node->parent)
    node->touched = true;
}

void PXMLObject::Destroy(PXMLObject* node)
{
  if (node->inArena)
    node->~PXMLObject();
  else
    delete node;
}

PXMLObject* PXMLObject::GetNextObject() const
{
  if (parent == nullptr)
    return nullptr;
  PINDEX index = indexInParent;
  if (indexInParent == NoIndex || parent->GetElement(index) != this)
    index = parent->FindObject(this);
  if (index == P_MAX_INDEX)
    return nullptr;
  return parent->GetElement(index + 1);
}

//////////////////////////////////////////////////////////////////////////////

void PXMLData::PrintOn(std::ostream& strm, const PXML& xml, int indent) const
{
  int opts = xml.GetOptions();
  if (parent != nullptr && xml.IsNoIndentElement(parent->name))
    opts &= ~PXML::OptIndent;
  if ((opts & PXML::OptIndent) != 0)
    WriteIndent(strm, indent);
  strm << std::string_view(value);
  if ((opts & (PXML::OptIndent | PXML::OptNewLines)) != 0)
    strm << '\n';
}

PXMLObject* PXMLData::Clone(PXMLElement* newParent) const
{
  return new PXMLData(newParent, value.data(), value.size());
}

//////////////////////////////////////////////////////////////////////////////

PXMLElement::PXMLElement(PXMLElement* parent, const char* name)
    : PXMLObject(parent)
{
  if (name != nullptr)
    this->name.assign(name, std::strlen(name));
  isElementNode = true;
}

PXMLElement::PXMLElement(PXMLElement* parent, const PString& name)
    : PXMLObject(parent), name(name.str().data(), name.GetLength())
{
  isElementNode = true;
}

PXMLElement::~PXMLElement()
{
  // Post-order walk that destroys leaves from the end of each child list and
  // climbs back through the parent links: no recursion and no memory, however
  // deep the tree. The links are set on the way down, so the climb cannot
  // leave the subtree.
  PXMLElement* current = this;
  for (;;) {
    if (current->childCount != 0) {
      const PINDEX count = current->childCount;
      // The node visited after this one is its sibling before it.
      if (count > 1)
        __builtin_prefetch(current->children[count - 2]);
      PXMLObject* last = current->children[count - 1];
      if (last->isElementNode) {
        auto* element = static_cast<PXMLElement*>(last);
        if (element->childCount != 0) {
          element->parent = current;
          current = element;
          continue;
        }
      }
      current->DropLastChild();
      continue;
    }
    if (current == this)
      break;
    current = current->parent;
    current->DropLastChild();
  }
  if (!childrenInArena && children != nullptr)
    PXMLPool::Free(children, childCapacity * sizeof(PXMLObject*));
}

void PXMLElement::DropLastChild()
{
  PXMLObject* last = children[--childCount];
  children[childCount] = nullptr;
  Destroy(last);
}

namespace {

char LowerASCII(char c)
{
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

int CompareCaseless(std::string_view a, std::string_view b)
{
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(LowerASCII(a[i]));
    const auto cb = static_cast<unsigned char>(LowerASCII(b[i]));
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool EqualCaseless(std::string_view a, std::string_view b)
{
  return a.size() == b.size() && CompareCaseless(a, b) == 0;
}

struct AttributeView {
  std::string_view key;
  std::string_view value;
};

size_t LengthSize(size_t length)
{
  size_t bytes = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++bytes;
  }
  return bytes;
}

char* PutLength(char* out, size_t length)
{
  while (length >= 0x80) {
    *out++ = char((length & 0x7f) | 0x80);
    length >>= 7;
  }
  *out++ = char(length);
  return out;
}

bool TakeLength(std::string_view& text, size_t& length)
{
  length = 0;
  for (unsigned shift = 0; !text.empty() && shift < 35; shift += 7) {
    const auto byte = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);
    length |= size_t(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0)
      return length <= text.size();
  }
  return false;
}

// Steps through the encoded attributes.
bool NextAttribute(std::string_view& rest, AttributeView& attribute)
{
  size_t length;
  if (!TakeLength(rest, length))
    return false;
  attribute.key = rest.substr(0, length);
  rest.remove_prefix(length);
  if (!TakeLength(rest, length))
    return false;
  attribute.value = rest.substr(0, length);
  rest.remove_prefix(length);
  return true;
}

bool FindAttributeValue(std::string_view encoded, std::string_view key, std::string_view& value)
{
  AttributeView attribute;
  while (NextAttribute(encoded, attribute))
    if (EqualCaseless(attribute.key, key)) {
      value = attribute.value;
      return true;
    }
  return false;
}

// Sorts by key without regard to case, keeping the given order among equal
// keys; of a run of equal keys the first one's text stays with the last
// one's value, as in a dictionary where a later value replaces the earlier.
template <class Views>
size_t PrepareAttributes(Views& views)
{
  for (size_t i = 1; i < views.size(); ++i)
    for (size_t j = i; j > 0 && CompareCaseless(views[j - 1].key, views[j].key) > 0; --j)
      std::swap(views[j - 1], views[j]);

  size_t total = 0;
  for (size_t i = 0; i < views.size(); ++i)
    if (i + 1 == views.size() || !EqualCaseless(views[i].key, views[i + 1].key))
      total += LengthSize(views[i].key.size()) + views[i].key.size() + LengthSize(views[i].value.size()) +
               views[i].value.size();
    else {
      views[i + 1].key = views[i].key;
      views[i].key = {};  // replaced by the next one
    }
  return total;
}

template <class Views>
void WriteAttributes(Views& views, char* out)
{
  for (size_t i = 0; i < views.size(); ++i) {
    if (views[i].key.data() == nullptr)
      continue;
    out = PutLength(out, views[i].key.size());
    std::memcpy(out, views[i].key.data(), views[i].key.size());
    out = PutLength(out + views[i].key.size(), views[i].value.size());
    if (!views[i].value.empty())
      std::memcpy(out, views[i].value.data(), views[i].value.size());
    out += views[i].value.size();
  }
}

// Sorts by key without regard to case, keeping the given order among equal
// keys; of a run of equal keys the first one's text stays with the last
// one's value, as in a dictionary where a later value replaces the earlier.
template <class Views>
void EncodeAttributes(Views& views, PXMLText& encoded, PXMLArena* arena)
{
  const size_t total = PrepareAttributes(views);
  if (arena == nullptr) {
    char* out = encoded.Resize(total);
    if (out != nullptr)
      WriteAttributes(views, out);
    return;
  }
  if (total == 0) {
    encoded.clear();
    return;
  }
  auto* out = static_cast<char*>(arena->Allocate(total, 1));
  WriteAttributes(views, out);
  encoded.Borrow(out, total);
}

// The attributes of a loaded element, encoded straight into the arena in
// the order given, each string copied in the pass that finds its end. Gives
// up, taking nothing, on what needs the general way: many attributes, long
// strings, keys that differ only in case, or the end of the chunk.
bool EncodeLoadedAttributes(const char* const* pairs, PXMLArena& arena, PXMLText& encoded)
{
  constexpr size_t maxCount = 16;
  constexpr size_t maxLength = 0x7f;  // a length of one byte
  const char* keys[maxCount];
  size_t keyLengths[maxCount];
  char* const start = arena.Room();
  char* const limit = arena.RoomEnd();
  char* out = start;
  size_t count = 0;
  for (; pairs[0] != nullptr && pairs[1] != nullptr; pairs += 2) {
    if (count == maxCount)
      return false;
    for (int part = 0; part < 2; ++part) {
      if (out == limit)
        return false;
      char* lengthAt = out++;
      out = CopyUntilNul(out, pairs[part], limit);
      if (out == nullptr)
        return false;
      const size_t length = size_t(out - lengthAt - 1);
      if (length > maxLength)
        return false;
      *lengthAt = char(length);
      if (part == 0) {
        keys[count] = lengthAt + 1;
        keyLengths[count] = length;
      }
    }
    ++count;
  }
  for (size_t i = 1; i < count; ++i)
    for (size_t j = 0; j < i; ++j)
      if (keyLengths[i] == keyLengths[j] &&
          EqualCaseless({keys[i], keyLengths[i]}, {keys[j], keyLengths[j]}))
        return false;
  arena.Take(out);
  encoded.Borrow(out != start ? start : nullptr, size_t(out - start));
  return true;
}

// Attributes in key order without regard to case, as a dictionary holds
// them (a block made by a load keeps them in the order they came).
void SortedAttributes(std::string_view encoded, std::vector<AttributeView>& views)
{
  views.clear();
  AttributeView attribute;
  while (NextAttribute(encoded, attribute))
    views.push_back(attribute);
  for (size_t i = 1; i < views.size(); ++i)
    for (size_t j = i; j > 0 && CompareCaseless(views[j - 1].key, views[j].key) > 0; --j)
      std::swap(views[j - 1], views[j]);
}

}  // namespace

PString PXMLElement::GetAttribute(const PCaselessString& key) const
{
  std::string_view value;
  return FindAttributeValue(attributes, key, value) ? PString(value) : PString();
}

bool PXMLElement::HasAttribute(const PCaselessString& key) const
{
  std::string_view value;
  return FindAttributeValue(attributes, key, value);
}

void PXMLElement::SetAttribute(const PCaselessString& key, const PString& value)
{
  std::vector<AttributeView> views;
  std::string_view rest = attributes;
  AttributeView attribute;
  while (NextAttribute(rest, attribute))
    views.push_back(attribute);
  views.push_back({key, value});
  // The views point into the old block, which must outlive the encoding.
  PXMLText encoded;
  EncodeAttributes(views, encoded, nullptr);
  std::swap(attributes, encoded);
  Touch();
}

void PXMLElement::SetAttributes(const char* const* pairs, PXMLArena* arena)
{
  if (pairs[0] == nullptr && attributes.empty())
    return;
  if (arena != nullptr && EncodeLoadedAttributes(pairs, *arena, attributes))
    return;

  size_t count = 0;
  while (pairs[2 * count] != nullptr && pairs[2 * count + 1] != nullptr)
    ++count;
  if (count == 0) {
    attributes.clear();
    return;
  }

  // Few attributes per element: those are sorted on the stack, in room
  // left uninitialised until filled.
  constexpr size_t inPlace = 16;
  alignas(AttributeView) unsigned char room[inPlace * sizeof(AttributeView)];
  std::vector<AttributeView> many;
  struct Span {
    AttributeView* first;
    size_t count;
    size_t size() const { return count; }
    AttributeView& operator[](size_t i) { return first[i]; }
  } views{reinterpret_cast<AttributeView*>(room), count};
  if (count > inPlace) {
    many.resize(count);
    views.first = many.data();
  }
  for (size_t i = 0; i < count; ++i)
    ::new (&views.first[i]) AttributeView{pairs[2 * i], pairs[2 * i + 1]};

  if (count > inPlace) {
    // Many attributes: a real sort, then the same stable rule for duplicates.
    std::stable_sort(many.begin(), many.end(), [](const AttributeView& a, const AttributeView& b) {
      return CompareCaseless(a.key, b.key) < 0;
    });
  }
  EncodeAttributes(views, attributes, arena);
}

PCaselessStringToString PXMLElement::GetAttributes() const
{
  PCaselessStringToString dictionary;
  std::string_view rest = attributes;
  AttributeView attribute;
  while (NextAttribute(rest, attribute))
    dictionary.emplace_hint(dictionary.end(), PCaselessString(attribute.key), PString(attribute.value));
  return dictionary;
}

PXMLObject* PXMLElement::GetElement(PINDEX index) const
{
  return index < childCount ? children[index] : nullptr;
}

PXMLElement* PXMLElement::GetElement(const PCaselessString& elementName, PINDEX index) const
{
  for (PINDEX i = 0; i < childCount; ++i) {
    if (!children[i]->isElementNode)
      continue;
    auto* element = static_cast<PXMLElement*>(children[i]);
    if (EqualCaseless(element->name, elementName)) {
      if (index == 0)
        return element;
      --index;
    }
  }
  return nullptr;
}

void PXMLElement::AddSubObject(PXMLObject* node)
{
  if (PAssertNULL(node) == nullptr)
    return;
  // The new child is deleted with the tree, which now needs the long walk.
  Touch();
  if (childCount == childCapacity)
    GrowChildren(nullptr);
  AppendChild(node);
}

void PXMLElement::AddLoadedChild(PXMLObject* node, PXMLArena& arena)
{
  if (childCount == childCapacity)
    GrowChildren(&arena);
  AppendChild(node);
}

void PXMLElement::AppendChild(PXMLObject* node)
{
  node->parent = this;
  node->indexInParent = childCount < NoIndex ? uint32_t(childCount) : NoIndex;
  children[childCount++] = node;
}

// Kept apart from the appends, which mostly find room.
__attribute__((noinline)) void PXMLElement::GrowChildren(PXMLArena* arena)
{
  const PINDEX capacity = childCapacity < 4 ? 4 : childCapacity * 2;
  const size_t bytes = capacity * sizeof(PXMLObject*);
  auto* grown = static_cast<PXMLObject**>(arena != nullptr ? arena->Allocate(bytes, alignof(PXMLObject*))
                                                            : PXMLPool::Allocate(bytes));
  if (childCount != 0)
    std::memcpy(grown, children, childCount * sizeof(PXMLObject*));
  if (!childrenInArena && children != nullptr)
    PXMLPool::Free(children, childCapacity * sizeof(PXMLObject*));
  children = grown;
  childCapacity = capacity;
  childrenInArena = arena != nullptr;
}

PINDEX PXMLElement::FindObject(const PXMLObject* node) const
{
  for (PINDEX i = 0; i < childCount; ++i)
    if (children[i] == node)
      return i;
  return P_MAX_INDEX;
}

void PXMLElement::PrintOn(std::ostream& strm, const PXML& xml, int indent) const
{
  const int opts = xml.GetOptions();
  const bool lineBreaks = (opts & (PXML::OptIndent | PXML::OptNewLines)) != 0;
  const bool shortEmpty = (opts & PXML::OptShortEmptyTags) != 0 && (opts & PXML::OptKeepWhiteSpace) == 0;

  struct Frame {
    const PXMLElement* element;
    PINDEX next;
    int indent;
    bool inner;
  };
  std::vector<Frame> open;
  std::vector<AttributeView> attributes;

  auto startTag = [&](const PXMLElement& element, int elementIndent) {
    if ((opts & PXML::OptIndent) != 0)
      WriteIndent(strm, elementIndent);
    strm << '<' << std::string_view(element.name);
    SortedAttributes(element.attributes, attributes);
    for (const AttributeView& attribute : attributes)
      strm << ' ' << attribute.key << "=\"" << attribute.value << '"';
    if (shortEmpty && element.childCount == 0) {
      strm << " />";
      if (lineBreaks)
        strm << '\n';
      return;
    }
    const bool inner = (opts & PXML::OptIndent) != 0 && !xml.IsNoIndentElement(element.name);
    strm << '>';
    if (inner)
      strm << '\n';
    open.push_back({&element, 0, elementIndent, inner});
  };

  startTag(*this, indent);
  while (!open.empty()) {
    Frame& frame = open.back();
    if (frame.next < frame.element->childCount) {
      const PXMLObject& child = *frame.element->children[frame.next++];
      const int childIndent = frame.indent + 2;
      if (IsPlainElement(child))
        startTag(static_cast<const PXMLElement&>(child), childIndent);  // may grow `open`
      else
        child.PrintOn(strm, xml, childIndent);
      continue;
    }
    if (frame.inner)
      WriteIndent(strm, frame.indent);
    strm << "</" << std::string_view(frame.element->name) << '>';
    if (lineBreaks)
      strm << '\n';
    open.pop_back();
  }
}

PXMLObject* PXMLElement::Clone(PXMLElement* newParent) const
{
  auto* copy = new PXMLElement(newParent);
  copy->name = name;
  copy->attributes = attributes;
  std::vector<std::pair<const PXMLElement*, PXMLElement*>> work{{this, copy}};
  while (!work.empty()) {
    auto [source, target] = work.back();
    work.pop_back();
    for (PINDEX i = 0; i < source->childCount; ++i) {
      const PXMLObject* child = source->children[i];
      if (IsPlainElement(*child)) {
        const auto& sourceChild = static_cast<const PXMLElement&>(*child);
        auto* targetChild = new PXMLElement(target);
        targetChild->name = sourceChild.name;
        targetChild->attributes = sourceChild.attributes;
        target->AddSubObject(targetChild);
        work.emplace_back(&sourceChild, targetChild);
      }
      else
        target->AddSubObject(child->Clone(target));
    }
  }
  return copy;
}

//////////////////////////////////////////////////////////////////////////////

// expat handlers: forward to the document's virtual callbacks, and keep the
// nesting depth bounded. A document of exactly this class has its callbacks
// called directly, so that they may be inlined here.
struct PXMLParserGlue {
  static PXML& Doc(void* userData) { return *static_cast<PXML*>(userData); }

  template <bool plain>
  static void StartElement(void* userData, const XML_Char* name, const XML_Char** attrs)
  {
    PXML& xml = Doc(userData);
    if (xml.depthExceeded)
      return;
    if (++xml.parseDepth > PXML::MaxElementDepth) {
      // The position of the offending tag: once stopped, the parser has
      // moved past it.
      auto parser = static_cast<XML_Parser>(xml.parser);
      xml.depthExceeded = true;
      xml.errorLine = int(XML_GetCurrentLineNumber(parser));
      xml.errorColumn = int(XML_GetCurrentColumnNumber(parser));
      XML_StopParser(parser, XML_FALSE);
      return;
    }
    if constexpr (plain)
      xml.PXML::StartElement(name, attrs);
    else
      xml.StartElement(name, attrs);
  }

  template <bool plain>
  static void EndElement(void* userData, const XML_Char* name)
  {
    PXML& xml = Doc(userData);
    if (xml.depthExceeded)
      return;
    --xml.parseDepth;
    if constexpr (plain)
      xml.PXML::EndElement(name);
    else
      xml.EndElement(name);
  }

  template <bool plain>
  static void CharacterData(void* userData, const XML_Char* text, int length)
  {
    PXML& xml = Doc(userData);
    if (xml.depthExceeded)
      return;
    if constexpr (plain)
      xml.PXML::AddCharacterData(text, length);
    else
      xml.AddCharacterData(text, length);
  }

  static void XmlDecl(void* userData, const XML_Char* version, const XML_Char* encoding, int standalone)
  {
    Doc(userData).XmlDecl(version, encoding, standalone);
  }

  static void StartDocType(void* userData, const XML_Char* name, const XML_Char* systemId,
                           const XML_Char* publicId, int hasInternalSubset)
  {
    Doc(userData).StartDocTypeDecl(name, systemId, publicId, hasInternalSubset);
  }

  static void EndDocType(void* userData) { Doc(userData).EndDocTypeDecl(); }
};

void PXML::Tree::Clear()
{
  if (root != nullptr) {
    // An untouched loaded tree holds nothing but arena memory.
    if (!root->inArena)
      delete root;
    else if (root->touched)
      root->~PXMLElement();
    root = nullptr;
  }
  delete arena;
  arena = nullptr;
}

void PXML::Tree::Swap(Tree& other) noexcept
{
  std::swap(root, other.root);
  std::swap(arena, other.arena);
}

PXML::PXML(int options, const char* noIndent)
    : options(options)
{
  if (noIndent != nullptr)
    for (const auto& name : PString(noIndent).Tokenise(" \t\r\n", false))
      noIndentElements.AppendString(name);
}

PXML::~PXML()
{
  RemoveAll();
}

bool PXML::IsNoIndentElement(std::string_view name) const
{
  for (const auto& entry : noIndentElements)
    if (PCaselessEqual(entry, name))
      return true;
  return false;
}

bool PXML::Load(const PString& text, int newOptions)
{
  // Held across the parse too: the parse state lives in the document.
  PWaitAndSignal lock(rootMutex);

  if (newOptions >= 0)
    options = newOptions;
  parseRoot = nullptr;
  currentElement = nullptr;
  lastData = nullptr;
  parseDepth = 0;
  depthExceeded = false;
  parseTree.Clear();
  parseTree.arena = new PXMLArena(text.GetLength());
  dataText.clear();
  dataAt = nullptr;
  dataSize = dataRoom = 0;

  XML_Parser xmlParser = XML_ParserCreate(nullptr);
  if (xmlParser == nullptr) {
    errorString = "Cannot create XML parser";
    errorLine = errorColumn = 0;
    return false;
  }
  parser = xmlParser;
  XML_SetUserData(xmlParser, this);
  if (typeid(*this) == typeid(PXML)) {
    XML_SetElementHandler(xmlParser, &PXMLParserGlue::StartElement<true>, &PXMLParserGlue::EndElement<true>);
    XML_SetCharacterDataHandler(xmlParser, &PXMLParserGlue::CharacterData<true>);
  }
  else {
    XML_SetElementHandler(xmlParser, &PXMLParserGlue::StartElement<false>, &PXMLParserGlue::EndElement<false>);
    XML_SetCharacterDataHandler(xmlParser, &PXMLParserGlue::CharacterData<false>);
  }
  XML_SetXmlDeclHandler(xmlParser, &PXMLParserGlue::XmlDecl);
  XML_SetDoctypeDeclHandler(xmlParser, &PXMLParserGlue::StartDocType, &PXMLParserGlue::EndDocType);

  // Up to the first NUL. The whole text is one final piece; only a text
  // beyond the range of expat's length argument is fed in parts.
  const char* next = text.c_str();
  size_t remaining = std::strlen(next);
  constexpr size_t maxPiece = size_t(1) << 30;
  XML_Status status;
  do {
    const size_t piece = remaining < maxPiece ? remaining : maxPiece;
    remaining -= piece;
    status = XML_Parse(xmlParser, next, int(piece), remaining == 0 ? XML_TRUE : XML_FALSE);
    next += piece;
  } while (status == XML_STATUS_OK && remaining > 0);

  FinishData();
  // The new tree is owned here until it replaces the old one.
  parseTree.root = parseRoot;
  parseRoot = nullptr;
  currentElement = nullptr;
  lastData = nullptr;

  if (status != XML_STATUS_OK) {
    if (depthExceeded)
      errorString = PString::Printf("Elements nested deeper than %u levels", MaxElementDepth);
    else {
      errorString = XML_ErrorString(XML_GetErrorCode(xmlParser));
      errorColumn = int(XML_GetCurrentColumnNumber(xmlParser));
      errorLine = int(XML_GetCurrentLineNumber(xmlParser));
    }
    XML_ParserFree(xmlParser);
    parser = nullptr;
    parseTree.Clear();
    return false;
  }

  XML_ParserFree(xmlParser);
  parser = nullptr;

  if (parseTree.root == nullptr) {
    errorString = "XML\tFailed to create root node in XML!";
    parseTree.Clear();
    return false;
  }

  rootElement.Swap(parseTree);
  parseTree.Clear();
  PTRACE(4, "XML\tLoaded XML " << rootElement.root->GetName());

  OnLoaded();
  return true;
}

bool PXML::LoadFile(const PFilePath& path, int newOptions)
{
  PTRACE(4, "XML\tLoading file " << path);

  PWaitAndSignal lock(rootMutex);

  if (newOptions >= 0)
    options = newOptions;

  PFile file;
  if (!file.Open(path, PFile::ReadOnly)) {
    errorString = PString("File open error") & file.GetErrorText();
    return false;
  }

  const off_t length = file.GetLength();
  if (length < 0 || uint64_t(length) >= SIZE_MAX / 2) {
    errorString = PString("File read error") & file.GetErrorText();
    return false;
  }
  PString text;
  text.str().resize(size_t(length));
  if (length > 0 && !file.ReadBlock(text.str().data(), PINDEX(length))) {
    errorString = PString("File read error") & file.GetErrorText();
    return false;
  }

  return Load(text, -1);
}

#if defined(PXML_HAVE_URL)

bool PXML::LoadURL(const PURL& url, const PTimeInterval& timeout, int newOptions)
{
  if (url.AsString().IsEmpty()) {
    errorString = "Cannot load empty URL";
    errorLine = errorColumn = 0;
    return false;
  }

  PTRACE(4, "XML\tLoading URL " << url);

  if (url.GetScheme() *= "file")
    return LoadFile(url.AsFilePath(), -1);

#if defined(PXML_HAVE_HTTPCLIENT)
  PHTTPClient client;
  client.SetReadTimeout(timeout);
  PMIMEInfo outMIME, replyMIME;
  if (!client.GetDocument(url, outMIME, replyMIME, false)) {
    errorString = PString("Cannot load URL") & url.AsString();
    errorLine = errorColumn = 0;
    return false;
  }

  // A body that outgrows this is no document of ours; refusing it keeps a
  // misbehaving server from exhausting memory.
  constexpr size_t maxBody = size_t(64) << 20;
  constexpr PINDEX chunk = 1024;
  std::string body;
  const bool haveLength = replyMIME.Contains("Content-Length");
  const int64_t contentLength = haveLength ? replyMIME("Content-Length").AsInt64() : 0;
  if (haveLength && contentLength > int64_t(maxBody)) {
    errorString = PString("Document too large:") & url.AsString();
    errorLine = errorColumn = 0;
    return false;
  }
  const size_t wanted = haveLength && contentLength > 0 ? size_t(contentLength) : 0;
  char buffer[chunk];
  while (haveLength ? body.size() < wanted : true) {
    const PINDEX ask = haveLength && wanted - body.size() < chunk ? PINDEX(wanted - body.size()) : chunk;
    if (!client.Read(buffer, ask))
      break;
    body.append(buffer, client.GetLastReadCount());
    if (body.size() > maxBody) {
      errorString = PString("Document too large:") & url.AsString();
      errorLine = errorColumn = 0;
      return false;
    }
  }

  return Load(PString(std::move(body)), newOptions);
#else
  errorString = PString("Cannot load URL") & url.AsString();
  errorLine = errorColumn = 0;
  return false;
#endif
}

#else

bool PXML::LoadURL(const PURL&, const PTimeInterval&, int)
{
  errorString = "Cannot load URL";
  errorLine = errorColumn = 0;
  return false;
}

#endif

void PXML::RemoveAll()
{
  PWaitAndSignal lock(rootMutex);
  rootElement.Clear();
}

void PXML::PrintOn(std::ostream& strm) const
{
  PWaitAndSignal lock(rootMutex);

  const bool lineBreaks = (options & (OptIndent | OptNewLines)) != 0;

  strm << "<?xml version=\"" << (version.IsEmpty() ? PString("1.0") : version) << "\" encoding=\""
       << (encoding.IsEmpty() ? PString("UTF-8") : encoding) << '"';
  if (standalone == 0)
    strm << " standalone=\"no\"";
  else if (standalone == 1)
    strm << " standalone=\"yes\"";
  strm << "?>";
  if (lineBreaks)
    strm << '\n';

  if (rootElement.root != nullptr) {
    strm << "<!DOCTYPE " << rootElement.root->GetName() << '>';
    if (lineBreaks)
      strm << '\n';
    rootElement.root->PrintOn(strm, *this, 2);
  }
}

void PXML::StartElement(const char* name, const char** attrs)
{
  // Only one root: expat refuses a second top-level element before we get here.
  if (currentElement == nullptr && parseRoot != nullptr)
    return;

  FinishData();
  PXMLElement* element;
  if (parseTree.arena != nullptr) {
    PXMLArena& arena = *parseTree.arena;
    const char* nameCopy = nullptr;
    const size_t nameLength = name != nullptr ? arena.CopyString(name, nameCopy) : 0;
    element = arena.Make<PXMLElement>(currentElement);
    element->name.Borrow(nameCopy, nameLength);
    if (currentElement != nullptr)
      currentElement->AddLoadedChild(element, arena);
    if (attrs[0] != nullptr)
      element->SetAttributes(attrs, &arena);
  }
  else {
    // Called from outside a load: a node of its own.
    element = new PXMLElement(currentElement, name);
    if (currentElement != nullptr)
      currentElement->AddSubObject(element);
    element->SetAttributes(attrs);
  }

  currentElement = element;
  lastData = nullptr;
  if (parseRoot == nullptr)
    parseRoot = element;
}

void PXML::EndElement(const char*)
{
  FinishData();
  if (currentElement != nullptr)
    currentElement = currentElement->GetParent();
  lastData = nullptr;
}

void PXML::AddCharacterData(const char* text, int length)
{
  if (currentElement == nullptr || length < 0)
    return;

  const char* first = text;
  const char* last = text + length;
  if ((options & OptKeepWhiteSpace) == 0) {
    // Most pieces are line ends and indentation, which add nothing.
    first = SkipXMLSpace(first, last);
    if (first == last)
      return;
    while (IsXMLSpace(last[-1]))
      --last;
    // expat hands text over in many pieces: trimmed ones join with a space.
    if (lastData != nullptr) {
      const bool joined = lastData->inArena ? dataSize != 0 : !dataText.empty();
      if (joined)
        AppendData(" ", 1);
      AppendData(first, size_t(last - first));
      return;
    }
  }
  else if (lastData != nullptr) {
    // Kept white space is the text itself: pieces join as they stand.
    AppendData(first, size_t(last - first));
    return;
  }
  StartData(first, size_t(last - first));
}

// The node gets its text once, when the next tag comes.
__attribute__((noinline)) void PXML::StartData(const char* piece, size_t length)
{
  if (parseTree.arena != nullptr) {
    PXMLArena& arena = *parseTree.arena;
    lastData = arena.Make<PXMLData>(currentElement, nullptr, PINDEX(0));
    currentElement->AddLoadedChild(lastData, arena);
    dataAt = arena.TakeRest(dataRoom);
    dataSize = 0;
  }
  else {
    lastData = new PXMLData(currentElement, nullptr, PINDEX(0));
    currentElement->AddSubObject(lastData);
    dataText.clear();
  }
  AppendData(piece, length);
}

void PXML::AppendData(const char* piece, size_t length)
{
  if (!lastData->inArena) {
    dataText.append(piece, length);
    return;
  }
  if (length > dataRoom - dataSize)
    GrowData(length);
  if (length != 0)
    std::memcpy(dataAt + dataSize, piece, length);
  dataSize += length;
}

__attribute__((noinline)) void PXML::GrowData(size_t length)
{
  // What is left of the old room stays unused.
  const size_t wanted = dataSize + length;
  size_t room = dataRoom * 2;
  if (room < wanted)
    room = wanted;
  if (room < 256)
    room = 256;
  auto* grown = static_cast<char*>(parseTree.arena->Allocate(room, 1));
  if (dataSize != 0)
    std::memcpy(grown, dataAt, dataSize);
  dataAt = grown;
  dataRoom = room;
}

void PXML::StoreData()
{
  if (lastData->inArena) {
    parseTree.arena->GiveBack(dataAt, dataSize, dataRoom);
    lastData->value.Borrow(dataSize != 0 ? dataAt : nullptr, dataSize);
  }
  else
    lastData->value.assign(dataText.data(), dataText.size());
  dataText.clear();
  dataAt = nullptr;
  dataSize = dataRoom = 0;
  lastData = nullptr;
}

void PXML::XmlDecl(const char* newVersion, const char* newEncoding, int newStandalone)
{
  version = newVersion;
  encoding = newEncoding;
  standalone = newStandalone;
}

void PXML::StartDocTypeDecl(const char*, const char*, const char*, int)
{
}

void PXML::EndDocTypeDecl()
{
}
