/*
 * Builds HTML text from element objects streamed into a PHTML, which is both the output stream and
 * the string that it fills. The stream operator hands an element to its Output method, which
 * consults the document's set of open elements: a flag not yet set gives an opening tag, a set
 * flag gives a closing tag, and the flag is flipped afterwards. Streaming the same kind of element
 * twice therefore opens and closes it, so order matters. Subclasses add attributes through
 * AddAttributes, and the structural ones first open or close the elements around them. Elements
 * hold pointers to their texts, which must stay valid until the element has been streamed.
 */
#include "kalclass/html.h"

namespace {

const char* const OutOfContext = "HTML element out of context";

// Just the value 1 turns an option on; 2 or -1 counts as off, unlike an ordinary C++ truth test.
bool IsOne(int flag)
{
  return flag == 1;
}

} // namespace

// ---------------------------------------------------------------------------
// PHTML

PHTML::Buffer::int_type PHTML::Buffer::overflow(int_type c)
{
  // An eof argument adds no character, yet the result is still a non-eof value, so the stream does
  // not take the call as a failure.
  if (!traits_type::eq_int_type(c, traits_type::eof()))
    text += traits_type::to_char_type(c);
  return traits_type::not_eof(c);
}

// Appends a whole run at once. Returning n tells the stream that nothing was left unwritten.
std::streamsize PHTML::Buffer::xsputn(const char* s, std::streamsize n)
{
  text.append(s, static_cast<size_t>(n));
  return n;
}

PHTML::PHTML(ElementFlag state)
  : std::ostream(nullptr)
  , buffer(theString)
{
  // The ostream base is constructed before the buffer member exists, so it starts with a null
  // buffer and its bad bit set. Attaching the buffer here also clears that state; without this
  // call every write would fail.
  rdbuf(&buffer);
  SetInitialState(state);
}

// Starts a full page: Title opens HTML and HEAD, Body closes HEAD and opens BODY, and the two
// Headings enclose the title in an H1. BODY and HTML stay open for the caller's content; streaming
// Body() again closes both.
PHTML::PHTML(const char* title)
  : PHTML(NoElement)
{
  if (title == nullptr)
    title = "";
  *this << Title(title) << Body() << Heading(1) << title << Heading(1);
}

PHTML::PHTML(const PString& title)
  : PHTML(title.c_str())
{
}

// Copies the text and the element state, but binds a new buffer to this object's own string.
// Sharing the other's buffer would send later output into the source. Stream formatting and error
// bits are not taken over.
PHTML::PHTML(const PHTML& other)
  : std::ios(nullptr)
  , PString(other)
  , std::ostream(nullptr)
  , buffer(theString)
  , initialState(other.initialState)
  , languageAttr(other.languageAttr)
  , openElements(other.openElements)
  , tableNestLevel(other.tableNestLevel)
{
  rdbuf(&buffer);
}

PHTML::~PHTML() = default;

// Presets the open elements so that a fragment can be built without writing the tags that surround
// it. InForm sets InBody as well, because elements such as LineBreak check for the body while
// input fields check for the form.
void PHTML::SetInitialState(ElementFlag state)
{
  initialState = state;
  openElements.reset();
  switch (state) {
    case NoElement:
      break;
    case InForm:
      openElements.set(InForm);
      openElements.set(InBody);
      break;
    case InBody:
      openElements.set(InBody);
      break;
    default:
      PAssertAlways(PInvalidParameter);
  }
}

// The buffer already refers to this object's string, so only the text and element state need
// copying; the stream's own state is left as it is.
PHTML& PHTML::operator=(const PHTML& other)
{
  if (this != &other) {
    theString = other.theString;
    initialState = other.initialState;
    languageAttr = other.languageAttr;
    openElements = other.openElements;
    tableNestLevel = other.tableNestLevel;
  }
  return *this;
}

// Replaces the text and forgets all open elements. The initialState value is kept but not applied
// again. The clear() call resets the stream's error bits, not the new text.
PHTML& PHTML::operator=(const PString& str)
{
  theString = str.str();
  openElements.reset();
  clear();
  return *this;
}

PHTML& PHTML::operator=(const char* str)
{
  return *this = PString(str);
}

PHTML& PHTML::operator=(const std::string& str)
{
  return *this = PString(str);
}

// A flag at or beyond NumElementFlags never counts as open, and Toggle and Set ignore it. The
// bound also keeps the bitset's test from throwing on such a value.
bool PHTML::IsOpen(ElementFlag flag) const
{
  return flag < NumElementFlags && openElements.test(flag);
}

void PHTML::Toggle(ElementFlag flag)
{
  if (flag < NumElementFlags)
    openElements.flip(flag);
}

void PHTML::Set(ElementFlag flag, bool on)
{
  if (flag < NumElementFlags)
    openElements.set(flag, on);
}

// Makes text fit for content and for double-quoted attribute values; a single quote passes
// unchanged. Text that is already escaped gets escaped a second time, so apply this once, to raw
// text. Input without special characters is returned without building a new string.
PString PHTML::Escape(const PString& text)
{
  const std::string& in = text.str();
  // '#' too: the service macros need no '<', so an escaped
  // "&lt;!--#brackwater ...--&gt;" would still be expanded in a page.
  if (in.find_first_of("&<>\"#") == std::string::npos)
    return text;
  std::string out;
  out.reserve(in.size() + 16);
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '#': out += "&#35;"; break;
      default: out += c;
    }
  }
  return PString(std::move(out));
}

// The literal has to carry the leading space, the attribute name, the equals sign and the opening
// quote; just the closing quote is added here.
void PHTML::WriteQuoted(const char* literal, const char* value)
{
  *this << literal << Escape(value) << '"';
}

// Inserting text or a number returns a plain std::ostream, so the rest of a chain has lost the
// PHTML type. The dynamic_cast recovers it; on any other kind of stream nothing is written and the
// assertion is raised.
std::ostream& operator<<(std::ostream& strm, const PHTML::Element& element)
{
  if (auto* html = dynamic_cast<PHTML*>(&strm))
    element.Output(*html);
  else
    PAssertAlways("HTML element written to a stream that is not a PHTML");
  return strm;
}

// ---------------------------------------------------------------------------
// Element

PHTML::Element::Element(const char* tag, TextArg attr, ElementFlag own, ElementFlag required,
                        NewlinePolicy newlines)
  : tagName(tag)
  , freeAttributes(attr.Get())
  , ownFlag(own)
  , requiredFlag(required)
  , newlinePolicy(newlines)
{
}

void PHTML::Element::Output(PHTML& html) const
{
  if (requiredFlag != NoElement && !html.IsOpen(requiredFlag))
    PAssertAlways(OutOfContext);

  // Read once before any output, so that the slash and both newline decisions agree on whether
  // this is an opening or a closing tag.
  const bool open = html.IsOpen(ownFlag);
  if (newlinePolicy == NewlineAround || (newlinePolicy == NewlineBeforeOpen && !open))
    html << "\r\n";

  html << '<';
  if (open)
    html << '/';
  html << tagName;

  // Runs for closing tags too, directly after the tag name and with no space between. Overrides
  // must write their own leading space, which Heading omits on purpose to complete its name.
  AddAttributes(html);

  if (freeAttributes != nullptr)
    html << ' ' << freeAttributes;

  html << '>';

  if (newlinePolicy == NewlineAround || (newlinePolicy == NewlineAfterClose && open))
    html << "\r\n";

  // Flipped last, so AddAttributes still sees the state from before this tag. Anchor depends on
  // that to recognise its closing tag.
  html.Toggle(ownFlag);
}

void PHTML::Element::AddAttributes(PHTML&) const
{
}

// ---------------------------------------------------------------------------
// Document structure

PHTML::HTML::HTML(TextArg attr)
  : Element("HTML", attr, InHTML, NoElement, NewlineAround)
{
}

// Stores a finished LANG attribute for the HTML tag that Head or Body opens by itself, so it must
// be set before either is streamed. An HTML element streamed directly does not pick it up. An
// empty language removes the attribute.
void PHTML::SetLanguage(const PString& language)
{
  languageAttr = language.IsEmpty() ? PString() : "LANG=\"" + Escape(language) + "\"";
}

PHTML::Head::Head()
  : Element("HEAD", nullptr, InHead, NoElement, NewlineAround)
{
}

// Opens HTML first when needed, so a page may begin with Head. The same call closes an open HEAD.
void PHTML::Head::Output(PHTML& html) const
{
  if (html.IsOpen(InBody))
    PAssertAlways(OutOfContext);
  if (!html.IsOpen(InHTML))
    html << HTML(html.languageAttr.IsEmpty() ? TextArg() : TextArg(html.languageAttr));
  Element::Output(html);
}

PHTML::Body::Body(TextArg attr)
  : Element("BODY", attr, InBody, NoElement, NewlineAround)
{
}

// Completes whatever precedes the body: HTML is opened if missing, then an open TITLE is closed
// before HEAD, since Title requires HEAD to be still open.
void PHTML::Body::Output(PHTML& html) const
{
  if (!html.IsOpen(InHTML))
    html << HTML(html.languageAttr.IsEmpty() ? TextArg() : TextArg(html.languageAttr));
  if (html.IsOpen(InTitle))
    html << Title();
  if (html.IsOpen(InHead))
    html << Head();
  Element::Output(html);
  // The flag is now clear only if the tag just written closed the body, and then HTML is closed as
  // well. After an opening tag the flag is set and HTML stays open.
  if (!html.IsOpen(InBody))
    html << HTML();
}

PHTML::Title::Title()
  : Element("TITLE", nullptr, InTitle, InHead, NewlineAfterClose)
  , titleString(nullptr)
{
}

PHTML::Title::Title(TextArg titleText)
  : Element("TITLE", nullptr, InTitle, InHead, NewlineAfterClose)
  , titleString(titleText.Get())
{
}

// With text and no open title, writes the complete element. Without text it just opens the title,
// leaving it for streamed content, and a later Title closes it. If a title is already open, any
// text given is added before the closing tag.
void PHTML::Title::Output(PHTML& html) const
{
  if (html.IsOpen(InBody))
    PAssertAlways(OutOfContext);
  if (!html.IsOpen(InHead))
    html << Head();

  if (html.IsOpen(InTitle)) {
    if (titleString != nullptr)
      html << titleString;
    Element::Output(html);
    return;
  }

  Element::Output(html);
  if (titleString != nullptr) {
    html << titleString;
    // The first Output set InTitle, so this second one writes the closing tag.
    Element::Output(html);
  }
}

PHTML::Heading::Heading(int lvl, int seq, int skip, TextArg attr)
  : Element("H", attr, InHeading, InBody, NewlineAfterClose)
  , level(lvl)
  , seqNum(seq)
  , skipSeq(skip)
{
  PAssert(level >= 1 && level <= 6, "Bad heading number");
}

// The level comes first because it finishes the tag name: "H" and 2 give H2. This also happens
// when closing, so the closing Heading needs the same level as the opening one. Sequence and skip
// values of zero or less are left out.
void PHTML::Heading::AddAttributes(PHTML& html) const
{
  html << level;
  if (srcString != nullptr)
    html.WriteQuoted(" SRC=\"", srcString);
  if (seqNum > 0)
    html << " SEQNUM=" << seqNum;
  if (skipSeq > 0)
    html << " SKIP=" << skipSeq;
}

PHTML::LineBreak::LineBreak(TextArg attr)
  : Element("BR", attr, NoElement, InBody, NewlineAfterClose)
{
}

PHTML::Paragraph::Paragraph(TextArg attr)
  : Element("P", attr, NoElement, InBody, NewlineBeforeOpen)
{
}

PHTML::Anchor::Anchor(TextArg href, TextArg attr)
  : Element("A", attr, InAnchor, InBody, NoNewline)
  , hrefString(href.Get())
{
}

// An anchor without a target, null or empty, is accepted only as the closing tag, while InAnchor
// is still set.
void PHTML::Anchor::AddAttributes(PHTML& html) const
{
  if (hrefString != nullptr && *hrefString != '\0')
    html.WriteQuoted(" HREF=\"", hrefString);
  else
    PAssert(html.IsOpen(InAnchor), PInvalidParameter);
}

PHTML::Image::Image(TextArg src, TextArg alt, int w, int h, TextArg attr)
  : Element("IMG", attr, NoElement, InBody, NoNewline)
  , srcString(src.Get())
  , altString(alt.Get())
  , width(w)
  , height(h)
{
  PAssert(!src.IsEmpty(), PInvalidParameter);
}

// A null alternative text omits ALT, while an empty one still writes it with an empty value. A
// width or height of 0 means unspecified.
void PHTML::Image::AddAttributes(PHTML& html) const
{
  if (altString != nullptr)
    html.WriteQuoted(" ALT=\"", altString);
  if (width != 0)
    html << " WIDTH=" << width;
  if (height != 0)
    html << " HEIGHT=" << height;
  html.WriteQuoted(" SRC=\"", srcString);
}

PHTML::HorizontalRule::HorizontalRule(TextArg image, TextArg attr)
  : Element("HR", attr, NoElement, InBody, NewlineAround)
  , srcString(image.Get())
{
}

void PHTML::HorizontalRule::AddAttributes(PHTML& html) const
{
  if (srcString != nullptr)
    html.WriteQuoted(" SRC=\"", srcString);
}

// ---------------------------------------------------------------------------
// Tables

PHTML::TableStart::TableStart(TextArg attr)
  : Element("TABLE", attr, InTable, InBody, NewlineAround)
{
}

// InTable is a single flag, so tableNestLevel tracks the depth. For two nested tables the level
// goes 1, 2, 1, 0; the flag is cleared before the inner opening tag and set again after the inner
// closing tag.
void PHTML::TableStart::Output(PHTML& html) const
{
  // A nested table is an opening tag too.
  if (html.tableNestLevel > 0)
    html.Set(InTable, false);
  Element::Output(html);
}

void PHTML::TableStart::AddAttributes(PHTML& html) const
{
  if (borderFlag)
    html << " BORDER";
  // Counted here, after Output has tested the level, so the outermost table still sees 0.
  html.tableNestLevel++;
}

PHTML::TableEnd::TableEnd()
  : Element("TABLE", "", InTable, InBody, NewlineAround)
{
}

// Needs an open table: InTable must be set for Element::Output to produce a closing tag, and that
// call then clears it.
void PHTML::TableEnd::Output(PHTML& html) const
{
  PAssert(html.tableNestLevel > 0, "Table nesting error");
  Element::Output(html);
  html.tableNestLevel--;
  // The enclosing table's rows and cells stay allowed.
  if (html.tableNestLevel > 0)
    html.Set(InTable, true);
}

PHTML::TableRow::TableRow(TextArg attr)
  : Element("TR", attr, NoElement, InTable, NewlineBeforeOpen)
{
}

PHTML::TableHeading::TableHeading(TextArg attr)
  : Element("TH", attr, NoElement, InTable, NewlineAfterClose)
{
}

PHTML::TableCell::TableCell(TextArg attr)
  : Element("TD", attr, NoElement, InTable, NoNewline)
{
}

// ---------------------------------------------------------------------------
// Forms and their controls

PHTML::Form::Form(TextArg method, TextArg action, TextArg encoding, TextArg script)
  : Element("FORM", nullptr, InForm, InBody, NewlineAround)
  , methodString(method.Get())
  , actionString(action.Get())
  , mimeTypeString(encoding.Get())
  , scriptString(script.Get())
{
}

// Null texts leave their attribute out. METHOD is written without quotes or escaping, so it has to
// be a single plain word.
void PHTML::Form::AddAttributes(PHTML& html) const
{
  if (methodString != nullptr)
    html << " METHOD=" << methodString;
  if (actionString != nullptr)
    html.WriteQuoted(" ACTION=\"", actionString);
  if (mimeTypeString != nullptr)
    html.WriteQuoted(" ENCTYPE=\"", mimeTypeString);
  if (scriptString != nullptr)
    html.WriteQuoted(" SCRIPT=\"", scriptString);
}

// Requires an open form and a non-empty name. This holds for a closing TEXTAREA as well, since it
// is built through the same constructor.
PHTML::FieldElement::FieldElement(const char* tag, TextArg name, TextArg attr, ElementFlag own,
                                  NewlinePolicy newlines, int disabled)
  : Element(tag, attr, own, InForm, newlines)
  , disabledFlag(IsOne(disabled))
  , fieldName(name.Get())
{
  PAssert(!name.IsEmpty(), PInvalidParameter);
}

void PHTML::FieldElement::AddAttributes(PHTML& html) const
{
  if (fieldName != nullptr)
    html.WriteQuoted(" NAME=\"", fieldName);
  if (disabledFlag)
    html << " DISABLED";
}

PHTML::TextArea::TextArea(TextArg name, int disabled, TextArg attr)
  : FieldElement("TEXTAREA", name, attr, InTextArea, NewlineAround, disabled)
  , numRows(0)
  , numCols(0)
{
}

PHTML::TextArea::TextArea(TextArg name, int rows, int cols, int disabled, TextArg attr)
  : FieldElement("TEXTAREA", name, attr, InTextArea, NewlineAround, disabled)
  , numRows(rows)
  , numCols(cols)
{
}

// Row and column counts of zero or less are omitted; the base class then adds NAME and DISABLED.
void PHTML::TextArea::AddAttributes(PHTML& html) const
{
  if (numRows > 0)
    html << " ROWS=" << numRows;
  if (numCols > 0)
    html << " COLS=" << numCols;
  FieldElement::AddAttributes(html);
}

PHTML::InputElement::InputElement(const char* type, TextArg name, int disabled, TextArg attr)
  : FieldElement("INPUT", name, attr, NoElement, NoNewline, disabled)
  , inputType(type)
{
  PAssert(type != nullptr && *type != '\0', PInvalidParameter);
}

void PHTML::InputElement::AddAttributes(PHTML& html) const
{
  html << " TYPE=" << (inputType != nullptr ? inputType : "");
  FieldElement::AddAttributes(html);
}

// The value may be empty but not null, because VALUE is written unconditionally.
PHTML::HiddenInput::HiddenInput(TextArg name, TextArg value, TextArg attr)
  : InputElement("hidden", name, 0, attr)
  , valueString(value.Get())
{
  PAssert(!value.IsNull(), PInvalidParameter);
}

void PHTML::HiddenInput::AddAttributes(PHTML& html) const
{
  InputElement::AddAttributes(html);
  html.WriteQuoted(" VALUE=\"", valueString);
}

PHTML::SizedInput::SizedInput(const char* type, TextArg name, int sz, TextArg value, TextArg attr)
  : InputElement(type, name, 0, attr)
  , valueString(value.Get())
  , size(sz)
{
}

// SIZE is written even when it is 0, whereas MAXLENGTH appears only for a positive limit and VALUE
// only for a non-null text.
void PHTML::SizedInput::AddAttributes(PHTML& html) const
{
  InputElement::AddAttributes(html);
  html << " SIZE=" << size;
  if (maxLength > 0)
    html << " MAXLENGTH=" << maxLength;
  if (valueString != nullptr)
    html.WriteQuoted(" VALUE=\"", valueString);
}

PHTML::TextInput::TextInput(TextArg name, int sz, TextArg value, TextArg attr)
  : SizedInput("text", name, sz, value, attr)
{
}

PHTML::PasswordInput::PasswordInput(TextArg name, int sz, TextArg value, TextArg attr)
  : SizedInput("password", name, sz, value, attr)
{
}

PHTML::CheckBoxInput::CheckBoxInput(TextArg name, TextArg attr)
  : InputElement("checkbox", name, 0, attr)
  , checkedFlag(false)
{
}

PHTML::CheckBoxInput::CheckBoxInput(TextArg name, int checked, int disabled, TextArg attr)
  : InputElement("checkbox", name, disabled, attr)
  , checkedFlag(IsOne(checked))
{
}

void PHTML::CheckBoxInput::AddAttributes(PHTML& html) const
{
  InputElement::AddAttributes(html);
  html << " VALUE=" << valueString;
  if (checkedFlag)
    html << " CHECKED";
}

// Pulls the starting value into the range: with 0 to 10, a value of 15 becomes 10 and -3 becomes
// 0.
PHTML::RangeInput::RangeInput(TextArg name, int minimum, int maximum, int value, int disabled, TextArg attr)
  : InputElement("range", name, disabled, attr)
  , minValue(minimum)
  , maxValue(maximum)
  , initValue(value)
{
  PAssert(minimum <= maximum, PInvalidParameter);
  if (initValue < minValue)
    initValue = minValue;
  else if (initValue > maxValue)
    initValue = maxValue;
}

// The larger magnitude is worked out in long long, because negating the smallest int would
// overflow an int.
void PHTML::RangeInput::AddAttributes(PHTML& html) const
{
  // Width enough for the widest number of the range.
  long long m = std::max<long long>(maxValue, -static_cast<long long>(minValue));
  int width = 3;
  // Starts at 3 and adds one for each division: 255 goes to 25 and then 2, giving 5, while 100
  // stops at 10, giving 4. Either leaves room for a minus sign.
  while (m > 10) {
    m /= 10;
    ++width;
  }
  InputElement::AddAttributes(html);
  html << " SIZE=" << width << " MIN=" << minValue << " MAX=" << maxValue << " VALUE=" << initValue;
}

PHTML::NumberInput::NumberInput(TextArg name, int minimum, int maximum, int value, int disabled, TextArg attr)
  : InputElement("number", name, disabled, attr)
  , minValue(minimum)
  , maxValue(maximum)
  , initValue(value)
{
  PAssert(minimum <= maximum, PInvalidParameter);
}

// The initial value is written as given; unlike RangeInput, the constructor does not clamp it.
void PHTML::NumberInput::AddAttributes(PHTML& html) const
{
  InputElement::AddAttributes(html);
  html << " MIN=" << minValue << " MAX=" << maxValue << " STEP=1 VALUE=" << initValue;
}

PHTML::ResetButton::ResetButton(TextArg title, TextArg name, TextArg src, int disabled, TextArg attr)
  : ResetButton("reset", title, name, src, disabled, attr)
{
}

// Shared by reset and submit buttons. A null name is replaced by the type, such as "reset", to
// satisfy the non-empty name check in FieldElement; an empty name is not replaced.
PHTML::ResetButton::ResetButton(const char* type, TextArg title, TextArg name, TextArg src, int disabled,
                                TextArg attr)
  : InputElement(type, name.IsNull() ? TextArg(type) : name, disabled, attr)
  , titleString(title.Get())
  , srcString(src.Get())
{
}

// The title becomes VALUE, the button's caption; when it is null the browser chooses its default
// label.
void PHTML::ResetButton::AddAttributes(PHTML& html) const
{
  InputElement::AddAttributes(html);
  if (srcString != nullptr)
    html.WriteQuoted(" SRC=\"", srcString);
  if (titleString != nullptr)
    html.WriteQuoted(" VALUE=\"", titleString);
}

// Differs from a reset button only in the type passed on, which is also the fallback name; the
// attributes are written by ResetButton.
PHTML::SubmitButton::SubmitButton(TextArg title, TextArg name, TextArg src, int disabled, TextArg attr)
  : ResetButton("submit", title, name, src, disabled, attr)
{
}
