/*
 * Wraps the C library's regcomp and regexec in an object that owns its compiled expression.
 * Compile frees the previous expression before building the next, and `compiled` is true only
 * while there is one for Free to release. The Execute overloads all end in the one that fills
 * vectors, which reports positions counted from the start of the text, not from the offset.
 */
#include "kalcore/pregex.h"

PRegularExpression::PRegularExpression(const PString& pat, int flg) {
  Compile(pat, flg);
}

PRegularExpression::PRegularExpression(const PRegularExpression& other) : PObject(other) {
  CopyFrom(other);
}

PRegularExpression& PRegularExpression::operator=(const PRegularExpression& other) {
  // Copying from itself would free the expression first, then find `compiled` false and leave the
  // object without one.
  if (this != &other)
    CopyFrom(other);
  return *this;
}

// regex_t cannot be copied: compile the pattern again.
void PRegularExpression::CopyFrom(const PRegularExpression& other) {
  Free();
  if (other.compiled) {
    Compile(other.pattern, other.flags);
    return;
  }
  // A source without a compiled expression hands over its pattern and error text as they are, with
  // no second attempt.
  pattern = other.pattern;
  flags = other.flags;
  errorText = other.errorText;
}

PRegularExpression::~PRegularExpression() {
  Free();
}

void PRegularExpression::Free() {
  if (compiled) {
    regfree(&expression);
    compiled = false;
  }
}

bool PRegularExpression::Compile(const PString& pat, int flg) {
  Free();
  pattern = pat;
  flags = flg;
  errorText.MakeEmpty();
  int cflags = 0;
  if ((flg & Extended) != 0)
    cflags |= REG_EXTENDED;
  if ((flg & IgnoreCase) != 0)
    cflags |= REG_ICASE;
  if ((flg & AnchorNewLine) != 0)
    cflags |= REG_NEWLINE;
  int err = regcomp(&expression, pat.c_str(), cflags);
  if (err != 0) {
    char buf[256];
    regerror(err, &expression, buf, sizeof(buf));
    errorText = buf;
    regfree(&expression);
    return false;
  }
  compiled = true;
  return true;
}

bool PRegularExpression::Execute(const PString& text, PINDEX& start, PINDEX& len, PINDEX offset) const {
  std::vector<PINDEX> starts, lens;
  if (!Execute(text, starts, lens, offset))
    return false;
  start = starts[0];
  len = lens[0];
  return true;
}

bool PRegularExpression::Execute(const char* text, PINDEX& start, PINDEX& len, PINDEX offset) const {
  return Execute(PString(text), start, len, offset);
}

bool PRegularExpression::Execute(const PString& text) const {
  PINDEX start, len;
  return Execute(text, start, len, 0);
}

bool PRegularExpression::Execute(const PString& text, std::vector<PINDEX>& starts, std::vector<PINDEX>& lens,
                                 PINDEX offset) const {
  // An offset equal to the length is allowed, so an empty match at the end can be found.
  if (!compiled || offset > text.GetLength())
    return false;
  size_t n = expression.re_nsub + 1;
  std::vector<regmatch_t> matches(n);
  // REG_STARTEND lets the search begin at `offset` while "^" still knows it is
  // not at the start of the text.
  matches[0].rm_so = static_cast<regoff_t>(offset);
  matches[0].rm_eo = static_cast<regoff_t>(text.GetLength());
  int eflags = REG_STARTEND;
  // With AnchorNewLine, "^" may match at offset 3 of "ab\ncd", just after the line feed, but not
  // at 1; without it, at no offset above 0.
  if (offset > 0 && (flags & AnchorNewLine) == 0)
    eflags |= REG_NOTBOL;
  else if (offset > 0 && text[offset - 1] != '\n')
    eflags |= REG_NOTBOL;
  if (regexec(&expression, text.c_str(), n, matches.data(), eflags) != 0)
    return false;
  // A group that took no part keeps P_MAX_INDEX and length 0: "(a)|(b)" on "b" gives starts 0,
  // P_MAX_INDEX, 0.
  starts.assign(n, P_MAX_INDEX);
  lens.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (matches[i].rm_so < 0)
      continue;
    starts[i] = static_cast<PINDEX>(matches[i].rm_so);
    lens[i] = static_cast<PINDEX>(matches[i].rm_eo - matches[i].rm_so);
  }
  return true;
}
