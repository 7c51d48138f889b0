// XML document model: a tree of elements and character data built by expat,
// and printed back as XML text.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kalcore/kalcore.h>

class PXML;
class PXMLElement;
class PXMLArena;
class PURL;

// Small blocks for the tree, recycled per thread: a document is built and
// torn down piece by piece once per fetched page, and the heap is the
// larger part of that cost.
struct PXMLPool {
  static void* Allocate(size_t size);
  static void Free(void* block, size_t size);
};

template <class T>
struct PXMLAllocator {
  using value_type = T;
  PXMLAllocator() = default;
  template <class U>
  PXMLAllocator(const PXMLAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(PXMLPool::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { PXMLPool::Free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PXMLAllocator<U>&) const noexcept { return true; }
};

// Text held in the tree; the accessors hand out PString copies. A loaded
// tree borrows its text from the document's arena; text set later is owned.
class PXMLText {
 public:
  PXMLText() = default;
  PXMLText(const char* text, size_t length)
  {
    if (length != 0)
      assign(text, length);
  }
  explicit PXMLText(std::string_view text) { assign(text.data(), text.size()); }
  PXMLText(const PXMLText& other) { assign(other.data_, other.size()); }
  PXMLText& operator=(const PXMLText& other);
  ~PXMLText()
  {
    if (Owned())
      Free();
  }

  void assign(const char* text, size_t length);
  // Refers to `text` without owning it; it must outlive this.
  void Borrow(const char* text, size_t length)
  {
    if (Owned())
      Free();
    data_ = const_cast<char*>(text);
    size_ = text != nullptr ? length : 0;
  }
  // Owned room for `length` characters, contents undefined.
  char* Resize(size_t length);
  void clear() { assign(nullptr, 0); }

  const char* data() const { return data_ != nullptr ? data_ : ""; }
  size_t size() const { return size_ & ~OwnedBit; }
  bool empty() const { return size() == 0; }
  operator std::string_view() const { return {data(), size()}; }

 private:
  static constexpr size_t OwnedBit = size_t(1) << (sizeof(size_t) * 8 - 1);

  bool Owned() const { return (size_ & OwnedBit) != 0; }
  void Release()
  {
    if (Owned())
      Free();
    data_ = nullptr;
    size_ = 0;
  }
  void Free();

  // Sixteen bytes: an owned block is exactly as long as the text, whose
  // length carries the owned mark in its top bit. Whole words are written,
  // never bit fields, since new nodes are filled in memory not yet read.
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Base of every node of the tree.
class PXMLObject : public PObject {
  PCLASSINFO(PXMLObject, PObject)

 public:
  explicit PXMLObject(PXMLElement* parent) : parent(parent) {}
  PXMLObject(const PXMLObject&) = delete;
  PXMLObject& operator=(const PXMLObject&) = delete;
  ~PXMLObject() override = default;

  static void* operator new(size_t size) { return PXMLPool::Allocate(size); }
  static void operator delete(void* block, size_t size) { PXMLPool::Free(block, size); }

  using PObject::PrintOn;
  // Writes the node as XML with the printing options of `xml`.
  virtual void PrintOn(std::ostream& strm, const PXML& xml, int indent) const = 0;
  virtual bool IsElement() const = 0;
  // Deep copy whose parent is `newParent` (not added to it).
  virtual PXMLObject* Clone(PXMLElement* newParent) const = 0;

  PXMLElement* GetParent() const { return parent; }
  // The next sibling, or null when there is none.
  PXMLObject* GetNextObject() const;

 protected:
  friend class PXMLElement;
  friend class PXMLArena;

  static constexpr uint32_t NoIndex = UINT32_MAX;

  PXMLElement* parent;
  // Where the node sits among its parent's children; a hint, checked on
  // use, and NoIndex when it does not fit.
  uint32_t indexInParent = NoIndex;
  // Set by PXMLElement, so that taking a tree apart needs no cast.
  bool isElementNode = false;
  // Built by a load in the document's arena: destroyed, never freed.
  bool inArena = false;
  // Set on a node and its ancestors once anything below may own memory of
  // its own; an untouched loaded tree goes with its arena at once.
  bool touched = false;

  // Marks this node and its ancestors.
  void Touch();
  // Destroys a child node: arena nodes in place, others with delete.
  static void Destroy(PXMLObject* node);
};

class PXMLData : public PXMLObject {
  PCLASSINFO(PXMLData, PXMLObject)

 public:
  PXMLData(PXMLElement* parent, const PString& value) : PXMLObject(parent), value(value.str().data(), value.GetLength()) {}
  PXMLData(PXMLElement* parent, const char* text, PINDEX length) : PXMLObject(parent), value(text, length) {}

  void PrintOn(std::ostream& strm, const PXML& xml, int indent) const override;
  bool IsElement() const override { return false; }
  PXMLObject* Clone(PXMLElement* newParent) const override;

  PString GetString() const { return PString(std::string_view(value)); }
  void SetString(const PString& text)
  {
    value.assign(text.str().data(), text.GetLength());
    Touch();
  }

 protected:
  friend class PXML;

  PXMLText value;
};

class PXMLElement : public PXMLObject {
  PCLASSINFO(PXMLElement, PXMLObject)

 public:
  explicit PXMLElement(PXMLElement* parent, const char* name = nullptr);
  PXMLElement(PXMLElement* parent, const PString& name);
  // Deletes the whole subtree, without recursion.
  ~PXMLElement() override;

  void PrintOn(std::ostream& strm, const PXML& xml, int indent) const override;
  bool IsElement() const override { return true; }
  PXMLObject* Clone(PXMLElement* newParent) const override;

  PCaselessString GetName() const { return PCaselessString(std::string_view(name)); }
  void SetName(const PString& newName)
  {
    name.assign(newName.str().data(), newName.GetLength());
    Touch();
  }
  // The name compared without regard to case.
  bool IsNamed(std::string_view other) const { return PCaselessEqual(name, other); }

  // Empty when the element has no such attribute.
  PString GetAttribute(const PCaselessString& key) const;
  bool HasAttribute(const PCaselessString& key) const;
  // Adds or replaces (keys compare without regard to case).
  void SetAttribute(const PCaselessString& key, const PString& value);
  // All attributes, in key order (without regard to case).
  PCaselessStringToString GetAttributes() const;

  PINDEX GetSize() const { return childCount; }
  // The child at `index` (element or data), or null beyond the last.
  PXMLObject* GetElement(PINDEX index) const;
  // The index-th child element named `name` (any case); data is not counted.
  PXMLElement* GetElement(const PCaselessString& name, PINDEX index = 0) const;
  // Appends `node` and takes ownership of it; its parent becomes this element.
  void AddSubObject(PXMLObject* node);
  // Position of `node` among the children, or P_MAX_INDEX.
  PINDEX FindObject(const PXMLObject* node) const;

 protected:
  friend class PXML;
  friend class PXMLData;
  friend class PXMLObject;

  // Appends during a load: a full child list grows inside the arena.
  void AddLoadedChild(PXMLObject* node, PXMLArena& arena);
  void AppendChild(PXMLObject* node);
  // Room for more children, in the arena when one is given.
  void GrowChildren(PXMLArena* arena);
  // Destroys the last child, which has no children of its own.
  void DropLastChild();

  // Replaces all attributes by the name/value pairs of a null-terminated
  // list; a later name replaces an earlier one that differs only in case.
  void SetAttributes(const char* const* pairs, PXMLArena* arena = nullptr);

  // First, so that it may share the padding after the base's flags.
  bool childrenInArena = false;
  PXMLText name;
  // Every attribute in one piece of text: length, key, length, value, each
  // length one to five bytes of seven bits. No two keys differ only in
  // case; a load keeps them in the order given, a change sorts them.
  // Elements carry few attributes, and one block for all of them keeps the
  // tree small.
  PXMLText attributes;
  // Owned children, in an array of their own or in the arena.
  PXMLObject** children = nullptr;
  PINDEX childCount = 0;
  PINDEX childCapacity = 0;
};

class PXML : public PObject {
  PCLASSINFO(PXML, PObject)

 public:
  enum Options {
    NoOptions = 0,
    OptIndent = 1,
    OptNewLines = 2,
    OptKeepWhiteSpace = 4,
    OptShortEmptyTags = 8,
  };

  // Documents nested deeper than this are refused: the tree is walked by
  // callers that are free to recurse.
  static constexpr unsigned MaxElementDepth = 1024;

  // `noIndentElements`: names, separated by spaces, whose content is printed
  // without inner line breaks and indentation.
  explicit PXML(int options = NoOptions, const char* noIndentElements = nullptr);
  PXML(const PXML&) = delete;
  PXML& operator=(const PXML&) = delete;
  ~PXML() override;

  // Parses `text` up to its first NUL; on success replaces the tree. An
  // `options` of 0 or more replaces the options, -1 keeps them.
  bool Load(const PString& text, int options = -1);
  bool LoadFile(const PFilePath& path, int options = -1);
  // `timeout` is the HTTP client's read time-out.
  bool LoadURL(const PURL& url, const PTimeInterval& timeout = PMaxTimeInterval, int options = -1);

  void RemoveAll();

  void PrintOn(std::ostream& strm) const override;

  PXMLElement* GetRootElement() const { return rootElement.get(); }
  PString GetErrorString() const { return errorString; }
  int GetErrorLine() const { return errorLine; }
  int GetErrorColumn() const { return errorColumn; }

  int GetOptions() const { return options; }
  void SetOptions(int newOptions) { options = newOptions; }
  PString GetVersion() const { return version; }
  PString GetEncoding() const { return encoding; }
  int GetStandalone() const { return standalone; }
  PSortedStringList& GetNoIndentElements() { return noIndentElements; }
  const PSortedStringList& GetNoIndentElements() const { return noIndentElements; }
  // True when `name` is listed in noIndentElements (any case).
  bool IsNoIndentElement(std::string_view name) const;

  // Called after every successful load.
  virtual void OnLoaded() {}

  // Parser callbacks.
  virtual void StartElement(const char* name, const char** attrs);
  virtual void EndElement(const char* name);
  virtual void AddCharacterData(const char* text, int length);
  virtual void XmlDecl(const char* version, const char* encoding, int standalone);
  virtual void StartDocTypeDecl(const char* docTypeName, const char* systemId, const char* publicId,
                                int hasInternalSubset);
  virtual void EndDocTypeDecl();

 protected:
  // The root and the arena its loaded nodes live in.
  struct Tree {
    Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() { Clear(); }
    void Clear();
    void Swap(Tree& other) noexcept;
    PXMLElement* get() const { return root; }
    PXMLElement* root = nullptr;
    PXMLArena* arena = nullptr;
  };
  Tree rootElement;
  mutable PMutex rootMutex;
  int options;
  PString version;
  PString encoding;
  int standalone = -2;

  // Parse state.
  PXMLElement* parseRoot = nullptr;
  PXMLElement* currentElement = nullptr;
  PXMLData* lastData = nullptr;

  PString errorString;
  int errorLine = 0;
  int errorColumn = 0;

  PSortedStringList noIndentElements;

 private:
  friend struct PXMLParserGlue;
  void* parser = nullptr;  // the expat parser while a text is parsed
  unsigned parseDepth = 0;
  bool depthExceeded = false;
  // The tree being loaded.
  Tree parseTree;
  // The text of the node being built. A loaded node gathers it in place in
  // the arena, which gives out nothing else until the node is finished; a
  // node made outside a load gathers it in dataText.
  char* dataAt = nullptr;
  size_t dataSize = 0;
  size_t dataRoom = 0;
  std::string dataText;
  // Gives the text node being built its gathered text.
  void FinishData()
  {
    if (lastData != nullptr)
      StoreData();
  }
  void StoreData();
  void StartData(const char* piece, size_t length);
  void AppendData(const char* piece, size_t length);
  void GrowData(size_t length);
};
