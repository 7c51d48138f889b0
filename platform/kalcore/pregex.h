// POSIX regular expressions.
#pragma once

#include <regex.h>

#include "kalcore/pstring.h"

class PRegularExpression : public PObject {
  PCLASSINFO(PRegularExpression, PObject)

 public:
  enum CompileOptions { Extended = 1, IgnoreCase = 2, AnchorNewLine = 4 };

  PRegularExpression() = default;
  PRegularExpression(const PString& pattern, int flags = Extended);
  PRegularExpression(const char* pattern, int flags = Extended) : PRegularExpression(PString(pattern), flags) {}
  PRegularExpression(const PRegularExpression& other);
  PRegularExpression& operator=(const PRegularExpression& other);
  ~PRegularExpression() override;

  bool Compile(const PString& pattern, int flags = Extended);
  bool IsValid() const { return compiled; }
  const PString& GetPattern() const { return pattern; }
  int GetFlags() const { return flags; }
  PString GetErrorText() const { return errorText; }

  // Finds the first match at or after `offset`: its position in `text` and length.
  bool Execute(const PString& text, PINDEX& start, PINDEX& len, PINDEX offset = 0) const;
  bool Execute(const char* text, PINDEX& start, PINDEX& len, PINDEX offset = 0) const;
  // True when the pattern matches somewhere in `text`.
  bool Execute(const PString& text) const;
  // Sub-expression matches: starts[0]/lens[0] is the whole match.
  bool Execute(const PString& text, std::vector<PINDEX>& starts, std::vector<PINDEX>& lens,
               PINDEX offset = 0) const;

 private:
  void Free();
  void CopyFrom(const PRegularExpression& other);
  PString pattern;
  int flags = Extended;
  bool compiled = false;
  regex_t expression{};
  PString errorText;
};
