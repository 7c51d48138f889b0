// File names, directories and files.
#pragma once

#include <sys/types.h>

#include "kalcore/containers.h"
#include "kalcore/pchannel.h"
#include "kalcore/ptime.h"

// A path as written (no canonicalisation: relative names stay relative).
class PFilePath : public PString {
  PCLASSINFO(PFilePath, PString)

 public:
  using PString::PString;
  PFilePath() = default;
  PFilePath(const PString& s) : PString(s) {}
  // Directory + name.
  PFilePath(const PString& directory, const PString& name);
  PFilePath& operator=(const PString& s) { PString::operator=(s); return *this; }
  PFilePath& operator=(const char* s) { PString::operator=(s); return *this; }

  // Up to and including the last '/'; "" for a bare name.
  PString GetDirectory() const;
  // Name and extension.
  PString GetFileName() const;
  // Name without extension.
  PString GetTitle() const;
  // Extension with its dot; "" when none (a leading dot starts no extension).
  PString GetType() const;
  // Replaces (or adds) the extension; `type` with or without the dot.
  void SetType(const PString& type);
  bool IsAbsolutePath() const { return (*this)[0] == '/'; }
  // Absolute form (relative to the current directory), "." and ".." removed.
  PFilePath GetAbsolute() const;

  // A name not in use now: directory + prefix + unique suffix. The default
  // directory is the temporary one.
  static PFilePath UniqueName(const PString& prefix, const PString& directory = "");
  // $TMPDIR or "/tmp/", with trailing '/'.
  static PString GetTempDirectory();
};

// A directory name that always ends with '/'.
class PDirectory : public PString {
  PCLASSINFO(PDirectory, PString)

 public:
  // The current directory.
  PDirectory();
  PDirectory(const char* path);
  PDirectory(const PString& path);

  static bool Exists(const PString& path);
  // Creates missing parents as well.
  static bool Create(const PString& path, int perm = 0755);
  static bool Change(const PString& path);
  static bool Remove(const PString& path);
  static PDirectory Current();

  bool Exists() const { return Exists(*this); }
  bool Create(int perm = 0755) const { return Create(*this, perm); }
  bool Change() const { return Change(*this); }
  // Entry names (no "." or ".."), sorted.
  PStringArray GetEntries() const;

 private:
  void Normalise();
};

struct PFileInfo {
  enum Type { RegularFile, Directory, Other };
  Type type = Other;
  PTime modified;
  PTime accessed;
  PTime created;  // status change time on POSIX
  off_t size = 0;
  int permissions = 0;
};

class PFile : public PChannel {
  PCLASSINFO(PFile, PChannel)

 public:
  enum OpenMode { ReadOnly, WriteOnly, ReadWrite };
  enum OpenOptions { ModeDefault = -1, MustExist = 0, Create = 1, Truncate = 2, Exclusive = 4, Append = 8 };
  enum FilePositionOrigin { Start = SEEK_SET, Current = SEEK_CUR, End = SEEK_END };

  PFile() = default;
  PFile(const PFilePath& name, OpenMode mode = ReadWrite, int opts = ModeDefault);
  ~PFile() override;

  // Defaults: ReadOnly = MustExist, WriteOnly = Create|Truncate,
  // ReadWrite = Create. New files get `permissions` (umask applies).
  bool Open(const PFilePath& name, OpenMode mode = ReadWrite, int opts = ModeDefault);
  // Reopens the path set before.
  bool Open(OpenMode mode = ReadWrite, int opts = ModeDefault);
  bool Close() override;
  PString GetName() const override { return path; }

  void SetFilePath(const PFilePath& name);
  const PFilePath& GetFilePath() const { return path; }
  void SetPermissions(int perm) { permissions = perm; }

  off_t GetLength() const;
  bool SetLength(off_t len);
  bool SetPosition(off_t pos, FilePositionOrigin origin = Start);
  off_t GetPosition() const;
  bool IsEndOfFile() const;
  bool Flush();

  static bool Exists(const PString& name);
  static bool Remove(const PString& name, bool force = false);
  static bool Rename(const PString& oldName, const PString& newName);
  static bool Copy(const PString& from, const PString& to);
  static bool GetInfo(const PString& name, PFileInfo& info);

 protected:
  PFilePath path;
  int permissions = 0666;
};

class PTextFile : public PFile {
  PCLASSINFO(PTextFile, PFile)

 public:
  PTextFile() = default;
  PTextFile(const PFilePath& name, OpenMode mode = ReadWrite, int opts = ModeDefault)
      : PFile(name, mode, opts) {}

  // Strips the line end (LF or CRLF); false at end of file with nothing read.
  bool ReadLine(PString& line);
  // Appends '\n'.
  bool WriteLine(const PString& line);
};
