// The configuration store: sections of key/value text in an INI file.
//
// File format (UTF-8 or any bytes; LF or CRLF line ends):
//   [Section]
//   Key=Value
//   ; comment      # comment      (kept when the file is rewritten)
// Section names and keys match without regard to case (their case as first
// written is kept). Keys keep their file order; new keys and sections are
// appended. Spaces and tabs around the key and around the value are not part
// of them. Values (and keys and section names) are written with these escapes,
// which the reader decodes; any other backslash is taken literally:
//   \\  backslash        \n  LF        \r  CR
//   \s  space  and  \t  tab     (used at either end of a value)
//   \xHH  any other byte that would break the line structure ('=' in a key,
//         ']' in a section name, a leading ';', '#' or '[' in a key)
// A file with a line that is none of these is a load error (with its line
// number) and is then never overwritten until it has been repaired.
#pragma once

#include <memory>
#include <vector>

#include "kalcore/containers.h"
#include "kalcore/pfile.h"

struct PConfigTransaction;

class PConfig : public PObject {
  PCLASSINFO(PConfig, PObject)

 public:
  // The file as parsed, with the line each section and value came from:
  // for checking a configuration and pointing at what is wrong in it.
  struct Layout {
    struct Section {
      PString name;
      unsigned line;  // of its first header; 0 when not from the file
    };
    struct Key {
      PString section;
      PString key;
      PString value;
      unsigned line;  // 0 when set since the file was read
    };
    PFilePath file;
    PString loadError;  // the first bad line, as GetFileLoadError
    std::vector<Section> sections;
    std::vector<Key> keys;  // the values in force, in file order
    // Earlier lines of keys given again in their section; the later value is
    // the one in force.
    std::vector<Key> overridden;
  };

  // On the process's store.
  explicit PConfig(const PString& defaultSection = "Options");
  explicit PConfig(const char* defaultSection) : PConfig(PString(defaultSection)) {}
  // On a given file.
  PConfig(const PFilePath& file, const PString& defaultSection);

  PStringArray GetSections() const;
  PStringArray GetKeys() const { return GetKeys(defaultSection); }
  PStringArray GetKeys(const PString& section) const;
  PStringToString GetAllKeyValues() const { return GetAllKeyValues(defaultSection); }
  PStringToString GetAllKeyValues(const PString& section) const;
  bool HasKey(const PString& key) const { return HasKey(defaultSection, key); }
  bool HasKey(const PString& section, const PString& key) const;

  // A missing key yields the default and is not written.
  PString GetString(const PString& key) const { return GetString(defaultSection, key, PString()); }
  PString GetString(const PString& key, const PString& dflt) const { return GetString(defaultSection, key, dflt); }
  PString GetString(const PString& section, const PString& key, const PString& dflt) const;
  // Leading digits of the value (see PString::AsInteger); dflt when missing or empty.
  long GetInteger(const PString& key, long dflt = 0) const { return GetInteger(defaultSection, key, dflt); }
  long GetInteger(const PString& section, const PString& key, long dflt = 0) const;
  int64_t GetInt64(const PString& section, const PString& key, int64_t dflt = 0) const;
  double GetReal(const PString& section, const PString& key, double dflt = 0) const;
  // True for a value starting with t, T, y, Y or 1, or "on".
  bool GetBoolean(const PString& key, bool dflt = false) const { return GetBoolean(defaultSection, key, dflt); }
  bool GetBoolean(const PString& section, const PString& key, bool dflt = false) const;

  // The setters store and write the file at once; false (store unchanged)
  // when the file cannot be written or could not be parsed.
  bool SetString(const PString& key, const PString& value) { return SetString(defaultSection, key, value); }
  bool SetString(const PString& section, const PString& key, const PString& value);
  bool SetInteger(const PString& key, long value) { return SetInteger(defaultSection, key, value); }
  bool SetInteger(const PString& section, const PString& key, long value);
  // Writes "True" / "False".
  bool SetBoolean(const PString& key, bool value) { return SetBoolean(defaultSection, key, value); }
  bool SetBoolean(const PString& section, const PString& key, bool value);
  // Several keys of one section in one write.
  bool SetAllKeyValues(const PString& section, const PStringToString& values);
  bool DeleteKey(const PString& key) { return DeleteKey(defaultSection, key); }
  bool DeleteKey(const PString& section, const PString& key);
  bool DeleteSection() { return DeleteSection(defaultSection); }
  bool DeleteSection(const PString& section);

  void SetDefaultSection(const PString& section) { defaultSection = section; }
  const PString& GetDefaultSection() const { return defaultSection; }
  // The file this object works on.
  PFilePath GetFilePath() const;
  // Load error of this object's file ("" when none).
  PString GetFileLoadError() const;

  Layout GetLayout() const;

  // Changes made through this object from BeginTransaction on are held
  // back (and seen by its own reads) until Commit writes them all at once,
  // on top of what the file holds then. Commit is false, with the reason,
  // when the file cannot be written: nothing of the changes is stored then.
  void BeginTransaction();
  bool Commit(PString& error);
  void Rollback();
  bool InTransaction() const { return transaction != nullptr; }

  // The process's store: "vocarta.ini" in the executable's directory unless set.
  static bool SetStoreFile(const PFilePath& file);
  static PFilePath GetStoreFile();
  // Text with the line number when the process's store could not be parsed.
  static PString GetLoadError();

 private:
  PFilePath fileOverride;  // empty = the process's store
  PString defaultSection;
  std::shared_ptr<PConfigTransaction> transaction;
};
