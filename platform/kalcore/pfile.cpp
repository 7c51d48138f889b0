/*
 * Builds file paths as text, manages directories and opens files over the POSIX calls. A path is
 * split at its last slash and its name at the last dot, while directory paths carry a trailing
 * slash so that a name can be appended directly. PFile::Open turns a mode and options into open(2)
 * flags and hands the descriptor to the PChannel base, whose Read and Write then move the data.
 * The PFile operations on an open file load that handle first and report NotOpen, -1 or end of
 * file when there is none. PTextFile adds line reading on top, stepping the file position back
 * after each block read.
 */
#include "kalcore/pfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kalcore/pinternal.h"
#include "kalcore/pthread.h"

// ---------------------------------------------------------------------------

PFilePath::PFilePath(const PString& directory, const PString& name) {
  PString dir = directory;
  // An empty directory gets no slash, so the name stays relative instead of landing in the root.
  if (!dir.IsEmpty() && dir[dir.GetLength() - 1] != '/')
    dir += '/';
  PString::operator=(dir + name);
}

PString PFilePath::GetDirectory() const {
  PINDEX slash = FindLast('/');
  if (slash == P_MAX_INDEX)
    return PString();
  // The slash is kept, so directory plus file name gives the path back.
  return Left(slash + 1);
}

PString PFilePath::GetFileName() const {
  PINDEX slash = FindLast('/');
  return slash == P_MAX_INDEX ? PString(*this) : Mid(slash + 1);
}

PString PFilePath::GetTitle() const {
  PString name = GetFileName();
  PINDEX dot = name.FindLast('.');
  // A leading dot marks a hidden name, not a type: ".profile" is all title, while "a.tar.gz" has
  // the title "a.tar" and the type ".gz".
  if (dot == P_MAX_INDEX || dot == 0)
    return name;
  return name.Left(dot);
}

PString PFilePath::GetType() const {
  PString name = GetFileName();
  PINDEX dot = name.FindLast('.');
  if (dot == P_MAX_INDEX || dot == 0)
    return PString();
  return name.Mid(dot);
}

void PFilePath::SetType(const PString& type) {
  PString ext = type;
  if (!ext.IsEmpty() && ext[0] != '.')
    ext = "." + ext;
  PString oldType = GetType();
  // The type is always the tail of the path, so cutting its length is enough: "/a/b.wav" is 8
  // long, less 4 leaves "/a/b", and "txt" makes it "/a/b.txt". An empty type just strips the old
  // one.
  PString base = Left(GetLength() - oldType.GetLength());
  PString::operator=(base + ext);
}

// Works on the text alone: symbolic links are not resolved and the path need not exist.
PFilePath PFilePath::GetAbsolute() const {
  PString full = IsAbsolutePath() ? PString(*this) : PString(PDirectory::Current()) + *this;
  PStringArray parts = full.Tokenise("/", false);
  PStringArray kept;
  for (const PString& part : parts) {
    if (part == ".")
      continue;
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root.
      if (!kept.empty())
        kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  PString result = "/" + kept.ToString("/");
  if (GetLength() > 0 && (*this)[GetLength() - 1] == '/' && result.GetLength() > 1)
    result += '/';
  return PFilePath(result);
}

// Returns a name that was free when tested; nothing is created here. The process id and the atomic
// counter keep names apart between processes and threads.
PFilePath PFilePath::UniqueName(const PString& prefix, const PString& directory) {
  static std::atomic<unsigned> counter{0};
  PString dir = directory.IsEmpty() ? GetTempDirectory() : directory;
  if (dir[dir.GetLength() - 1] != '/')
    dir += '/';
  for (;;) {
    unsigned n = ++counter;
    // The mask at the end leaves 24 bits, the six hex digits of the format. The shift keeps the
    // clock out of the low 8 bits, which are purely random.
    unsigned long r = static_cast<unsigned long>(random()) ^ (static_cast<unsigned long>(PTimer::Tick().GetMilliSeconds()) << 8);
    PFilePath name(dir + prefix + PString::Printf("%u_%u_%06lx", static_cast<unsigned>(getpid()), n, r & 0xFFFFFF));
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link still counts as a name in use.
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT)
      return name;
  }
}

PString PFilePath::GetTempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one, so dir has a last character to test below.
  PString dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp/";
  if (dir[dir.GetLength() - 1] != '/')
    dir += '/';
  return dir;
}

// ---------------------------------------------------------------------------

PDirectory::PDirectory() : PString(Current()) {}

PDirectory::PDirectory(const char* path) : PString(path) {
  Normalise();
}

PDirectory::PDirectory(const PString& path) : PString(path) {
  Normalise();
}

void PDirectory::Normalise() {
  if (IsEmpty())
    theString = "./";
  else if (theString.back() != '/')
    theString += '/';
}

bool PDirectory::Exists(const PString& path) {
  struct stat st;
  PString p = path.IsEmpty() ? PString(".") : path;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PDirectory::Create(const PString& path, int perm) {
  if (path.IsEmpty())
    return false;
  std::string p = path.str();
  // Trailing slashes would make the last component look empty in the search for the parent; the
  // size test keeps "/" itself.
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  if (Exists(p))
    return true;
  size_t slash = p.find_last_of('/');
  // Missing parents are made first by recursion: for "/a/b/c" with only "/a" present, "/a/b" is
  // made, then "c" in it. A slash at index 0 means the parent is the root, which ends the descent.
  if (slash != std::string::npos && slash > 0 && !Exists(p.substr(0, slash)) &&
      !Create(PString(p.substr(0, slash)), perm))
    return false;
  // Another thread or process may make the directory after the test above; that counts as success,
  // but a plain file of that name does not.
  return ::mkdir(p.c_str(), static_cast<mode_t>(perm)) == 0 || (errno == EEXIST && Exists(p));
}

bool PDirectory::Change(const PString& path) {
  return !path.IsEmpty() && ::chdir(path.c_str()) == 0;
}

bool PDirectory::Remove(const PString& path) {
  return !path.IsEmpty() && ::rmdir(path.c_str()) == 0;
}

PDirectory PDirectory::Current() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // The buffer is longer than the path, so it is cut at the terminator getcwd wrote.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return PDirectory(PString(buf));
    }
    // ERANGE means the buffer was too short and is worth another round; after any other error the
    // relative "./" stands in.
    if (errno != ERANGE)
      return PDirectory(PString("./"));
    buf.resize(buf.size() * 2);
  }
}

PStringArray PDirectory::GetEntries() const {
  PStringArray names;
  DIR* dir = ::opendir(c_str());
  // A directory that cannot be opened gives the same empty list as an empty one.
  if (dir == nullptr)
    return names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------

PFile::PFile(const PFilePath& name, OpenMode mode, int opts) {
  Open(name, mode, opts);
}

PFile::~PFile() {
  Close();
}

void PFile::SetFilePath(const PFilePath& name) {
  // Ignored while open, so that path keeps naming the file behind the handle.
  if (!IsOpen())
    path = name;
}

bool PFile::Open(const PFilePath& name, OpenMode mode, int opts) {
  if (IsOpen())
    Close();
  path = name;
  return Open(mode, opts);
}

bool PFile::Open(OpenMode mode, int opts) {
  if (IsOpen())
    Close();
  // SetErrorValues returns false for any code but NoError, so it both records and reports the
  // failure.
  if (path.IsEmpty())
    return SetErrorValues(NotFound, ENOENT);
  if (opts == ModeDefault) {
    switch (mode) {
      case ReadOnly: opts = MustExist; break;
      case WriteOnly: opts = Create | Truncate; break;
      // Read-write creates a missing file but keeps existing contents, unlike WriteOnly, which
      // truncates.
      default: opts = Create; break;
    }
  }
  int flags = O_CLOEXEC;
  switch (mode) {
    case ReadOnly: flags |= O_RDONLY; break;
    case WriteOnly: flags |= O_WRONLY; break;
    default: flags |= O_RDWR; break;
  }
  if ((opts & Create) != 0)
    flags |= O_CREAT;
  if ((opts & Truncate) != 0)
    flags |= O_TRUNC;
  // O_EXCL has defined meaning only together with O_CREAT, so Exclusive brings both.
  if ((opts & Exclusive) != 0)
    flags |= O_EXCL | O_CREAT;
  if ((opts & Append) != 0)
    flags |= O_APPEND;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  if (!ConvertOSError(fd))
    return false;
  struct stat st;
  // open(2) accepts a directory for reading, so it is turned away here. The descriptor is not yet
  // in os_handle and must be closed directly.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return SetErrorValues(BadParameter, EISDIR);
  }
  // Pipes and terminals leave this false, so their time-outs still apply.
  neverBlocks = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  os_handle = fd;
  channelName = path;
  return true;
}

bool PFile::Close() {
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF);
  return PChannel::Close();
}

off_t PFile::GetLength() const {
  struct stat st;
  int fd = os_handle.load();
  if (fd >= 0)
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool PFile::SetLength(off_t len) {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  return ConvertOSError(::ftruncate(fd, len));
}

bool PFile::SetPosition(off_t pos, FilePositionOrigin origin) {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  // The new offset may not fit the int that ConvertOSError takes: 4294967295 would narrow to -1
  // and look like a failure. Only success or failure is passed on.
  return ConvertOSError(::lseek(fd, pos, origin) < 0 ? -1 : 0);
}

off_t PFile::GetPosition() const {
  int fd = os_handle.load();
  return fd >= 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
}

bool PFile::IsEndOfFile() const {
  int fd = os_handle.load();
  if (fd < 0)
    return true;
  return GetPosition() >= GetLength();
}

bool PFile::Flush() {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  return ConvertOSError(::fsync(fd));
}

bool PFile::Exists(const PString& name) {
  return !name.IsEmpty() && ::access(name.c_str(), F_OK) == 0;
}

bool PFile::Remove(const PString& name, bool force) {
  if (name.IsEmpty())
    return false;
  if (::unlink(name.c_str()) == 0)
    return true;
  if (!force || errno != EACCES)
    return false;
  // Forced: make it writable and try again.
  ::chmod(name.c_str(), 0600);
  return ::unlink(name.c_str()) == 0;
}

bool PFile::Rename(const PString& oldName, const PString& newName) {
  if (oldName.IsEmpty() || newName.IsEmpty())
    return false;
  PString target = newName;
  // A bare new name stays in the old directory.
  if (newName.Find('/') == P_MAX_INDEX)
    target = PFilePath(oldName).GetDirectory() + newName;
  // rename replaces an existing target and fails when the two paths are on different file systems.
  return ::rename(oldName.c_str(), target.c_str()) == 0;
}

bool PFile::Copy(const PString& from, const PString& to) {
  PFile in;
  if (!in.Open(PFilePath(from), ReadOnly))
    return false;
  PFile out;
  if (!out.Open(PFilePath(to), WriteOnly, Create | Truncate))
    return false;
  char buf[16384];
  while (in.Read(buf, sizeof(buf)))
    if (!out.Write(buf, in.GetLastReadCount()))
      return false;
  // Read returns false both at end of input and on error; only the error code tells a complete
  // copy from a broken one.
  return in.GetErrorCode(LastReadError) == NoError;
}

bool PFile::GetInfo(const PString& name, PFileInfo& info) {
  struct stat st;
  if (name.IsEmpty() || ::stat(name.c_str(), &st) != 0)
    return false;
  info.type = S_ISREG(st.st_mode) ? PFileInfo::RegularFile
                                  : (S_ISDIR(st.st_mode) ? PFileInfo::Directory : PFileInfo::Other);
  info.modified = PTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000);
  info.accessed = PTime(st.st_atim.tv_sec, st.st_atim.tv_nsec / 1000);
  info.created = PTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec / 1000);
  info.size = st.st_size;
  // Drops the file type bits: 0100644 becomes 0644.
  info.permissions = static_cast<int>(st.st_mode & 07777);
  return true;
}

// ---------------------------------------------------------------------------

bool PTextFile::ReadLine(PString& line) {
  line.MakeEmpty();
  std::string text;
  char buf[512];
  bool any = false;
  for (;;) {
    if (!Read(buf, sizeof(buf)))
      break;
    PINDEX n = GetLastReadCount();
    any = true;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', n));
    if (nl == nullptr) {
      text.append(buf, n);
      continue;
    }
    // With 512 bytes read and the line end at index 9, used is 9 and the surplus 502; seeking back
    // by that puts the next read at byte 10. This needs a seekable file.
    PINDEX used = static_cast<PINDEX>(nl - buf);
    text.append(buf, used);
    // Give back what follows the line end so the position stays exact.
    off_t surplus = static_cast<off_t>(n - used - 1);
    if (surplus > 0)
      ::lseek(os_handle.load(), -surplus, SEEK_CUR);
    // Tested on the gathered text, not the block, so a CR ending one block and its LF starting the
    // next are still taken as one line end.
    if (!text.empty() && text.back() == '\r')
      text.pop_back();
    line = PString(std::move(text));
    lastReadCount = line.GetLength();
    return true;
  }
  // A last line without a line end is still returned; false means nothing was left.
  if (!any || text.empty())
    return false;
  if (text.back() == '\r')
    text.pop_back();
  line = PString(std::move(text));
  lastReadCount = line.GetLength();
  return true;
}

bool PTextFile::WriteLine(const PString& line) {
  PString out = line;
  out += '\n';
  return WriteString(out);
}
