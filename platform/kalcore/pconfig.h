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

#include "kalcore/containers.h"
#include "kalcore/pfile.h"

class PConfig : public PObject {
  PCLASSINFO(PConfig, PObject)

 public:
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

  // The process's store: "vocarta.ini" in the executable's directory unless set.
  static bool SetStoreFile(const PFilePath& file);
  static PFilePath GetStoreFile();
  // Text with the line number when the process's store could not be parsed.
  static PString GetLoadError();

 private:
  PFilePath fileOverride;  // empty = the process's store
  PString defaultSection;
};
