/*
 * Fills HTML pages from a tree of named fields and takes posted values back into those fields and,
 * for a PHTTPConfig, into a configuration store. The regular-expression helpers edit a page string
 * in place; PHTTPForm::OnLoadedText runs them as a fixed series of passes in which each field
 * writes its own control, value or message. A post goes the other way: every field checks its part
 * first, and only when all agree do the fields take the data. PHTTPConfig wraps that in a reload
 * before and a store transaction after. The form's mutex is taken again in nested calls (Post,
 * PostData, OnLoadedText), so it has to be re-entrant.
 */
#include "kalclass/httpform.h"

#include "kalclass/cypher.h"

#include <charconv>
#include <functional>

namespace {

// Every pattern here is compiled with these flags, so a page may write its tags and directives in
// upper or lower case.
const int ReFlags = PRegularExpression::Extended | PRegularExpression::IgnoreCase;

// Form directives and named tags whose names a field may qualify.
const PRegularExpression& NamedConstruct()
{
  // The part (-?[^-])+ takes single hyphens but never two in a row, so the name "a-b" is allowed
  // and the match stops at the first "--". A tag counts only when its name attribute is in double
  // quotes.
  static const PRegularExpression re("<?!--#form[ \t\r\n]+[a-z0-9]+[ \t\r\n]+(-?[^-])+-->?|"
                                     "<[a-z]+[ \t\r\n][^>]*name[ \t\r\n]*=[ \t\r\n]*\"[^\"]*\"[^>]*>",
                                     ReFlags);
  return re;
}

const PRegularExpression& NameAttribute()
{
  static const PRegularExpression re("name[ \t\r\n]*=[ \t\r\n]*\"[^\"]*\"", ReFlags);
  return re;
}

const PRegularExpression& ValueAttribute()
{
  // Either a quoted text, which may be empty, or an unquoted run of at least one character that
  // ends at a blank or ">".
  static const PRegularExpression re("value[ \t\r\n]*=[ \t\r\n]*(\"[^\"]*\"|[^> \t\r\n]+)", ReFlags);
  return re;
}

const char* const Blanks = " \t\r\n";

bool IsBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The name inside a form directive or a tag with a name attribute, found by
// NamedConstruct at match[pos, pos+len): its position and length in text.
// Blanks before the closing "--" of a directive are not part of the name.
bool LocateName(const PString& text, PINDEX pos, PINDEX len, PINDEX& namePos, PINDEX& nameLen)
{
  const PINDEX end = pos + len;
  // The second character tells the two kinds apart: "!" for a directive, a letter for a tag.
  if (text[pos + 1] == '!') {
    // Steps over the opener, the blanks, the directive word and the blanks after it. In "<!--#form
    // html port -->" with pos 0, p starts at 9, passes "html" at 10 to 13 and stops at 15. The
    // dashes are at 20, last backs up to 19, and the name is 4 characters from 15.
    PINDEX p = pos + 9;  // "<!--#form"
    while (p < end && IsBlank(text[p]))
      ++p;
    while (p < end && !IsBlank(text[p]))
      ++p;
    while (p < end && IsBlank(text[p]))
      ++p;
    PINDEX dashes = text.Find("--", p);
    // Dashes at or beyond the end of the match belong to something later in the page.
    if (dashes == P_MAX_INDEX || dashes >= end)
      return false;
    PINDEX last = dashes;
    while (last > p && IsBlank(text[last - 1]))
      --last;
    namePos = p;
    nameLen = last - p;
    return nameLen > 0;
  }

  PString match = text.Mid(pos, len);
  PINDEX attrPos, attrLen;
  if (!match.FindRegEx(NameAttribute(), attrPos, attrLen))
    return false;
  PINDEX open = match.Find('"', attrPos);
  if (open == P_MAX_INDEX || open >= attrPos + attrLen - 1)
    return false;
  namePos = pos + open + 1;
  // In <input name="port"> the attribute is at 7 with length 11 and its opening quote at 12, so
  // the name starts at 13 and has 18 - 1 - 13 = 4 characters. An empty name="" succeeds with
  // length 0, whereas an empty directive name gives false.
  nameLen = attrPos + attrLen - 1 - (open + 1);
  return true;
}

// Replaces, in the named constructs of text[start, finish], each name for
// which `lookup` gives a field by that field's full name.
void QualifyWith(PString& text, PINDEX start, PINDEX& finish,
                 const std::function<const PHTTPField*(const PCaselessString& name)>& lookup)
{
  PINDEX offset = start;
  PINDEX pos, len;
  while (offset <= text.GetLength() && text.FindRegEx(NamedConstruct(), pos, len, offset)) {
    // finish is the last position that still counts; P_MAX_INDEX means the whole text.
    if (finish != P_MAX_INDEX && pos > finish)
      break;
    PINDEX namePos, nameLen;
    if (!LocateName(text, pos, len, namePos, nameLen))
      break;
    const PHTTPField* field = lookup(PCaselessString(text.Mid(namePos, nameLen)));
    if (field == nullptr) {
      // An unknown name is left as it stands, and the search resumes behind it.
      offset = namePos + nameLen;
      continue;
    }
    const PString& replacement = field->GetFullName();
    text.Splice(replacement, namePos, nameLen);
    // The range ends at the same piece of text after the splice: a 4-character name replaced by
    // one of 9 moves finish on by 5. The caller sees the new value through the reference.
    if (finish != P_MAX_INDEX)
      finish = finish + replacement.GetLength() - nameLen;
    // Going on behind the inserted name keeps it from being matched and qualified a second time.
    offset = namePos + replacement.GetLength();
  }
}

// The name of the directive or tag at text[pos, pos+len), or empty.
PString NameIn(const PString& text, PINDEX pos, PINDEX len)
{
  PINDEX namePos, nameLen;
  if (!LocateName(text, pos, len, namePos, nameLen))
    return PString();
  return text.Mid(namePos, nameLen);
}

// The value of a value attribute of a tag: where it stands and whether it is
// quoted (the position is then after the opening quotation mark).
bool LocateValue(const PString& tag, PINDEX& valPos, PINDEX& valLen, bool& quoted)
{
  PINDEX pos, len;
  if (!tag.FindRegEx(ValueAttribute(), pos, len))
    return false;
  // The pattern allows only blanks between "value" and "=", so the first "=" from pos is the right
  // one. It also requires a non-blank after the blanks, which is what ends the loop below.
  PINDEX p = tag.Find('=', pos) + 1;
  while (IsBlank(tag[p]))
    ++p;
  quoted = tag[p] == '"';
  if (quoted) {
    valPos = p + 1;
    // A quotation mark that is never closed makes the value run to the end of the tag.
    PINDEX close = tag.Find('"', valPos);
    valLen = (close == P_MAX_INDEX ? tag.GetLength() : close) - valPos;
  }
  else {
    valPos = p;
    PINDEX stop = tag.FindOneOf(" \t\r\n>", p);
    valLen = (stop == P_MAX_INDEX ? tag.GetLength() : stop) - valPos;
  }
  return true;
}

// A value put into a tag: escaped, and quoted where it stood unquoted but
// would now break the tag.
PString TagValue(const PString& value, bool quoted)
{
  PString escaped = PHTML::Escape(value);
  // The result goes exactly where the old value stood. With value=5 and the new text "a b" the
  // quotes are added here; with value="5" they are already in the tag and only the inside is
  // replaced. An empty value needs quotes too, or nothing would follow the "=".
  if (!quoted && (escaped.IsEmpty() || escaped.FindOneOf(" \t\r\n'`=") != P_MAX_INDEX))
    return "\"" + escaped + "\"";
  return escaped;
}

// Sets the value attribute of a tag, adding one after "<input" when missing.
PString SetTagValue(const PString& tag, const PString& value)
{
  PINDEX valPos, valLen;
  bool quoted;
  PString result = tag;
  // Only the characters of the value change, so all other attributes keep their text and order.
  if (LocateValue(tag, valPos, valLen, quoted))
    return result.Splice(TagValue(value, quoted), valPos, valLen);
  // Mid(6) drops "<input", so the tag has to start with exactly that: <input name="a"> with value
  // x becomes <input value="x" name="a">.
  return "<input value=\"" + PHTML::Escape(value) + "\"" + tag.Mid(6);
}

// Puts in or takes out a flag word ("checked", "selected") of a start tag;
// `insertAt` is where " word" goes.
PString MarkTag(const PString& tag, const char* word, bool on, PINDEX insertAt)
{
  // Searched without regard to case, so a CHECKED written in the page is found and not added
  // again.
  PCaselessString caseless = tag;
  PINDEX pos = caseless.Find(word);
  PString result = tag;
  // Callers pass the length of the tag's opening, 6 for "<input" and 7 for "<option", so the word
  // lands right after the element name.
  if (on && pos == P_MAX_INDEX)
    result.Splice(PString(" ") + word, insertAt);
  else if (!on && pos != P_MAX_INDEX) {
    PINDEX len = std::strlen(word);
    // The blank that stands before the word goes with it, which undoes exactly what the insertion
    // does.
    if (pos > 0 && result[pos - 1] == ' ') {
      --pos;
      ++len;
    }
    result.Delete(pos, len);
  }
  return result;
}

// Each match of `re` from the start of text: `replace` gives the text that
// takes its place, or false to leave it. The search goes on after what was
// inserted or left.
void ForEachMatch(PString& text, const PRegularExpression& re,
                  const std::function<bool(PINDEX pos, PINDEX len, PString& replacement)>& replace)
{
  PINDEX offset = 0;
  PINDEX pos, len;
  while (offset <= text.GetLength() && text.FindRegEx(re, pos, len, offset)) {
    PString replacement;
    if (replace(pos, len, replacement)) {
      // The splice uses pos and len as they were before the callback. A callback may therefore
      // edit the text behind the match, as ForEachBlock does, but must leave the match itself and
      // all before it in place.
      text.Splice(replacement, pos, len);
      offset = pos + replacement.GetLength();
    }
    else
      offset = pos + len;
    // An empty match would be found again at the same offset for ever, so the search is moved on
    // by one.
    if (len == 0)
      ++offset;
  }
}

// A block: a start marker, the first end marker after it and the content
// between. A start with no end is the marker alone.
struct Block {
  PINDEX pos;           // of the start marker
  PINDEX len;           // of the whole block
  PINDEX startLen;      // of the start marker
  PINDEX contentPos;
  PINDEX contentLen;
  // When false, len equals startLen and contentLen is 0, so a replacement takes the place of the
  // marker alone.
  bool hasEnd;
};

// Runs on ForEachMatch over the start markers. The callback sees positions in this same string, so
// it has to read its content from there. Blocks do not nest, as the first end marker closes the
// block.
void ForEachBlock(PString& text, const PRegularExpression& startRE, const PRegularExpression& endRE,
                  const std::function<bool(const Block& block, PString& replacement)>& replace)
{
  ForEachMatch(text, startRE, [&](PINDEX pos, PINDEX len, PString& replacement) {
    // For "<!--#form errors-->abc<!--#form end-->" at 0 the marker has 19 characters, contentPos
    // is 19, contentLen 3, and len becomes 22 + 16 = 38.
    Block block{ pos, len, len, pos + len, 0, false };
    PINDEX endPos, endLen;
    if (text.FindRegEx(endRE, endPos, endLen, pos + len)) {
      block.hasEnd = true;
      block.contentLen = endPos - block.contentPos;
      block.len = endPos + endLen - pos;
    }
    // The callback runs while the block is still whole, which is what lets ContentOf copy its
    // content. Afterwards everything behind the start marker is deleted, and ForEachMatch puts the
    // replacement over the marker.
    if (!replace(block, replacement))
      return false;
    // The whole block goes, not only its start marker.
    text.Delete(pos + len, block.len - len);
    return true;
  });
}

PString ContentOf(const PString& text, const Block& block)
{
  return text.Mid(block.contentPos, block.contentLen);
}

// Patterns of the form directive language.
PRegularExpression Directive(const char* word, bool named)
{
  // A named directive needs its full "<!--" and "-->". In the plain form the outer "<" and ">" are
  // optional.
  PString pattern = named ? PString("<!--#form[ \t\r\n]+") + word + "[ \t\r\n]+(-?[^-])+-->"
                          : PString("<?!--#form[ \t\r\n]+") + word + "[ \t\r\n]*-->?";
  return PRegularExpression(pattern, ReFlags);
}

// The members are initialised in this order when the one object is built, and each compiles its
// expression then.
struct FormPatterns {
  PRegularExpression accepted = Directive("accepted", false);
  PRegularExpression errors = Directive("errors", false);
  // Closes the accepted and errors blocks. It does not match an end that carries a name, so a
  // listfields or array block inside cannot close them early.
  PRegularExpression plainEnd = Directive("end", false);
  // Closes listfields and array blocks. Some name has to be there, but it is not compared with
  // that of the start marker.
  PRegularExpression namedEnd{ "<?!--#form[ \t\r\n]+end[ \t\r\n]+(-?[^-])+-->?", ReFlags };
  PRegularExpression validation = Directive("validation", false);
  PRegularExpression subFormPrefix = Directive("subformprefix", false);
  PRegularExpression listFields = Directive("listfields", true);
  PRegularExpression fieldName = Directive("fieldname", false);
  PRegularExpression rowDelete = Directive("rowdelete", false);
  PRegularExpression array = Directive("array", true);
  PRegularExpression control = Directive("html", true);
  PRegularExpression value = Directive("value", true);
  PRegularExpression fieldError = Directive("error", true);
  PRegularExpression input{ "<input[ \t\r\n][^>]*name[ \t\r\n]*=[ \t\r\n]*\"[^\"]*\"[^>]*>", ReFlags };
  PRegularExpression hidden{ "type[ \t\r\n]*=[ \t\r\n]*\"?hidden\"?", ReFlags };
  PRegularExpression select{ "<select[ \t\r\n][^>]*name[ \t\r\n]*=[ \t\r\n]*\"[^\"]*\"[^>]*>", ReFlags };
  PRegularExpression selectEnd{ "</select[^>]*>", ReFlags };
  PRegularExpression textArea{ "<textarea[ \t\r\n][^>]*name[ \t\r\n]*=[ \t\r\n]*\"[^\"]*\"[^>]*>", ReFlags };
  PRegularExpression textAreaEnd{ "</textarea[^>]*>", ReFlags };
};

const FormPatterns& Patterns()
{
  // Compiled at the first call and kept until the program ends, so the references handed out stay
  // valid.
  static const FormPatterns patterns;
  return patterns;
}

// Only a whole decimal number (blanks around allowed) that fits an int.
bool ParseInteger(const PString& text, int& result)
{
  PString trimmed = text.Trim();
  const char* first = trimmed.c_str();
  const char* last = first + trimmed.GetLength();
  // std::from_chars takes a minus sign but not a plus sign, so the plus is stepped over here.
  if (first != last && *first == '+')
    ++first;
  auto [ptr, ec] = std::from_chars(first, last, result);
  // ptr must have reached the end, so "12abc" fails, as do an empty text and a number too large
  // for an int.
  return ec == std::errc() && ptr == last && first != last;
}

// The configuration section and key of a field name; the store's default
// section for a key alone.
bool ConfigKey(const PConfig& cfg, const PString& name, PString& section, PString& key)
{
  // "Net\Port" gives section "Net" and key "Port"; "Port" alone gives the default section of cfg
  // and key "Port". On false the caller neither reads nor writes the store.
  switch (PHTTPField::SplitKeyName(name, section, key)) {
    case PHTTPField::NoKey:
      return false;
    case PHTTPField::KeyOnly:
      section = cfg.GetDefaultSection();
      return true;
    case PHTTPField::SectionAndKey:
      return true;
  }
  return false;
}

// scheme://authority of an Origin or Referer value, as "host[:port]" with
// the scheme's default port dropped; empty when the text is no such URL.
PCaselessString AuthorityOf(const PString& url, PCaselessString& scheme)
{
  PINDEX sep = url.Find("://");
  if (sep == P_MAX_INDEX || sep == 0)
    return PCaselessString();
  scheme = url.Left(sep);
  PString rest = url.Mid(sep + 3);
  // The authority ends at the first "/", "?" or "#", or at the end of the text when none follows.
  PINDEX end = rest.FindOneOf("/?#");
  PString authority = end == P_MAX_INDEX ? rest : rest.Left(end);
  // User information before the last "@" is no part of the host and would spoil the comparison
  // with the Host field.
  PINDEX at = authority.FindLast('@');
  if (at != P_MAX_INDEX)
    authority = authority.Mid(at + 1);
  return PCaselessString(authority);
}

PCaselessString WithoutDefaultPort(const PCaselessString& authority, const PCaselessString& scheme)
{
  const char* port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : nullptr;
  // The text must be longer than the port, so ":80" alone is not cut down to nothing. For
  // "host:443" under https, at is 8 - 4 = 4 and "host" remains.
  if (port != nullptr && authority.GetLength() > std::strlen(port)) {
    PINDEX at = authority.GetLength() - std::strlen(port);
    if (authority.Mid(at) == port)
      return PCaselessString(authority.Left(at));
  }
  return authority;
}

} // namespace

// ---------------------------------------------------------------------------
// PHTTPField

PHTTPField::PHTTPField(const char* name, const char* titleText, const char* helpText)
  : baseName(name)
  , fullName(name)
  , title(titleText != nullptr ? titleText : name)
  , help(helpText)
{
}

PHTTPField::~PHTTPField() = default;

// The field constructors below set the title to the name, so the title has to be copied after
// construction. A clone made this way has the unqualified base name and the initial value, not the
// current one.
PHTTPField* PHTTPField::CopyBase(PHTTPField* clone) const
{
  clone->title = title;
  clone->help = help;
  return clone;
}

void PHTTPField::SetName(const PString& newName)
{
  // baseName is left alone, since QualifyNames needs it to recognise the short name in a page and
  // put fullName in its place.
  fullName = newName;
}

PHTTPField* PHTTPField::FindByName(const PString& name)
{
  return fullName == name ? this : nullptr;
}

void PHTTPField::QualifyNames(PString& text, PINDEX start, PINDEX& finish) const
{
  QualifyWith(text, start, finish, [this](const PCaselessString& name) {
    return baseName == name ? this : nullptr;
  });
}

PString PHTTPField::FillInput(const PString& tag) const
{
  // SetTagValue escapes the value, so GetValue may give it raw.
  return SetTagValue(tag, GetValue());
}

// Goes through the option start tags, works out the value of each and sets or removes "selected"
// to suit the field. A "selected" that the page wrote on another option is thereby taken out.
PString PHTTPField::FillSelect(const PString& options) const
{
  static const PRegularExpression optionStart("<[ \t\r\n]*option[^>]*>", ReFlags);
  static const PRegularExpression optionTag("<[ \t\r\n]*/?option[^>]*>", ReFlags);

  const PString current = GetValue();
  const PString escaped = PHTML::Escape(current);
  PString text = options;
  PINDEX offset = 0;
  PINDEX startPos, startLen;
  while (text.FindRegEx(optionStart, startPos, startLen, offset)) {
    const PINDEX startEnd = startPos + startLen;
    PINDEX nextPos, nextLen;
    // textEnd is where the option's text stops and optionEnd where the search resumes. Before
    // "</option>" the search goes on behind that tag; before another "<option>", for an option
    // without an end tag, it goes on at that tag so that it is not skipped.
    PINDEX optionEnd = startEnd;
    PINDEX textEnd = text.GetLength();
    if (text.FindRegEx(optionTag, nextPos, nextLen, startEnd)) {
      textEnd = nextPos;
      PINDEX slash = text.FindSpan(Blanks, nextPos + 1);
      bool isEnd = text[slash] == '/';
      optionEnd = isEnd ? nextPos + nextLen : nextPos;
    }

    PString startTag = text.Mid(startPos, startLen);
    PString optionValue;
    PINDEX valPos, valLen;
    bool quoted;
    // As in HTML, an option without a value attribute has its text as its value: with the field at
    // "2", <option>2</option> becomes <option selected>2</option>.
    if (LocateValue(startTag, valPos, valLen, quoted))
      optionValue = startTag.Mid(valPos, valLen);
    else
      optionValue = text.Mid(startEnd, textEnd - startEnd).Trim();

    // A page may hold the value as it is or written with entities.
    bool selected = optionValue == current || optionValue == escaped;
    PString newTag = MarkTag(startTag, "selected", selected, 7);
    text.Splice(newTag, startPos, startLen);
    // optionEnd was measured before the splice, so it shifts by the change in the tag's length,
    // which is 9 when " selected" was added.
    offset = optionEnd + newTag.GetLength() - startLen;
  }
  return text;
}

void PHTTPField::WriteHeadings(PHTML&) const
{
}

// The initial value is the fallback, not the current one, so a key that is absent from the store
// resets the field.
void PHTTPField::LoadFromConfig(PConfig& cfg)
{
  PString section, key;
  if (ConfigKey(cfg, fullName, section, key))
    SetValue(cfg.GetString(section, key, GetValue(true)));
}

// GetValue is virtual, which is how a password reaches the store encrypted without code of its own
// here.
void PHTTPField::SaveToConfig(PConfig& cfg) const
{
  PString section, key;
  if (ConfigKey(cfg, fullName, section, key))
    cfg.SetString(section, key, GetValue());
}

bool PHTTPField::IsValid(const PString&, std::ostream&) const
{
  return true;
}

// PHTTPConfig::Post compares these names before and after a post to find the keys to delete, so
// they have to be the names SaveToConfig writes under.
void PHTTPField::CollectNames(PStringList& names) const
{
  names.AppendString(fullName);
}

// The label that BuildLayout writes and the control itself both take their id from here and so
// stay tied together. "Net\Port" gives "field-Net-Port".
PString PHTTPField::GetControlId() const
{
  PString id = "field-";
  // std::isalnum is undefined for negative values, so a plain char with the high bit set has to be
  // cast first.
  for (char c : fullName.str())
    id += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return id;
}

void PHTTPField::SetFromData(const PStringToString& data)
{
  if (baseName.IsEmpty())
    return;
  // A name that was not posted leaves the field as it is; ValidateData accepts that case to match.
  if (const PString* posted = data.GetAt(fullName))
    SetValue(*posted);
}

bool PHTTPField::ValidateData(const PStringToString& data, std::ostream& msg) const
{
  const PString* posted = data.GetAt(fullName);
  return posted == nullptr || IsValid(*posted, msg);
}

PHTTPField::KeyKind PHTTPField::SplitKeyName(const PString& name, PString& section, PString& key)
{
  section.MakeEmpty();
  key.MakeEmpty();
  if (name.IsEmpty())
    return NoKey;
  PINDEX slash = name.FindLast('\\');
  // A backslash at either end separates nothing, so "\Port" and "Port\" are keys as a whole.
  // Otherwise the last one counts: "A\B\Port" gives section "A\B" and key "Port".
  if (slash == P_MAX_INDEX || slash == 0 || slash == name.GetLength() - 1) {
    key = name;
    return KeyOnly;
  }
  section = name.Left(slash);
  key = name.Mid(slash + 1);
  if (section.IsEmpty() || key.IsEmpty())
    return NoKey;
  return SectionAndKey;
}

// ---------------------------------------------------------------------------
// PHTTPCompositeField

PHTTPCompositeField::PHTTPCompositeField(const char* name, const char* titleText, const char* helpText)
  : PHTTPField(name, titleText, helpText)
{
}

PHTTPCompositeField::~PHTTPCompositeField() = default;

// Moves every sub-field from the old prefix to the new one. With fullName "Net" and the new name
// "Lan", "Net\Port" is first cut to "\Port" and then becomes "Lan\Port". An empty name on either
// side changes nothing.
void PHTTPCompositeField::SetName(const PString& newName)
{
  if (fullName.IsEmpty() || newName.IsEmpty())
    return;

  for (auto& field : subFields) {
    PString own = field->GetFullName();
    // A sub-field that does not carry the prefix yet keeps its whole name and simply gets the new
    // one in front.
    if (PCaselessEqual(std::string_view(own).substr(0, fullName.GetLength()), fullName))
      own = own.Mid(fullName.GetLength());
    if (own[0] == '\\' || newName[newName.GetLength() - 1] == '\\')
      field->SetName(newName + own);
    else
      field->SetName(newName & own);
  }
  // Set last, because the loop strips the old prefix by the length of fullName.
  fullName = newName;
}

// The composite itself is tried first, then its sub-fields in order and in depth, so the first
// field with the name wins.
PHTTPField* PHTTPCompositeField::FindByName(const PString& name)
{
  if (fullName == name)
    return this;
  for (auto& field : subFields) {
    if (PHTTPField* found = field->FindByName(name))
      return found;
  }
  return nullptr;
}

PHTTPField* PHTTPCompositeField::CloneField() const
{
  auto* clone = new PHTTPCompositeField(baseName.c_str(), title.c_str(), help.c_str());
  // Each sub-field is cloned, not shared, because Append takes ownership of what it is given.
  for (const auto& field : subFields)
    clone->Append(field->CloneField());
  return clone;
}

void PHTTPCompositeField::QualifyNames(PString& text, PINDEX start, PINDEX& finish) const
{
  // Only the direct sub-fields are looked up, by base name, and the full name of the first match
  // goes into the page: "Port" becomes "Net\Port".
  QualifyWith(text, start, finish, [this](const PCaselessString& name) -> const PHTTPField* {
    for (const auto& field : subFields) {
      if (field->GetBaseName() == name)
        return field.get();
    }
    return nullptr;
  });
}

void PHTTPCompositeField::WriteControl(PHTML& html) const
{
  for (PINDEX i = 0; i < subFields.size(); ++i) {
    // The first control uses the cell that is already open; each further one gets a cell of its
    // own, but only inside a table.
    if (i > 0 && html.IsOpen(PHTML::InTable))
      html << PHTML::TableCell("NOWRAP ALIGN=CENTER");
    subFields[i]->WriteControl(html);
  }
}

PString PHTTPCompositeField::FillInput(const PString& tag) const
{
  return tag;
}

void PHTTPCompositeField::WriteHeadings(PHTML& html) const
{
  html << PHTML::TableRow();
  for (const auto& field : subFields)
    html << PHTML::TableHeading() << field->GetTitle();
}

PString PHTTPCompositeField::GetValue(bool initial) const
{
  PString value;
  for (const auto& field : subFields)
    value += field->GetValue(initial) + "\n";
  return value;
}

// Values reach a composite through SetFromData and LoadFromConfig, where each sub-field picks out
// its own by name.
void PHTTPCompositeField::SetValue(const PString&)
{
  PAssertAlways(PUnimplementedFunction);
}

void PHTTPCompositeField::LoadFromConfig(PConfig& cfg)
{
  // Append does not rename, so this puts the prefix on sub-fields added since the last SetName. It
  // has to come first, as the sub-fields read their keys by full name.
  SetName(fullName);
  for (auto& field : subFields)
    field->LoadFromConfig(cfg);
}

void PHTTPCompositeField::SaveToConfig(PConfig& cfg) const
{
  for (const auto& field : subFields)
    field->SaveToConfig(cfg);
}

// The composite's own name is not listed, because nothing is stored under it.
void PHTTPCompositeField::CollectNames(PStringList& names) const
{
  for (const auto& field : subFields)
    field->CollectNames(names);
}

void PHTTPCompositeField::SetFromData(const PStringToString& data)
{
  for (auto& field : subFields)
    field->SetFromData(data);
}

bool PHTTPCompositeField::ValidateData(const PStringToString& data, std::ostream& msg) const
{
  for (const auto& field : subFields) {
    // Stops at the first sub-field that fails, so a composite reports one problem at a time.
    if (!field->ValidateData(data, msg))
      return false;
  }
  return true;
}

PINDEX PHTTPCompositeField::GetCount() const
{
  return subFields.size();
}

// Takes ownership of the field. Its name stays unqualified until SetName or LoadFromConfig runs on
// the composite.
void PHTTPCompositeField::Append(PHTTPField* field)
{
  if (PAssertNULL(field) != nullptr)
    subFields.emplace_back(field);
}

// ---------------------------------------------------------------------------
// PHTTPStringField

PHTTPStringField::PHTTPStringField(const char* name, PINDEX sz, const char* initVal, const char* helpText)
  : PHTTPField(name, nullptr, helpText)
  , value(initVal)
  , initialValue(initVal)
  , size(sz)
{
}

PHTTPField* PHTTPStringField::CloneField() const
{
  return CopyBase(new PHTTPStringField(baseName.c_str(), size, initialValue.c_str(), help.c_str()));
}

void PHTTPStringField::WriteControl(PHTML& html) const
{
  const PString id = "ID=\"" + GetControlId() + "\"";
  if (size < 128) {
    html << PHTML::TextInput(fullName, static_cast<int>(size), value, id);
    return;
  }
  // Rows are size / 80 rounded up: 200 gives 279 / 80 = 3 rows of 80 columns.
  html << PHTML::TextArea(fullName, static_cast<int>((size + 79) / 80), 80, 0, id) << PHTML::Escape(value)
       << PHTML::TextArea(fullName);
}

PString PHTTPStringField::GetValue(bool initial) const
{
  return initial ? initialValue : value;
}

void PHTTPStringField::SetValue(const PString& newValue)
{
  value = newValue;
}

// ---------------------------------------------------------------------------
// PHTTPPasswordField

PHTTPPasswordField::PHTTPPasswordField(const char* name, PINDEX sz, const char* initVal, const char* helpText)
  : PHTTPStringField(name, sz, initVal, helpText)
{
}

PHTTPField* PHTTPPasswordField::CloneField() const
{
  return CopyBase(new PHTTPPasswordField(baseName.c_str(), size, initialValue.c_str(), help.c_str()));
}

void PHTTPPasswordField::WriteControl(PHTML& html) const
{
  // Never filled in, not even encoded: what the page holds can leak.
  const PString id = GetControlId();
  // ValidateData and PHTTPForm::GetLoggableData build this same name, so the three have to change
  // together.
  const PString confirmName = fullName + ConfirmSuffix;
  html << PHTML::PasswordInput(fullName, static_cast<int>(size), "",
                               "ID=\"" + id + "\" autocomplete=\"new-password\"")
       << " <SPAN class=\"note\">leave empty to keep the current password</SPAN>"
       << "<LABEL class=\"confirm\" for=\"" << id << "-confirm\">Confirm the new password</LABEL>"
       << PHTML::PasswordInput(confirmName, static_cast<int>(size), "",
                               "ID=\"" + id + "-confirm\" autocomplete=\"new-password\"");
}

PString PHTTPPasswordField::FillInput(const PString& tag) const
{
  // Empties a value attribute that a hand-written page carries, and adds an empty one when there
  // is none.
  return SetTagValue(tag, PString());
}

void PHTTPPasswordField::SetFromData(const PStringToString& data)
{
  const PString* posted = data.GetAt(fullName);
  // The control is always sent out empty, so an empty post means "unchanged"; taking it over would
  // erase the password at each save of the form.
  if (posted != nullptr && !posted->IsEmpty())
    SetValue(*posted);
}

bool PHTTPPasswordField::ValidateData(const PStringToString& data, std::ostream& msg) const
{
  const PString* posted = data.GetAt(fullName);
  const PString* confirm = data.GetAt(fullName + ConfirmSuffix);
  // A post without the confirmation name is accepted, so a page may offer a single password input.
  if (posted == nullptr || posted->IsEmpty() || confirm == nullptr || *confirm == *posted)
    return true;
  msg << "The field \"" << fullName << "\" and its confirmation differ.<BR>";
  return false;
}

// The current value leaves encrypted, while the initial value is given just as the constructor got
// it. SetValue takes either form.
PString PHTTPPasswordField::GetValue(bool initial) const
{
  return initial ? initialValue : Encrypt(value);
}

void PHTTPPasswordField::SetValue(const PString& newValue)
{
  value = Decrypt(newValue);
}

// Decrypt has to use the same key, or it cannot read what this wrote.
PString PHTTPPasswordField::Encrypt(const PString& clear)
{
  PTEACypher cypher(PInstallSettings::GetKey(PInstallSettings::PasswordKey));
  return cypher.Encode(clear);
}

bool PHTTPPasswordField::Decrypt(const PString& encoded, PString& clear)
{
  PTEACypher cypher(PInstallSettings::GetKey(PInstallSettings::PasswordKey));
  if (!cypher.Decode(encoded, clear))
    return false;
  // A typed password can happen to decode; what a browser cannot post
  // (control characters) shows it was not one of ours.
  for (char c : clear.str()) {
    // The cast lets bytes from 0x80 up pass, as in UTF-8 text; as a signed char they would be
    // below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      clear.MakeEmpty();
      return false;
    }
  }
  return true;
}

PString PHTTPPasswordField::Decrypt(const PString& text)
{
  PString clear;
  // Text that does not decode is taken to be the clear password itself, as when it was just typed.
  return Decrypt(text, clear) ? clear : text;
}

// ---------------------------------------------------------------------------
// PHTTPIntegerField

PHTTPIntegerField::PHTTPIntegerField(const char* name, int lo, int hi, int initVal, const char* unitsText,
                                     const char* helpText)
  : PHTTPField(name, nullptr, helpText)
  , low(lo)
  , high(hi)
  , value(initVal)
  , initialValue(initVal)
  , units(unitsText)
{
}

PHTTPField* PHTTPIntegerField::CloneField() const
{
  return CopyBase(new PHTTPIntegerField(baseName.c_str(), low, high, initialValue, units.c_str(), help.c_str()));
}

void PHTTPIntegerField::WriteControl(PHTML& html) const
{
  html << PHTML::NumberInput(fullName, low, high, value, 0, "ID=\"" + GetControlId() + "\"");
  if (!units.IsEmpty())
    html << " <SPAN class=\"unit\">" << PHTML::Escape(units) << "</SPAN>";
  html << " <SPAN class=\"range\">" << low << " to " << high << "</SPAN>";
}

PString PHTTPIntegerField::GetValue(bool initial) const
{
  return PString::Num(initial ? initialValue : value);
}

// No range check here: PostData has every field run IsValid before a post is accepted.
void PHTTPIntegerField::SetValue(const PString& newValue)
{
  value = static_cast<int>(newValue.AsInteger());
}

void PHTTPIntegerField::LoadFromConfig(PConfig& cfg)
{
  PString section, key;
  if (ConfigKey(cfg, fullName, section, key))
    value = static_cast<int>(cfg.GetInteger(section, key, initialValue));
}

void PHTTPIntegerField::SaveToConfig(PConfig& cfg) const
{
  PString section, key;
  if (ConfigKey(cfg, fullName, section, key))
    cfg.SetInteger(section, key, value);
}

bool PHTTPIntegerField::IsValid(const PString& newVal, std::ostream& msg) const
{
  int val = 0;
  // Both limits are included. With 1 to 65535, " 80 " passes while "0" and "80x" do not.
  if (ParseInteger(newVal, val) && val >= low && val <= high)
    return true;
  msg << "The field \"" << fullName << "\" should be between " << low << " and " << high << ".<BR>";
  return false;
}

// ---------------------------------------------------------------------------
// PHTTPBooleanField

PHTTPBooleanField::PHTTPBooleanField(const char* name, bool initVal, const char* helpText)
  : PHTTPField(name, nullptr, helpText)
  , value(initVal)
  , initialValue(initVal)
{
}

PHTTPField* PHTTPBooleanField::CloneField() const
{
  return CopyBase(new PHTTPBooleanField(baseName.c_str(), initialValue, help.c_str()));
}

void PHTTPBooleanField::WriteControl(PHTML& html) const
{
  // An unticked box posts nothing, so the hidden input with the same name supplies FALSE. For a
  // ticked box, SetValue looks for TRUE anywhere in the text.
  html << PHTML::HiddenInput(fullName, "FALSE")
       << PHTML::CheckBoxInput(fullName, value ? 1 : 0, 0, "ID=\"" + GetControlId() + "\"");
}

PString PHTTPBooleanField::FillInput(const PString& tag) const
{
  static const PRegularExpression checkbox("type[ \t\r\n]*=[ \t\r\n]*\"?checkbox\"?", ReFlags);
  static const PRegularExpression radio("type[ \t\r\n]*=[ \t\r\n]*\"?radio\"?", ReFlags);

  if (tag.FindRegEx(checkbox) != P_MAX_INDEX) {
    // The box gets the value TRUE whatever the page gave it, so that SetValue understands it when
    // ticked.
    PString box = MarkTag(SetTagValue(tag, "TRUE"), "checked", value, 6);
    // An unticked box posts nothing; the hidden input still posts the name.
    return "<input type=hidden name=\"" + PHTML::Escape(fullName) + "\">" + box;
  }

  if (tag.FindRegEx(radio) != P_MAX_INDEX) {
    PINDEX valPos, valLen;
    bool quoted;
    // A radio button without a value cannot be matched to either state and is left alone.
    if (!LocateValue(tag, valPos, valLen, quoted))
      return tag;
    PCaselessString buttonValue = tag.Mid(valPos, valLen);
    // Each button of the pair passes through here on its own; the one whose value names the
    // current state is marked and the other unmarked.
    return MarkTag(tag, "checked", value ? buttonValue == "TRUE" : buttonValue == "FALSE", 6);
  }

  return PHTTPField::FillInput(tag);
}

PString PHTTPBooleanField::GetValue(bool initial) const
{
  return (initial ? initialValue : value) ? "True" : "False";
}

void PHTTPBooleanField::SetValue(const PString& newValue)
{
  char first = static_cast<char>(std::toupper(static_cast<unsigned char>(newValue[0])));
  // "True", "yes" and "1" give true, and so does a text such as "FALSE" followed by "TRUE".
  // "FALSE" alone fails all four tests.
  value = first == 'T' || first == 'Y' || newValue.AsInteger() != 0 || newValue.Find("TRUE") != P_MAX_INDEX;
}

void PHTTPBooleanField::LoadFromConfig(PConfig& cfg)
{
  PString section, key;
  if (ConfigKey(cfg, fullName, section, key))
    value = cfg.GetBoolean(section, key, initialValue);
}

void PHTTPBooleanField::SaveToConfig(PConfig& cfg) const
{
  PString section, key;
  if (ConfigKey(cfg, fullName, section, key))
    cfg.SetBoolean(section, key, value);
}

// ---------------------------------------------------------------------------
// PHTTPForm

PHTTPForm::PHTTPForm(const PURL& url)
  : PHTTPString(url)
{
  contentType = "text/html";
}

PHTTPForm::PHTTPForm(const PURL& url, const PHTTPAuthority& auth)
  : PHTTPString(url, auth)
{
  contentType = "text/html";
}

PHTTPForm::PHTTPForm(const PURL& url, const PHTTPAuthority* auth)
  : PHTTPForm(url)
{
  if (auth != nullptr)
    SetAuthority(*auth);
}

// The form takes ownership; the pointer returned is for further use by the caller, not for
// deletion. Full names have to be unique, because pages and posts find fields by them.
PHTTPField* PHTTPForm::AddField(PHTTPField* field)
{
  if (PAssertNULL(field) == nullptr)
    return nullptr;
  PWaitAndSignal lock(mutex);
  PAssert(fields.FindByName(field->GetFullName()) == nullptr, "Field already on form!");
  fieldNames.Include(field->GetFullName());
  fields.Append(field);
  return field;
}

// Writes directives, not values: OnLoadedText fills them in afresh for each request, so the layout
// need not be rebuilt when a value changes.
void PHTTPForm::BuildLayout(PHTML& html, BuildOptions option)
{
  PWaitAndSignal lock(mutex);
  if (!html.IsOpen(PHTML::InForm))
    html << PHTML::Form("POST");

  // Shown only in the answer to a rejected post, above the fields.
  html << "\r\n<!--#form errors-->\r\n<DIV class=\"errors\" role=\"alert\"><P><STRONG>Validation Error in "
          "Request.</STRONG> Nothing was stored; the configuration in force is unchanged.</P>\r\n<!--#form validation--></DIV>\r\n<!--#form end-->";
  for (PINDEX i = 0; i < fields.GetCount(); ++i) {
    PHTTPField& field = fields[i];
    // Fields already laid out are passed over, so this can be called again after more fields were
    // added and writes only those.
    if (!field.IsPendingLayout())
      continue;
    html << "\r\n<DIV class=\"field\"><LABEL for=\"" << field.GetControlId() << "\">"
         << PHTML::Escape(field.GetTitle()) << "</LABEL>\r\n<DIV class=\"control\"><!--#form html "
         << field.GetFullName() << "--></DIV>";
    if (!field.GetHelp().IsEmpty())
      html << "\r\n<P class=\"help\">" << PHTML::Escape(field.GetHelp()) << "</P>";
    html << "<!--#form error " << field.GetFullName() << "--></DIV>";
    field.SetPendingLayout(false);
  }

  // With InsideForm the form is left open and without buttons, so the caller can go on writing
  // into it.
  if (option != InsideForm)
    html << PHTML::Paragraph("class=\"buttons\"") << ' ' << PHTML::SubmitButton("Accept") << ' '
         << PHTML::ResetButton("Reset") << PHTML::Form();

  if (option == CompletePage) {
    html << PHTML::Body();
    string = html;
  }
}

void PHTTPForm::OnLoadedText(PHTTPRequest& request, PString& text)
{
  PWaitAndSignal lock(mutex);
  // The order of the steps matters. Names are qualified before fields are looked up by full name,
  // and lists are expanded before controls and values, so that directives inside the copies are
  // filled by the later steps.
  const FormPatterns& re = Patterns();
  auto remove = [](const Block&, PString& replacement) {
    replacement.MakeEmpty();
    return true;
  };

  // 1. What only a POST reply shows.
  ForEachBlock(text, re.accepted, re.plainEnd, remove);
  // ShowRejected puts the content of these blocks in place before it calls here, so in a rejected
  // post nothing is left to remove.
  ForEachBlock(text, re.errors, re.plainEnd, remove);
  // A field's own message, in the answer to a post that it failed.
  ForEachMatch(text, re.fieldError, [&](PINDEX pos, PINDEX len, PString& replacement) {
    PHTTPField* field = fields.FindByName(NameIn(text, pos, len));
    if (field == nullptr)
      return false;
    // fieldErrors holds entries only while PostData answers a rejected post. At other times the
    // directive just disappears.
    auto error = fieldErrors.find(field->GetFullName());
    replacement = error == fieldErrors.end() ? PString()
                                             : "<P class=\"error\" role=\"alert\">" + error->second + "</P>";
    return true;
  });

  // 2. A sub-form: its prefix in the page and its names qualified.
  PString prefix = request.url.GetQueryVars()("subformprefix");
  if (!prefix.IsEmpty()) {
    // Encoded first for use in a query, then escaped for the HTML around it, so that a link in the
    // page can pass the prefix on.
    PString directive = "subformprefix=" + PHTML::Escape(PURL::TranslateString(prefix, PURL::QueryTranslation));
    ForEachMatch(text, re.subFormPrefix, [&](PINDEX, PINDEX, PString& replacement) {
      replacement = directive;
      return true;
    });
    if (PHTTPField* field = fields.FindByName(prefix)) {
      // QualifyNames takes its end by reference, hence the variable.
      PINDEX unbounded = P_MAX_INDEX;
      field->QualifyNames(text, 0, unbounded);
    }
  }

  // 3. Field lists: the content once per matching field.
  ForEachBlock(text, re.listFields, re.namedEnd, [&](const Block& block, PString& replacement) {
    if (!block.hasEnd || block.contentLen == 0)
      return false;
    PString pattern = NameIn(text, block.pos, block.startLen);
    // A directive whose name is empty selects every field.
    PRegularExpression match(pattern.IsEmpty() ? PString(".*") : pattern, ReFlags);
    if (!match.IsValid()) {
      PTRACE(2, "HTTPForm\tBad field list pattern \"" << pattern << "\": " << match.GetErrorText());
      return false;
    }
    PString content = ContentOf(text, block);
    // When no field matches, the whole block goes.
    replacement.MakeEmpty();
    for (PINDEX i = 0; i < fields.GetCount(); ++i) {
      const PString& name = fields[i].GetFullName();
      if (!match.Execute(name))
        continue;
      PString copy = content;
      ForEachMatch(copy, re.fieldName, [&](PINDEX, PINDEX, PString& r) {
        r = name;
        return true;
      });
      ForEachMatch(copy, re.rowDelete, [&](PINDEX, PINDEX, PString& r) {
        PHTML box(PHTML::InForm);
        box << PHTML::CheckBoxInput("List Row Delete " + name);
        r = box;
        return true;
      });
      replacement += copy;
    }
    return true;
  });

  // 4. Arrays: the names inside qualified by the named field.
  ForEachMatch(text, re.array, [&](PINDEX pos, PINDEX len, PString&) {
    // Returns false in every case because the names are changed directly in the text behind the
    // marker. The search then goes on inside the array, so a nested array is found with its name
    // already qualified.
    PINDEX endPos, endLen;
    if (!text.FindRegEx(re.namedEnd, endPos, endLen, pos + len) || endPos == pos + len)
      return false;
    if (PHTTPField* field = fields.FindByName(NameIn(text, pos, len))) {
      // The end is inclusive, so this is the last character before the end marker. That is why
      // empty content is turned away above.
      PINDEX finish = endPos - 1;
      field->QualifyNames(text, pos + len, finish);
    }
    return false;
  });

  // 5. Controls.
  ForEachMatch(text, re.control, [&](PINDEX pos, PINDEX len, PString& replacement) {
    PHTTPField* field = fields.FindByName(NameIn(text, pos, len));
    if (field == nullptr)
      return false;
    PHTML html(PHTML::InForm);
    field->WriteControl(html);
    replacement = html;
    return true;
  });

  // 6. Values.
  ForEachMatch(text, re.value, [&](PINDEX pos, PINDEX len, PString& replacement) {
    PHTTPField* field = fields.FindByName(NameIn(text, pos, len));
    if (field == nullptr)
      return false;
    replacement = PHTML::Escape(field->GetValue());
    return true;
  });

  // 7. Input tags of a hand-written page (hidden inputs stay as written).
  ForEachMatch(text, re.input, [&](PINDEX pos, PINDEX len, PString& replacement) {
    PString tag = text.Mid(pos, len);
    if (tag.FindRegEx(re.hidden) != P_MAX_INDEX)
      return false;
    PHTTPField* field = fields.FindByName(NameIn(text, pos, len));
    if (field == nullptr)
      return false;
    replacement = field->FillInput(tag);
    return true;
  });

  // 8. Selects and 9. text areas: their content.
  auto fillBlock = [&](const PRegularExpression& startRE, const PRegularExpression& endRE, bool select) {
    ForEachMatch(text, startRE, [&](PINDEX pos, PINDEX len, PString& replacement) {
      PINDEX endPos, endLen;
      if (!text.FindRegEx(endRE, endPos, endLen, pos + len))
        return false;
      PHTTPField* field = fields.FindByName(NameIn(text, pos, len));
      if (field == nullptr)
        return false;
      PString content = text.Mid(pos + len, endPos - pos - len);
      // Put together from the untouched text first; the content and end tag are then deleted, and
      // ForEachMatch replaces the start tag that remains. FillSelect returns markup and must not
      // be escaped, unlike a text area's value.
      replacement = text.Mid(pos, len) +
                    (select ? field->FillSelect(content) : PHTML::Escape(field->GetValue())) +
                    text.Mid(endPos, endLen);
      text.Delete(pos + len, endPos + endLen - pos - len);
      return true;
    });
  };
  fillBlock(re.select, re.selectEnd, true);
  fillBlock(re.textArea, re.textAreaEnd, false);
}

bool PHTTPForm::IsSameOrigin(const PHTTPRequest& request)
{
  PCaselessString host = request.inMIME("Host").Trim();
  if (host.IsEmpty())
    return true;  // not a browser: nothing to check against

  PString source;
  // Origin is preferred, and Referer is used only when there is none. A request with neither is
  // let through.
  if (const PString* origin = request.inMIME.GetAt("Origin"))
    source = origin->Trim();
  else if (const PString* referer = request.inMIME.GetAt(PHTTP::RefererTag))
    source = referer->Trim();
  else
    return true;

  PCaselessString scheme;
  PCaselessString authority = AuthorityOf(source, scheme);
  if (authority.IsEmpty())
    return false;  // "null" or no URL at all
  // Host carries no scheme, so the default port of the source's scheme is dropped from both:
  // "host:443" from an https page equals Host "host", while "host:8080" does not.
  return WithoutDefaultPort(authority, scheme) == WithoutDefaultPort(host, scheme);
}

PStringToString PHTTPForm::GetLoggableData(const PStringToString& data) const
{
  PWaitAndSignal lock(mutex);
  PStringToString loggable;
  // FindByName is not const; the cast only serves the lookup, and no field is changed.
  auto& all = const_cast<PHTTPCompositeField&>(fields);
  auto isPassword = [&](const PString& name) {
    PHTTPField* field = all.FindByName(name);
    return field != nullptr && field->InheritsFrom(PHTTPPasswordField::Class());
  };
  const PString confirm = PHTTPPasswordField::ConfirmSuffix;
  for (const auto& [name, value] : data) {
    // A password's confirmation is as secret as the password.
    bool isConfirmation = name.GetLength() > confirm.GetLength() && name.Right(confirm.GetLength()) == confirm &&
                          isPassword(name.Left(name.GetLength() - confirm.GetLength()));
    if (!isPassword(name) && !isConfirmation)
      loggable.SetAt(name, value);
  }
  return loggable;
}

bool PHTTPForm::Post(PHTTPRequest& request, const PStringToString& data, PHTML& reply)
{
  // The result is dropped because the reply and request.code already tell the outcome.
  PostData(request, data, reply);
  return true;
}

// Returns true only when the fields have taken the data. A reply that is empty on entry gets a
// page made here; one that the caller prepared has its accepted and errors blocks resolved.
bool PHTTPForm::PostData(PHTTPRequest& request, const PStringToString& data, PHTML& reply)
{
  PWaitAndSignal lock(mutex);
  replyFilled = false;

  if (!IsSameOrigin(request)) {
    PTRACE(2, "HTTPForm\tRefused post to " << request.url << " from "
                                             << request.inMIME("Origin", request.inMIME(PHTTP::RefererTag))
                                             << " for host " << request.inMIME("Host"));
    request.code = PHTTP::Forbidden;
    return false;
  }

  const FormPatterns& re = Patterns();
  auto remove = [](const Block&, PString& replacement) {
    replacement.MakeEmpty();
    return true;
  };
  auto links = [&] {
    PString here = request.url.AsString(PURL::FullURL);
    reply << PHTML::Anchor(here) << "Reload page" << PHTML::Anchor() << "&nbsp;&nbsp;&nbsp;&nbsp;"
          << PHTML::Anchor("/") << "Home page" << PHTML::Anchor();
  };

  // Every field is checked, so that each shows its own message.
  PHTML messages(PHTML::InBody);
  std::map<PCaselessString, PString> errors;
  for (PINDEX i = 0; i < fields.GetCount(); ++i) {
    PHTML message(PHTML::InBody);
    if (!fields[i].ValidateData(data, message)) {
      // Flushed so that all output has arrived in the string before it is copied.
      message.flush();
      errors[fields[i].GetFullName()] = message;
      messages << message;
    }
  }
  messages.flush();
  if (errors.empty()) {
    // Reached only when no field objected, so the fields change all together or not at all.
    fields.SetFromData(data);
    if (reply.IsEmpty()) {
      WriteReplyHead(reply, "Accepted New Configuration");
      links();
    }
    else {
      ForEachBlock(reply, re.accepted, re.plainEnd, [&](const Block& block, PString& replacement) {
        replacement = ContentOf(reply, block);
        return true;
      });
      ForEachBlock(reply, re.errors, re.plainEnd, remove);
    }
    return true;
  }

  PTRACE(3, "HTTPForm\tRejected post to " << request.url << ": " << messages);
  // The form page can be shown again only if it has places for the messages, which BuildLayout
  // writes as error directives.
  if (reply.IsEmpty() && string.Find("<!--#form error ") != P_MAX_INDEX) {
    // OnLoadedText reads the messages from this member. It is cleared again under the same lock,
    // so no later page load shows them.
    fieldErrors = std::move(errors);
    ShowRejected(request, data, messages, reply);
    fieldErrors.clear();
    return false;
  }
  if (reply.IsEmpty()) {
    WriteReplyHead(reply, "Validation Error in Request");
    reply << messages << PHTML::Paragraph();
    links();
    return false;
  }

  ForEachBlock(reply, re.accepted, re.plainEnd, remove);
  bool hadErrors = false;
  ForEachBlock(reply, re.errors, re.plainEnd, [&](const Block& block, PString& replacement) {
    hadErrors = true;
    replacement = ContentOf(reply, block);
    bool placed = false;
    ForEachMatch(replacement, re.validation, [&](PINDEX, PINDEX, PString& r) {
      placed = true;
      r = messages;
      return true;
    });
    // A block without a validation directive gets the messages at its end; a reply without any
    // errors block gets them at the very end.
    if (!placed)
      replacement += messages;
    return true;
  });
  if (!hadErrors)
    reply << messages;
  return false;
}

void PHTTPForm::WriteReplyHead(PHTML& reply, const char* title)
{
  reply << PHTML::Title() << title << PHTML::Body() << PHTML::Heading(1) << title << PHTML::Heading(1);
}

void PHTTPForm::ShowRejected(PHTTPRequest& request, const PStringToString& data, const PString& messages,
                             PHTML& reply)
{
  const FormPatterns& re = Patterns();
  // Works on a copy, since the stored page has to keep its directives for the next request.
  PString page = string;
  ForEachBlock(page, re.accepted, re.plainEnd, [](const Block&, PString& replacement) {
    replacement.MakeEmpty();
    return true;
  });
  ForEachBlock(page, re.errors, re.plainEnd, [&](const Block& block, PString& replacement) {
    replacement = ContentOf(page, block);
    ForEachMatch(replacement, re.validation, [&](PINDEX, PINDEX, PString& r) {
      r = messages;
      return true;
    });
    return true;
  });

  // The posted values are shown, not stored: the fields take them while
  // the page is filled in and get their own back after.
  std::vector<PString> saved;
  for (PINDEX i = 0; i < fields.GetCount(); ++i)
    saved.push_back(fields[i].GetValue());
  fields.SetFromData(data);
  // Named with its class on purpose: the override in PHTTPConfig would reload the fields from the
  // store and lose the posted values.
  PHTTPForm::OnLoadedText(request, page);
  for (PINDEX i = 0; i < fields.GetCount(); ++i)
    fields[i].SetValue(saved[i]);

  reply = page;
  // Marks the reply as a page already filled in; PostData clears it at the start of each post.
  replyFilled = true;
}

// ---------------------------------------------------------------------------
// PHTTPConfig

PHTTPConfig::PHTTPConfig(const PURL& url, const PString& sect)
  : PHTTPForm(url)
  , section(sect)
{
}

PHTTPConfig::PHTTPConfig(const PURL& url, const PString& sect, const PHTTPAuthority& auth)
  : PHTTPForm(url, auth)
  , section(sect)
{
}

PHTTPConfig::PHTTPConfig(const PURL& url, const PString& sect, const PHTTPAuthority* auth)
  : PHTTPForm(url, auth)
  , section(sect)
{
}

PString PHTTPConfig::GetConfigSection() const
{
  PWaitAndSignal lock(mutex);
  return section;
}

void PHTTPConfig::SetConfigSection(const PString& sect)
{
  PWaitAndSignal lock(mutex);
  section = sect;
}

void PHTTPConfig::OnLoadedText(PHTTPRequest& request, PString& text)
{
  PWaitAndSignal lock(mutex);
  // A section named in the query is kept as the current one and so also serves later requests that
  // name none.
  PString sect = request.url.GetQueryVars()("section", section);
  if (!sect.IsEmpty()) {
    section = sect;
    PConfig cfg(section);
    // Reloaded at each request, so the page shows what the store holds now.
    fields.LoadFromConfig(cfg);
  }
  PHTTPForm::OnLoadedText(request, text);
}

// Called by Post with the new values pending in the transaction. An override returns false to have
// them rolled back and gives its reasons as plain text, one to a line.
bool PHTTPConfig::CheckPending(const PConfig&, PString&)
{
  return true;
}

// The reply to a post that stored nothing, in place of the confirmation.
void PHTTPConfig::NotStoredReply(PHTML& reply, PHTTPRequest& request, const char* title, const PString& why)
{
  // PostData has already written a confirmation into the reply, so that is thrown away first.
  reply = PHTML();
  WriteReplyHead(reply, title);
  reply << PHTML::Escape(why) << PHTML::Paragraph() << "Nothing was stored; the configuration in force is unchanged."
        << PHTML::Paragraph() << PHTML::Anchor(request.url.AsString(PURL::FullURL)) << "Reload page"
        << PHTML::Anchor() << "&nbsp;&nbsp;&nbsp;&nbsp;" << PHTML::Anchor("/") << "Home page" << PHTML::Anchor();
}

bool PHTTPConfig::Post(PHTTPRequest& request, const PStringToString& data, PHTML& reply)
{
  PWaitAndSignal lock(mutex);

  // The target of this post. The member section follows only after a successful commit.
  PString sect = request.url.GetQueryVars()("section", section);
  if (!sect.IsEmpty()) {
    // A store that could not be read is never overwritten: say so rather
    // than confirm what will not be kept.
    PString loadError = PConfig(sect).GetFileLoadError();
    if (!loadError.IsEmpty()) {
      PTRACE(1, "HTTPForm\tConfiguration not stored: " << loadError);
      NotStoredReply(reply, request, "Configuration Not Stored", "The configuration file cannot be read: " + loadError);
      request.code = PHTTP::InternalServerError;
      return true;
    }
  }

  // Brings the fields in line with the store, so that names not in the post keep their stored
  // values and the list below shows which keys exist.
  if (!section.IsEmpty()) {
    PConfig cfg(section);
    fields.LoadFromConfig(cfg);
  }

  PStringList before;
  for (PINDEX i = 0; i < fields.GetCount(); ++i)
    fields[i].CollectNames(before);

  // A rejected post changes neither the fields nor the store.
  const bool ownReply = reply.IsEmpty();
  // Without a section there is no store, and the fields just keep the new values in memory.
  if (!PostData(request, data, reply) || request.code != PHTTP::RequestOK || sect.IsEmpty())
    return true;

  // Every value goes in one write, after the whole is checked: stored
  // whole or not at all.
  PConfig cfg(sect);
  // From here to Commit or Rollback the changes are only pending.
  cfg.BeginTransaction();
  for (PINDEX i = 0; i < fields.GetCount(); ++i)
    fields[i].SaveToConfig(cfg);

  PStringList after;
  for (PINDEX i = 0; i < fields.GetCount(); ++i)
    fields[i].CollectNames(after);
  // Deletes the keys of names that the post made disappear. If "Net\A" and "Net\B" were there
  // before and only "Net\A" is left, key "B" of section "Net" goes; a section left without keys
  // goes as well.
  for (const PString& name : before) {
    if (after.GetStringsIndex(name) != P_MAX_INDEX)
      continue;
    PString keySection, key;
    switch (PHTTPField::SplitKeyName(name, keySection, key)) {
      case PHTTPField::NoKey:
        break;
      case PHTTPField::KeyOnly:
        cfg.DeleteKey(sect, key);
        break;
      case PHTTPField::SectionAndKey:
        cfg.DeleteKey(keySection, key);
        if (cfg.GetKeys(keySection).IsEmpty())
          cfg.DeleteSection(keySection);
        break;
    }
  }

  PString problems;
  if (!CheckPending(cfg, problems)) {
    cfg.Rollback();
    PTRACE(2, "HTTPForm\tRefused post to " << request.url << ": " << problems);
    if (ownReply && string.Find("<!--#form error ") != P_MAX_INDEX) {
      // The form again, with what was typed, the reasons above the fields.
      PString messages;
      // The problems are plain text, while ShowRejected inserts its messages as markup, hence the
      // escaping line by line.
      for (const PString& line : problems.Lines())
        messages += PHTML::Escape(line) + "<BR>";
      reply = PHTML();
      ShowRejected(request, data, messages, reply);
    } else {
      NotStoredReply(reply, request, "Validation Error in Request", problems);
    }
    // The fields show the configuration in force again.
    PConfig current(sect);
    // PostData had already put the posted values into the fields, and the rollback undoes only the
    // store.
    fields.LoadFromConfig(current);
    return true;
  }

  PString error;
  // A failed write is treated like a refused one, with the fields reloaded, but is also reported
  // as a server error.
  if (!cfg.Commit(error)) {
    PTRACE(1, "HTTPForm\tConfiguration not stored: " << error);
    NotStoredReply(reply, request, "Configuration Not Stored", "The configuration could not be written: " + error);
    PConfig current(sect);
    fields.LoadFromConfig(current);
    request.code = PHTTP::InternalServerError;
    return true;
  }

  section = sect;
  return true;
}
