/*
 * Keeps one process-wide set of key=value settings, read from a small text file that is created or
 * completed on the way. LoadFile drives the file work: ReadText fetches the text, Parse fills a
 * map, Complete adds missing settings and WritePrivately stores the result. It works on the
 * caller's map, so Load and EnsureLoaded replace the shared Settings only after the whole sequence
 * succeeded. GetString and GetFile lock and call EnsureLoaded, so the first call may do file I/O.
 * The mutex is not recursive, so the getters built on GetString take no lock themselves.
 */
#include "kalcore/pinstall.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include "kalcore/pconfig.h"
#include "kalcore/psyslog.h"
#include "kalcore/ptrace.h"

namespace {

constexpr const char* DefaultAdminPassword = "bluepine";
constexpr const char* SectionName = "Installation";

// `mutex` guards the other fields. `loaded` is also set when the settings live in memory only,
// with `file` empty, so a failed implicit load is not tried again by the next getter.
struct Settings {
  std::mutex mutex;
  bool loaded = false;
  PFilePath file;
  PStringToString values;
  PString loadError;
};

// A function-local static is built on first use, by one thread, so it also works when called
// during static initialisation.
Settings& TheSettings() {
  static Settings settings;
  return settings;
}

PString ErrnoText(int err) {
  return std::strerror(err);
}

// Fills the whole buffer or returns false. Both sources may deliver fewer bytes than asked for or
// be interrupted by a signal, hence the loops.
bool RandomBytes(BYTE* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    break;
  }
  if (got == len)
    return true;
  // Kernels without getrandom.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  // Starts again at the first byte; anything getrandom delivered is overwritten.
  got = 0;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  close(fd);
  return got == len;
}

// Two lower-case digits per byte, high half first: 0x3a gives "3a".
PString ToHex(const BYTE* data, size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 0xf];
  }
  return PString(std::move(hex));
}

// Exactly KeySize bytes as hex digits, or false.
bool FromHex(const PString& text, PBYTEArray& bytes) {
  // Checking the length first keeps the fixed offsets in the loop within the text.
  if (text.GetLength() != PInstallSettings::KeySize * 2)
    return false;
  bytes.SetSize(PInstallSettings::KeySize);
  const char* digits = text.c_str();
  for (PINDEX i = 0; i < PInstallSettings::KeySize; ++i) {
    const char* first = digits + 2 * i;
    unsigned value = 0;
    auto [next, ec] = std::from_chars(first, first + 2, value, 16);
    // from_chars stops at the first character that is no digit without reporting an error: "4g"
    // yields 4 with `next` at the 'g'. Comparing `next` with the end of the pair rejects that.
    if (ec != std::errc() || next != first + 2)
      return false;
    bytes[i] = static_cast<BYTE>(value);
  }
  return true;
}

bool NewKey(PString& hex) {
  BYTE key[PInstallSettings::KeySize];
  if (!RandomBytes(key, sizeof(key)))
    return false;
  hex = ToHex(key, sizeof(key));
  return true;
}

bool IsKeyName(const PString& key) {
  return key == PInstallSettings::PasswordKey || key == PInstallSettings::SignatureKey;
}

// Parses the file's text into `values`; false with `error` for a line that
// is no setting or a key that is not 32 hex digits.
bool Parse(const PString& text, const PFilePath& file, PStringToString& values, PString& error) {
  PStringArray lines = text.Lines();
  for (PINDEX i = 0; i < lines.GetSize(); ++i) {
    PString line = lines[i].Trim();
    if (line.IsEmpty() || line[0] == ';' || line[0] == '#')
      continue;
    // The section name is not looked at, so settings count whichever section they stand in.
    if (line[0] == '[' && line[line.GetLength() - 1] == ']')
      continue;
    // Splits at the first '=', so a value may contain more of them: "a=b=c" gives key "a" and
    // value "b=c".
    PINDEX eq = line.Find('=');
    PString key = eq == P_MAX_INDEX ? PString() : line.Left(eq).Trim();
    // Catches both a line without '=' and one with nothing before it.
    if (key.IsEmpty()) {
      // The line is not quoted back: it may hold a secret.
      error = PString::Printf("%s, line %u: not a \"key=value\" setting", file.c_str(),
                              static_cast<unsigned>(i + 1));
      return false;
    }
    PString value = line.Mid(eq + 1).Trim();
    PBYTEArray bytes;
    if (IsKeyName(key) && !FromHex(value, bytes)) {
      error = PString::Printf("%s, line %u: %s is not %u hex digits", file.c_str(), static_cast<unsigned>(i + 1),
                              key.c_str(), static_cast<unsigned>(PInstallSettings::KeySize * 2));
      return false;
    }
    values.SetAt(key, value);
  }
  return true;
}

// Adds the settings missing from `values`; returns the lines for them.
bool Complete(PStringToString& values, PString& added, PString& error) {
  // Tests for presence, not content: a setting the file has with an empty value is left alone.
  if (!values.Contains(PInstallSettings::AdminPassword)) {
    values.SetAt(PInstallSettings::AdminPassword, DefaultAdminPassword);
    added += PString(PInstallSettings::AdminPassword) + "=" + DefaultAdminPassword + "\n";
  }
  // Each missing key gets random bytes of its own; a key already there is kept.
  for (const char* name : {PInstallSettings::PasswordKey, PInstallSettings::SignatureKey}) {
    if (values.Contains(name))
      continue;
    PString hex;
    if (!NewKey(hex)) {
      error = "no random bytes for the installation keys: " + ErrnoText(errno);
      return false;
    }
    values.SetAt(name, hex);
    added += PString(name) + "=" + hex + "\n";
  }
  // Writing the empty setting makes it present at the next load, so the file need not be completed
  // again.
  if (!values.Contains(PInstallSettings::TLSNoVerifyHosts)) {
    values.SetAt(PInstallSettings::TLSNoVerifyHosts, "");
    added += PString(PInstallSettings::TLSNoVerifyHosts) + "=\n";
  }
  return true;
}

// write may accept only part of the text: of 100 bytes with 60 taken, 40 are offered next. A
// return of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const PString& text) {
  const char* p = text.c_str();
  size_t left = text.GetLength();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Exists comes only from the `create` path and tells LoadFile to read the file that is there now.
enum class WriteResult { Written, Exists, Failed };

// Writes `text` to a private temporary file beside `file` and moves it into
// place, so that no reader ever sees half a file and the secrets are never
// readable by others, not even for a moment. With `create`, an existing file
// (made by a concurrent start) is left alone.
WriteResult WritePrivately(const PFilePath& file, const PString& text, bool create, PString& error) {
  // The temporary name is in the same directory as `file` because link and rename work only within
  // one file system.
  std::string tmp = file.str() + ".XXXXXX";
  int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) {
    error = "cannot create " + file + ": " + ErrnoText(errno);
    return WriteResult::Failed;
  }
  // fsync comes before the file gets its final name, so that name is not given to data still
  // waiting to be written. The chain stops at the first failing step, and errno is saved before
  // close or unlink can change it.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  int err = errno;
  // Some file systems report a write error only at close. An earlier error keeps its own code.
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    error = "cannot write " + file + ": " + ErrnoText(err);
    return WriteResult::Failed;
  }
  if (create) {
    // link fails with EEXIST when the name is taken, where rename would replace the file. The
    // temporary name goes either way; after success the data lives on under `file`.
    int rc = link(tmp.c_str(), file.c_str());
    err = errno;
    unlink(tmp.c_str());
    if (rc == 0)
      return WriteResult::Written;
    if (err == EEXIST)
      return WriteResult::Exists;
    error = "cannot create " + file + ": " + ErrnoText(err);
    return WriteResult::Failed;
  }
  // Replaces the old file in one step. If it fails, the old file is still in place and only the
  // temporary one has to go.
  if (rename(tmp.c_str(), file.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    error = "cannot write " + file + ": " + ErrnoText(err);
    return WriteResult::Failed;
  }
  return WriteResult::Written;
}

// Missing is kept apart from Failed because only a file that is not there may be created.
enum class ReadResult { Read, Missing, Failed };

ReadResult ReadText(const PFilePath& file, PString& text, mode_t& mode, PString& error) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return ReadResult::Missing;
    error = "cannot read " + file + ": " + ErrnoText(errno);
    return ReadResult::Failed;
  }
  struct stat st {};
  // fstat asks about the open descriptor, so type and mode belong to the very file being read,
  // even if the name has since moved to another.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = file + " is not a regular file";
    return ReadResult::Failed;
  }
  mode = st.st_mode;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      error = "cannot read " + file + ": " + ErrnoText(err);
      return ReadResult::Failed;
    }
    if (n == 0)
      break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  text = PString(std::move(content));
  return ReadResult::Read;
}

// Reads or creates `file` into `values`. Holds no lock: the caller does.
bool LoadFile(const PFilePath& file, PStringToString& values, PString& error) {
  // Two tries: a concurrent first start may create the file between our
  // look and our create, and then its file is the one to read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PString text;
    mode_t mode = 0;
    ReadResult read = ReadText(file, text, mode, error);
    if (read == ReadResult::Failed)
      return false;

    // Drops what an earlier try generated. Otherwise keys made for a lost race could stand in for
    // ones the winning file lacks, or mix with its own.
    values.RemoveAll();
    if (read == ReadResult::Read && !Parse(text, file, values, error))
      return false;

    PString added;
    if (!Complete(values, added, error))
      return false;

    if (read == ReadResult::Read) {
      // Tests the permission bits of group and others: 0644 & 077 is 044 and warns, 0600 & 077 is
      // 0. The settings are used in both cases.
      if ((mode & 077) != 0)
        PSYSTEMLOG(Warning, "Installation settings file " << file
                                                          << " can be read by other users; it holds keys: chmod 600 it");
      // A complete file is not written to, so read access is enough for it.
      if (added.IsEmpty())
        return true;
      // Complete the file, keeping every line it had.
      if (!text.IsEmpty() && text[text.GetLength() - 1] != '\n')
        text += "\n";
      // Failing to store the additions fails the load, since keys that were not stored would be
      // different at the next start.
      return WritePrivately(file, text + added, false, error) == WriteResult::Written;
    }

    PString content = "; Installation settings of this service: made at first start, private to its user.\n"
                      "; The keys are random; changing \"Password Key\" makes stored passwords unreadable.\n"
                      "[" + PString(SectionName) + "]\n" + added;
    switch (WritePrivately(file, content, true, error)) {
      case WriteResult::Written:
        PSYSTEMLOG(Info, "Created installation settings file " << file);
        return true;
      case WriteResult::Exists:
        // Continues the for loop, not the switch: the next try reads the file that got there
        // first.
        continue;
      case WriteResult::Failed:
        return false;
    }
  }
  // Reached when both tries found no file and then met one on creating it.
  error = "cannot create " + file + ": it keeps changing";
  return false;
}

// Callers hold the lock.
void UseMemory(Settings& s) {
  // An empty map makes Complete supply every setting. If it finds no random bytes, the keys stay
  // absent and GetKey returns an empty array.
  s.values.RemoveAll();
  PString added;
  PString error;
  if (!Complete(s.values, added, error))
    PTRACE(1, "Install\t" << error);
  s.file = PFilePath();
  s.loaded = true;
}

// Callers hold the lock.
void EnsureLoaded(Settings& s) {
  // The lock stays held during the load below, so threads arriving together wait and share one set
  // of keys instead of each making their own.
  if (s.loaded)
    return;
  PFilePath file = PInstallSettings::GetDefaultFile();
  PStringToString values;
  PString error;
  if (!LoadFile(file, values, error)) {
    PTRACE(2, "Install\tUsing installation settings in memory only: " << error);
    UseMemory(s);
    return;
  }
  s.values = std::move(values);
  s.file = file;
  s.loaded = true;
}

}  // namespace

bool PInstallSettings::Load(const PFilePath& file) {
  // An absolute path keeps its meaning when the current directory changes later.
  PFilePath path = file.IsEmpty() ? GetDefaultFile() : file.GetAbsolute();
  PStringToString values;
  PString error;
  // The file work runs before the lock is taken, so getters wait only for the swap below.
  bool ok = LoadFile(path, values, error);
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> lock(s.mutex);
  // `loaded` stays as it was: if nothing is in force yet, the next getter still tries the default
  // file.
  if (!ok) {
    s.loadError = error;
    return false;
  }
  s.values = std::move(values);
  s.file = path;
  s.loadError = PString();
  s.loaded = true;
  return true;
}

// Replaces whatever was loaded, and every call makes new keys.
void PInstallSettings::UseMemoryOnly() {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> lock(s.mutex);
  UseMemory(s);
}

PString PInstallSettings::GetString(const PString& key, const PString& dflt) {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> lock(s.mutex);
  EnsureLoaded(s);
  return s.values(key, dflt);
}

PBYTEArray PInstallSettings::GetKey(const PString& name) {
  PBYTEArray key;
  if (!IsKeyName(name))
    return key;
  // FromHex sizes the array before it looks at the digits, so a failure may leave it partly
  // filled.
  if (!FromHex(GetString(name), key))
    key.clear();
  return key;
}

PStringArray PInstallSettings::GetNoVerifyHosts() {
  return GetString(TLSNoVerifyHosts).Tokenise(", \t", false);
}

bool PInstallSettings::IsNoVerifyHost(const PString& host) {
  // `*=` is the comparison that ignores case, not an assignment. The list is fetched anew on each
  // call, so a later Load takes effect at once.
  for (const PString& h : GetNoVerifyHosts())
    if (h *= host)
      return true;
  return false;
}

PFilePath PInstallSettings::GetFile() {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> lock(s.mutex);
  EnsureLoaded(s);
  return s.file;
}

// Takes no lock, which lets EnsureLoaded call it while holding the mutex. A store at
// "/srv/vocarta.ini" gives "/srv/vocarta-install.ini".
PFilePath PInstallSettings::GetDefaultFile() {
  PFilePath store = PConfig::GetStoreFile();
  return PFilePath(store.GetDirectory(), store.GetTitle() + "-install.ini").GetAbsolute();
}

// Does not trigger a load. Only Load sets this text; a failed implicit load is just traced.
PString PInstallSettings::GetLoadError() {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.loadError;
}
