// The service's settings: one table of every key of the section
// "Parameters", and the checked values read from a configuration by it.
//
// The table drives reading at start and SIGHUP, checking (there and by
// --check-config), the fields of the "System Parameters" form and the
// documentation of the keys: a new setting is one new row.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include <kalcore/kalcore.h>

class PHTTPConfig;

namespace Parameters {

// The section all keys of the table live in.
extern const char* const Section;

enum class Kind {
  Integer,   // a whole decimal number within [low, high]
  Boolean,   // True or False (also yes/no, on/off, 1/0)
  String,    // any text
  Password,  // any text; stored enciphered by the form
  Address,   // an IP address, or "*" for every interface
  File,      // a file name, relative to the home directory, or absolute
  Document,  // a file name as File, or an http, https or file URL
};

enum Flags : unsigned {
  NoFlags = 0,
  NotOnForm = 1,  // changed in the configuration file only
  MayBeEmpty = 2,  // an empty value is allowed (for a file: none is written)
};

struct Parameter {
  const char* key;
  Kind kind;
  long low;   // Integer: the range
  long high;
  int size;   // the form field's width in characters
  // The value when the key is missing, as it would be stored; null when the
  // running service supplies it (see help).
  const char* defaultValue;
  const char* unit;  // shown after the field; null for none
  const char* help;  // one line
  unsigned flags;
};

// Every key, in the order of the form.
const std::vector<Parameter>& Table();
// The row of `key` (caseless), or null.
const Parameter* Find(const PString& key);
// The known sections of the configuration file.
const std::vector<const char*>& KnownSections();

// "1 to 65535", "True or False", "an IP address or *", ...
PString AllowedText(const Parameter& parameter);
// The table as text for --help and the documentation.
PString Describe();

// Of two names, the nearest of `candidates` to `name` when it is close
// enough to be a likely misspelling; empty otherwise.
PString Nearest(const PString& name, const std::vector<PString>& candidates);

// One finding about a configuration file.
struct Issue {
  enum Severity { Warning, Error } severity;
  PFilePath file;
  unsigned line;  // 0 when the value did not come from a line of the file
  PString text;   // what is wrong, naming key, value and what is allowed

  // "file, line N: text".
  PString AsString() const;
};
std::ostream& operator<<(std::ostream& strm, const Issue& issue);

// Values the running service supplies for rows without a default value.
using Defaults = std::map<PCaselessString, PString>;

// The values of the table's keys, as read from a configuration and checked.
class Values {
 public:
  Values() = default;

  // Reads and checks `layout` (PConfig::GetLayout). Every finding goes to
  // `issues`; false when one of them is an error: the values are then of
  // no use. Missing keys take their defaults, from the table or `defaults`.
  static bool Read(const PConfig::Layout& layout, const Defaults& defaults, Values& values,
                   std::vector<Issue>& issues);
  // Reads the process's store (or `cfg`'s file) the same way.
  static bool Read(const PConfig& cfg, const Defaults& defaults, Values& values, std::vector<Issue>& issues);

  // The value of a key of the table; an assertion for any other key.
  PString GetString(const PString& key) const;
  long GetInteger(const PString& key) const;
  bool GetBoolean(const PString& key) const;
  // Whether the configuration gave the key (rather than its default).
  bool IsSet(const PString& key) const;

  // The form's fields, one per row not marked NotOnForm, holding these values.
  void AddFields(PHTTPConfig& page) const;

 private:
  struct Value {
    PString text;
    bool set = false;
  };
  const Value& At(const PString& key) const;
  std::map<PCaselessString, Value> values;
};

// True for the texts a boolean setting may have; `value` gets its meaning.
bool ParseBoolean(const PString& text, bool& value);

}  // namespace Parameters
