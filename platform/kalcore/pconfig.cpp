/*
 * Keeps settings in an ini-style text file and makes them readable and writable from many threads.
 * Each path has one shared store with a mutex; every access refreshes its parsed content from disk
 * if the file changed, and then reads it or edits a copy. A write goes to a temporary file that
 * replaces the original by rename, and the copy becomes the content only after that. A file with a
 * read or syntax error can still be queried but is not written. Transactions work on a private
 * copy and record their changes, which a commit replays on the file's current content.
 */
#include "kalcore/pconfig.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kalcore/pinternal.h"
#include "kalcore/psyslog.h"
#include "kalcore/ptrace.h"

namespace {

struct Entry {
  std::string key;    // empty for comment and blank lines
  std::string value;  // or the raw comment line
  unsigned line = 0;  // where the value in force was read; 0 when set since
};

struct Section {
  std::string name;
  std::vector<Entry> entries;
  unsigned line = 0;  // of its first header

  // Comment and blank lines are skipped by their empty key, so they do not match even an empty
  // search. The pointer is valid until entries are added or removed.
  Entry* Find(std::string_view key) {
    for (Entry& e : entries)
      if (!e.key.empty() && PCaselessEqual(e.key, key))
        return &e;
    return nullptr;
  }
  bool HasKeys() const {
    for (const Entry& e : entries)
      if (!e.key.empty())
        return true;
    return false;
  }
};

struct Content {
  std::vector<std::string> preamble;  // comments before the first section
  std::vector<Section> sections;
  // Lines of keys given again in their section: an earlier value that the
  // later one replaced.
  std::vector<PConfig::Layout::Key> overridden;

  Section* Find(std::string_view name) {
    for (Section& s : sections)
      if (PCaselessEqual(s.name, name))
        return &s;
    return nullptr;
  }
  // A header repeated in the file gives back the first section, so both parts merge and the first
  // line number stays. The reference holds only until another section is added, because the vector
  // may then move.
  Section& Obtain(std::string_view name, unsigned line = 0) {
    if (Section* s = Find(name))
      return *s;
    sections.push_back(Section{std::string(name), {}, line});
    return sections.back();
  }
};

// ---------------------------------------------------------------------------
// Escapes (see pconfig.h).

enum class Field { Key, Value, SectionName };

// Writes text so that Parse gives it back unchanged. The parser trims blanks at both ends, so only
// an outer space or tab is escaped: the value " a b " becomes \sa b\s. Line breaks are escaped
// everywhere, as they would end the entry.
std::string Escape(std::string_view text, Field field) {
  std::string out;
  char hex[8];
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool edge = i == 0 || i + 1 == text.size();
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\0': out += "\\x00"; continue;
      case ' ':
        if (edge) {
          out += "\\s";
          continue;
        }
        break;
      case '\t':
        if (edge) {
          out += "\\t";
          continue;
        }
        break;
      default:
        break;
    }
    // A key must not contain a bare '=', where the parser splits the line, nor begin like a header
    // or a comment. The key a=b is written a\x3Db. Values need none of this, because the parser
    // splits at the first '=' and takes the rest as it is.
    bool special = (field == Field::Key && (c == '=' || (i == 0 && (c == '[' || c == ';' || c == '#')))) ||
                   (field == Field::SectionName && c == ']');
    if (special) {
      std::snprintf(hex, sizeof(hex), "\\x%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reverses Escape but tolerates text typed by hand: a backslash before an unknown letter stays, so
// C:\dir is read as written. C:\new does contain an escape and gets a line break, so such a
// backslash has to be doubled.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char n = text[i + 1];
    switch (n) {
      case '\\': out += '\\'; ++i; continue;
      case 's': out += ' '; ++i; continue;
      case 't': out += '\t'; ++i; continue;
      case 'n': out += '\n'; ++i; continue;
      case 'r': out += '\r'; ++i; continue;
      case 'x':
        // Needs two hex digits after the x: \x3D gives 3 * 16 + 13 = 61, the '=' sign. With fewer,
        // the backslash is kept as text.
        if (i + 3 < text.size() + 0 && HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
          out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
          i += 3;
          continue;
        }
        break;
      default:
        break;
    }
    out += c;  // not an escape: the backslash is literal
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Parses everything it can; the first bad line is reported in `error`.
void Parse(const std::string& text, const std::string& fileName, Content& content, std::string& error) {
  content = Content();
  error.clear();
  Section* current = nullptr;
  size_t start = 0;
  unsigned lineNo = 0;
  while (start < text.size()) {
    // A last line without a line feed ends at the end of the text; start then goes one past it,
    // which ends the loop.
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string_view raw(text.data() + start, end - start);
    start = end + 1;
    ++lineNo;
    if (!raw.empty() && raw.back() == '\r')
      raw.remove_suffix(1);
    std::string_view line = TrimBlanks(raw);
    std::string problem;
    // Kept as raw text in its place, so that rewriting the file preserves comments, blank lines
    // and their indentation.
    if (line.empty() || line.front() == ';' || line.front() == '#') {
      if (current != nullptr)
        current->entries.push_back(Entry{std::string(), std::string(raw)});
      else
        content.preamble.emplace_back(raw);
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']')
        problem = "section line without a closing ']'";
      else {
        // A line holding just "[" was refused above, since its last character is not ']', so the
        // length is at least 2 here. Trimming comes before unescaping; the other way round, a
        // blank written as \s would be lost.
        std::string name = Unescape(TrimBlanks(line.substr(1, line.size() - 2)));
        if (name.empty())
          problem = "empty section name";
        else {
          // Obtain may move the sections, and current is set from its result each time, so it does
          // not dangle.
          current = &content.Obtain(name, lineNo);
          continue;
        }
      }
    } else if (current == nullptr) {
      problem = "key before the first [section]";
    } else {
      size_t eq = line.find('=');
      if (eq == std::string_view::npos)
        problem = "line is neither [section], key=value nor a comment";
      else {
        std::string key = Unescape(TrimBlanks(line.substr(0, eq)));
        if (key.empty())
          problem = "empty key";
        else {
          std::string value = Unescape(TrimBlanks(line.substr(eq + 1)));
          if (Entry* e = current->Find(key)) {
            // A repeated key: the last one counts.
            content.overridden.push_back(
                PConfig::Layout::Key{PString(current->name), PString(e->key), PString(e->value), e->line});
            e->value = std::move(value);
            e->line = lineNo;
          } else {
            current->entries.push_back(Entry{std::move(key), std::move(value), lineNo});
          }
          continue;
        }
      }
    }
    // Just the first problem is kept, but parsing goes on, so the good lines remain readable.
    if (error.empty())
      error = fileName + ", line " + std::to_string(lineNo) + ": " + problem;
  }
}

// Sections and entries come out in their stored order and comments unchanged, but keys are
// normalised: blanks around '=' go, and a section split over two headers is written as one.
std::string Serialise(const Content& content) {
  std::string out;
  for (const std::string& line : content.preamble)
    out += line + "\n";
  for (const Section& s : content.sections) {
    out += "[" + Escape(s.name, Field::SectionName) + "]\n";
    for (const Entry& e : s.entries) {
      if (e.key.empty())
        out += e.value + "\n";
      else
        out += Escape(e.key, Field::Key) + "=" + Escape(e.value, Field::Value) + "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

class Store {
 public:
  explicit Store(std::string file) : path(std::move(file)) { RemoveLeftCopies(); }

  // Held by the callers around Refresh, Write and each use of content, loadError and lastError;
  // the methods do not lock it themselves. The path is constant and can be read without it.
  std::mutex mutex;

  // Rereads the file when it changed on disk (size, time or inode).
  void Refresh() {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // A missing file is not an error: it counts as empty, and the first write creates it. Other
      // failures keep the old content for reading but set loadError, which stops writes.
      if (errno == ENOENT) {
        if (existed || !loadError.empty()) {
          content = Content();
          loadError.clear();
        }
        existed = false;
        return;
      }
      loadError = path + ": " + kalcore_internal::ErrnoText(errno);
      existed = true;
      identityKnown = false;
      return;
    }
    // Also returns for an unchanged file that failed to parse, leaving loadError set, so the same
    // mistake is not logged again on each access. After a failed open or read identityKnown is
    // false, and the next call tries again.
    if (existed && identityKnown && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
        st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec)
      return;

    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      loadError = path + ": " + kalcore_internal::ErrnoText(errno);
      existed = true;
      identityKnown = false;
      return;
    }
    // Identity of what we actually read (a rename may come in between).
    struct stat fst;
    if (::fstat(fd, &fst) != 0)
      fst = st;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        if (n < 0) {
          loadError = path + ": " + kalcore_internal::ErrnoText(errno);
          ::close(fd);
          existed = true;
          identityKnown = false;
          return;
        }
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Parse(text, path, content, loadError);
    if (!loadError.empty()) {
      PTRACE(1, "PConfig\tCannot parse " << loadError);
      PSystemLog::Output(PSystemLog::Error, PString("PConfig\tConfiguration file not used for writing: " + loadError));
    }
    existed = true;
    identityKnown = true;
    dev = fst.st_dev;
    ino = fst.st_ino;
    size = fst.st_size;
    mtime = fst.st_mtim;
  }

  // ".NAME." of the copies a write makes beside the file.
  PString TempPrefix() const { return "." + PFilePath(path).GetFileName() + "."; }

  // Copies that a write killed half way left beside the file: they hold
  // settings nobody reads, so they go when the store is first opened.
  void RemoveLeftCopies() {
    PFilePath file(path);
    PString dir = file.GetDirectory();
    if (dir.IsEmpty())
      dir = "./";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
      return;
    const std::string prefix = TempPrefix().str();
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      // mkstemp replaces six X characters, so a copy's name is the prefix plus exactly six letters
      // or digits. Other files that merely share the prefix are left alone.
      if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        continue;
      bool generated = true;
      for (size_t i = prefix.size(); i < name.size(); ++i)
        generated = generated && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
      struct stat st;
      std::string full = (dir + name).str();
      // lstat looks at the entry itself, so a symbolic link is not taken for a regular file.
      // Copies of another user are left in place.
      if (generated && ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
          ::unlink(full.c_str()) == 0)
        PTRACE(2, "PConfig\tRemoved " << full << ", left by a write that did not finish");
    }
    ::closedir(d);
  }

  // Writes `next` atomically; on success it becomes the content.
  bool Write(Content&& next) {
    // Writing now would replace the file with just the part that could be parsed and lose the
    // rest, so it is refused until the file can be read again.
    if (!loadError.empty()) {
      PTRACE(1, "PConfig\tNot writing " << path << ": the file could not be read: " << loadError);
      PSystemLog::Output(PSystemLog::Error,
                         PString("PConfig\tSetting not stored, configuration file has an error: " + loadError));
      lastError = "the configuration file has an error: " + loadError;
      return false;
    }
    std::string text = Serialise(next);
    PFilePath file(path);
    PString dir = file.GetDirectory();
    if (dir.IsEmpty())
      dir = "./";
    // The copy is made in the same directory because rename cannot replace a file across file
    // systems.
    std::string tmpl = (dir + TempPrefix()).str() + "XXXXXX";
    // mkstemp makes it 0600: a copy that a crash leaves behind keeps the
    // settings (and the enciphered password) to the owner. It takes the
    // file's own mode only when whole, just before it replaces the file.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
      return Fail("cannot create a temporary file in " + dir.str());
    struct stat st;
    // An existing file keeps its permission bits; a new one is created for its owner alone.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // pointing to an incomplete file.
    bool ok = kalcore_internal::WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0 &&
              (mode == 0600 || ::fchmod(fd, mode) == 0);
    // Saved because close and unlink can overwrite errno. It is put back before Fail, which builds
    // its text from errno and should name the first failure.
    int err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
      if (ok)
        err = errno;
      ::unlink(tmpl.c_str());
      errno = err;
      return Fail("cannot write " + path);
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    // Content changes only after the rename succeeded, so a failed write leaves reads as they
    // were. Recording the new identity below spares the next Refresh from rereading what was just
    // written.
    content = std::move(next);
    struct stat nst;
    if (::stat(path.c_str(), &nst) == 0) {
      existed = true;
      identityKnown = true;
      dev = nst.st_dev;
      ino = nst.st_ino;
      size = nst.st_size;
      mtime = nst.st_mtim;
    } else {
      identityKnown = false;
    }
    return true;
  }

  Content content;
  std::string loadError;
  // Why the last Write failed.
  std::string lastError;
  const std::string path;

 private:
  // Expects errno to be still that of the failed call. The text stays in lastError for Commit to
  // pass on.
  bool Fail(const std::string& what) {
    lastError = what + ": " + kalcore_internal::ErrnoText(errno);
    std::string text = "PConfig\tSetting not stored, " + lastError;
    PTRACE(1, text);
    PSystemLog::Output(PSystemLog::Error, PString(text));
    return false;
  }

  bool existed = false;
  bool identityKnown = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
};

struct Registry {
  std::mutex mutex;
  std::string processFile;  // empty until set or first used
  std::map<std::string, std::shared_ptr<Store>> stores;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // never destroyed (used at exit)
  return *registry;
}

std::string DefaultStoreFile() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so one byte of the buffer is kept free for it. If the link
  // cannot be read, the file is looked for in the current directory instead of beside the program.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0)
    return PFilePath("vocarta.ini").GetAbsolute().str();
  buf[n] = '\0';
  return (PFilePath(PString(buf)).GetDirectory() + "vocarta.ini").str();
}

// Hands out one store per path string, so objects on the same path share one mutex and one parsed
// content. An empty path means the process-wide file, chosen on first use if SetStoreFile has not
// set it. The registry lock ends on return, before callers take the store's mutex, so the two are
// not held together by them.
std::shared_ptr<Store> StoreFor(const PFilePath& file) {
  Registry& reg = GetRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  std::string path;
  if (file.IsEmpty()) {
    if (reg.processFile.empty())
      reg.processFile = DefaultStoreFile();
    path = reg.processFile;
  } else {
    path = file.str();
  }
  auto& store = reg.stores[path];
  if (!store)
    store = std::make_shared<Store>(path);
  return store;
}

// Looks at the first letter only, so "true", "Yes" and "1" count as true. "on" is compared in full
// because "off" begins with the same letter. Anything else is false.
bool IsTrue(const std::string& v) {
  if (v.empty())
    return false;
  char c = v[0];
  return c == 't' || c == 'T' || c == 'y' || c == 'Y' || c == '1' || PCaselessEqual(v, "on");
}

}  // namespace

// ---------------------------------------------------------------------------

// Changes held back by a transaction: applied to `content` for the object's
// own reads, and replayed on the file's content at Commit.
struct PConfigTransaction {
  Content content;
  // Kept as functions rather than as a finished content, so that Commit can apply them to a file
  // that has changed in the meantime.
  std::vector<std::function<bool(Content&)>> changes;
};

namespace {

// A change to a content; false when it changed nothing.
using Change = std::function<bool(Content&)>;

bool SetValues(Content& content, const std::string& section, const std::vector<std::pair<std::string, std::string>>& values) {
  bool changed = content.Find(section) == nullptr;
  Section& s = content.Obtain(section);
  for (const auto& [key, value] : values) {
    if (Entry* e = s.Find(key)) {
      if (e->value != value) {
        e->value = value;
        e->line = 0;
        changed = true;
      }
    } else {
      s.entries.push_back(Entry{key, value, 0});
      changed = true;
    }
  }
  return changed;
}

// When the last key goes, the section goes too, provided just blank lines are left. A comment
// keeps it, because its raw text is in the entry's value and is not blank.
bool RemoveKey(Content& content, const std::string& section, const std::string& key) {
  Section* s = content.Find(section);
  if (s == nullptr || s->Find(key) == nullptr)
    return false;
  for (auto it = s->entries.begin(); it != s->entries.end(); ++it) {
    if (!it->key.empty() && PCaselessEqual(it->key, key)) {
      s->entries.erase(it);
      break;
    }
  }
  if (!s->HasKeys()) {
    bool onlyBlank = true;
    for (const Entry& e : s->entries)
      if (!TrimBlanks(e.value).empty())
        onlyBlank = false;
    if (onlyBlank) {
      std::string name = s->name;
      for (auto it = content.sections.begin(); it != content.sections.end(); ++it)
        if (PCaselessEqual(it->name, name)) {
          content.sections.erase(it);
          break;
        }
    }
  }
  return true;
}

// Comments stored inside the section go with it; later keys of that section name start a new one
// at the end.
bool RemoveSection(Content& content, const std::string& section) {
  for (auto it = content.sections.begin(); it != content.sections.end(); ++it)
    if (PCaselessEqual(it->name, section)) {
      content.sections.erase(it);
      return true;
    }
  return false;
}

}  // namespace

// Runs `read` on the content this object sees: its transaction's, or the
// file's as it stands now.
template <typename Read>
static auto WithContent(const std::shared_ptr<PConfigTransaction>& transaction, const PFilePath& file, Read read) {
  // Results are returned by value, so nothing refers to the store's content once its lock is
  // released. Inside a transaction the disk is not looked at, and the load error is passed as
  // empty.
  if (transaction != nullptr)
    return read(transaction->content, std::string());
  auto store = StoreFor(file);
  std::lock_guard<std::mutex> lock(store->mutex);
  store->Refresh();
  return read(store->content, store->loadError);
}

// Applies `change` to the file at once, or to the transaction.
static bool Modify(const std::shared_ptr<PConfigTransaction>& transaction, const PFilePath& file, Change change) {
  // Applied to the private copy at once, so the object reads back its own changes. One with no
  // effect there is not recorded, and Commit will not replay it. True here means accepted, not
  // stored.
  if (transaction != nullptr) {
    if (change(transaction->content))
      transaction->changes.push_back(std::move(change));
    return true;
  }
  auto store = StoreFor(file);
  std::lock_guard<std::mutex> lock(store->mutex);
  store->Refresh();
  // The change is tried on a copy, so a failed write leaves the shared content alone.
  Content next = store->content;
  // Nothing to change means success without touching the disk. With a load error the call still
  // goes on to Write, which refuses it, so the caller gets false and the failure is logged.
  if (!change(next) && store->loadError.empty())
    return true;
  return store->Write(std::move(next));
}

PConfig::PConfig(const PString& section) : defaultSection(section) {}

// A given path is made absolute now, so a later change of the current directory does not switch
// files. An empty one stays empty and stands for the process-wide file.
PConfig::PConfig(const PFilePath& file, const PString& section)
    : fileOverride(file.IsEmpty() ? file : file.GetAbsolute()), defaultSection(section) {}

PFilePath PConfig::GetFilePath() const {
  return PFilePath(PString(StoreFor(fileOverride)->path));
}

PString PConfig::GetFileLoadError() const {
  auto store = StoreFor(fileOverride);
  std::lock_guard<std::mutex> lock(store->mutex);
  store->Refresh();
  return PString(store->loadError);
}

PConfig::Layout PConfig::GetLayout() const {
  Layout layout;
  layout.file = GetFilePath();
  WithContent(transaction, fileOverride, [&](const Content& content, const std::string& loadError) {
    layout.loadError = PString(loadError);
    for (const Section& s : content.sections) {
      layout.sections.push_back(Layout::Section{PString(s.name), s.line});
      for (const Entry& e : s.entries)
        if (!e.key.empty())
          layout.keys.push_back(Layout::Key{PString(s.name), PString(e.key), PString(e.value), e.line});
    }
    layout.overridden = content.overridden;
    return 0;
  });
  return layout;
}

void PConfig::BeginTransaction() {
  auto next = std::make_shared<PConfigTransaction>();
  // The copy is taken at this moment; changes made to the file afterwards stay invisible to this
  // object until the transaction ends.
  next->content = WithContent(transaction, fileOverride, [](const Content& c, const std::string&) { return c; });
  transaction = std::move(next);
}

bool PConfig::Commit(PString& error) {
  error.MakeEmpty();
  if (transaction == nullptr)
    return true;
  // The transaction is taken off the object first, so it is over whatever the result, and after a
  // failure its changes are gone.
  std::shared_ptr<PConfigTransaction> done = std::move(transaction);
  transaction.reset();
  if (done->changes.empty())
    return true;
  auto store = StoreFor(fileOverride);
  std::lock_guard<std::mutex> lock(store->mutex);
  store->Refresh();
  Content next = store->content;
  // Replayed on freshly read content: if this transaction set key a and another program has since
  // stored key b, both are kept. For the same key the committed value wins. One Write covers the
  // whole set, so the file gets all of it or none.
  for (const Change& change : done->changes)
    change(next);
  if (store->Write(std::move(next)))
    return true;
  error = PString(store->lastError);
  return false;
}

void PConfig::Rollback() {
  transaction.reset();
}

PStringArray PConfig::GetSections() const {
  return WithContent(transaction, fileOverride, [](const Content& content, const std::string&) {
    PStringArray names;
    for (const Section& s : content.sections)
      names.emplace_back(s.name);
    return names;
  });
}

// An unknown section gives an empty array, the same as a section without keys.
PStringArray PConfig::GetKeys(const PString& section) const {
  return WithContent(transaction, fileOverride, [&](Content& content, const std::string&) {
    PStringArray keys;
    if (Section* s = content.Find(section.str()))
      for (const Entry& e : s->entries)
        if (!e.key.empty())
          keys.emplace_back(e.key);
    return keys;
  });
}

PStringToString PConfig::GetAllKeyValues(const PString& section) const {
  return WithContent(transaction, fileOverride, [&](Content& content, const std::string&) {
    PStringToString values;
    if (Section* s = content.Find(section.str()))
      for (const Entry& e : s->entries)
        if (!e.key.empty())
          values.SetAt(PString(e.key), PString(e.value));
    return values;
  });
}

bool PConfig::HasKey(const PString& section, const PString& key) const {
  return WithContent(transaction, fileOverride, [&](Content& content, const std::string&) {
    Section* s = content.Find(section.str());
    return s != nullptr && s->Find(key.str()) != nullptr;
  });
}

PString PConfig::GetString(const PString& section, const PString& key, const PString& dflt) const {
  return WithContent(transaction, fileOverride, [&](Content& content, const std::string&) {
    Section* s = content.Find(section.str());
    Entry* e = s != nullptr ? s->Find(key.str()) : nullptr;
    // The default stands for a missing key only; a key stored with an empty value returns that
    // empty value.
    return e != nullptr ? PString(e->value) : dflt;
  });
}

long PConfig::GetInteger(const PString& section, const PString& key, long dflt) const {
  // Missing, empty and blank values look the same here and give the default. Other text goes to
  // the conversion, so the default does not replace a value that is not a number.
  PString v = GetString(section, key, PString()).Trim();
  return v.IsEmpty() ? dflt : v.AsInteger();
}

int64_t PConfig::GetInt64(const PString& section, const PString& key, int64_t dflt) const {
  PString v = GetString(section, key, PString()).Trim();
  return v.IsEmpty() ? dflt : v.AsInt64();
}

double PConfig::GetReal(const PString& section, const PString& key, double dflt) const {
  PString v = GetString(section, key, PString()).Trim();
  return v.IsEmpty() ? dflt : v.AsReal();
}

bool PConfig::GetBoolean(const PString& section, const PString& key, bool dflt) const {
  PString v = GetString(section, key, PString()).Trim();
  return v.IsEmpty() ? dflt : IsTrue(v.str());
}

bool PConfig::SetString(const PString& section, const PString& key, const PString& value) {
  PStringToString one;
  one.SetAt(key, value);
  return SetAllKeyValues(section, one);
}

// The names are checked before anything is modified, so one empty key refuses the whole set. The
// rest goes in as one change and costs at most one file write.
bool PConfig::SetAllKeyValues(const PString& section, const PStringToString& values) {
  if (section.IsEmpty())
    return false;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& kv : values) {
    if (kv.first.IsEmpty())
      return false;
    pairs.emplace_back(kv.first.str(), kv.second.str());
  }
  std::string name = section.str();
  // The strings are captured by value because a transaction keeps the function after this call has
  // returned.
  return Modify(transaction, fileOverride, [name, pairs](Content& c) { return SetValues(c, name, pairs); });
}

bool PConfig::SetInteger(const PString& section, const PString& key, long value) {
  return SetString(section, key, PString::Num(value));
}

bool PConfig::SetBoolean(const PString& section, const PString& key, bool value) {
  return SetString(section, key, value ? "True" : "False");
}

// Deleting a key that does not exist also succeeds, as long as the file has no load error.
bool PConfig::DeleteKey(const PString& section, const PString& key) {
  std::string name = section.str();
  std::string k = key.str();
  return Modify(transaction, fileOverride, [name, k](Content& c) { return RemoveKey(c, name, k); });
}

bool PConfig::DeleteSection(const PString& section) {
  std::string name = section.str();
  return Modify(transaction, fileOverride, [name](Content& c) { return RemoveSection(c, name); });
}

bool PConfig::SetStoreFile(const PFilePath& file) {
  if (file.IsEmpty())
    return false;
  PFilePath absolute = file.GetAbsolute();
  // A directory cannot serve as the settings file, so it is refused; a path that does not exist
  // yet is accepted.
  if (PDirectory::Exists(absolute))
    return false;
  Registry& reg = GetRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // Objects without a path of their own look up their store on each call, so they use the new file
  // from the next access on. Their open transactions keep their copy and commit to the new file.
  reg.processFile = absolute.str();
  return true;
}

PFilePath PConfig::GetStoreFile() {
  return PFilePath(PString(StoreFor(PFilePath())->path));
}

PString PConfig::GetLoadError() {
  // A temporary object without a file path, so this reports on the process-wide file after
  // refreshing it.
  return PConfig().GetFileLoadError();
}
