// The HTML builder: exact bytes of every element, open-element tracking and
// the assertions raised for misuse.
#include "kalclass/html.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One row of the element table: write sends elements to a builder that starts with the given state
// open, and the builder must then hold exactly the expected bytes and have raised exactly the
// given number of assertions. Markup is still written when an assertion is raised, so such rows
// have both.
struct Case {
  const char* name;
  std::function<void(PHTML&)> write;
  PHTML::ElementFlag state;
  const char* expected;
  unsigned assertions;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Case. Without it
// a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
  *os << c.name;
}

// Readable CR LF in failure messages.
std::string Show(const std::string& text)
{
  std::string out;
  // Every arm is a std::string because a plain char and a string literal have no common type.
  for (char c : text)
    out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Many elements toggle: the first Form, TextArea, Heading or Anchor opens and the next one closes,
// so a row that sends one alone expects only the opening tag. Block elements bring their own CR LF
// before and after, which is why two in a row show an empty line between them. The names become
// test names, so they must be unique and hold letters and digits only.
const Case cases[] = {
  { "TitlePageClosed", [](PHTML& h) { h = PHTML("X"); h << PHTML::Body(); }, PHTML::NoElement,
    "\r\n<HTML>\r\n\r\n<HEAD>\r\n<TITLE>X</TITLE>\r\n\r\n</HEAD>\r\n\r\n<BODY>\r\n<H1>X</H1>\r\n"
    "\r\n</BODY>\r\n\r\n</HTML>\r\n", 0 },
  { "BodyFirst", [](PHTML& h) { h << PHTML::Body(); }, PHTML::NoElement, "\r\n<HTML>\r\n\r\n<BODY>\r\n", 0 },
  { "OpenTitleTakesText", [](PHTML& h) { h << PHTML::Title() << "T" << PHTML::Body("bgcolor=white"); },
    PHTML::NoElement, "\r\n<HTML>\r\n\r\n<HEAD>\r\n<TITLE>T</TITLE>\r\n\r\n</HEAD>\r\n\r\n<BODY bgcolor=white>\r\n", 0 },
  { "FormMethodOnly", [](PHTML& h) { h << PHTML::Form("POST"); }, PHTML::InBody, "\r\n<FORM METHOD=POST>\r\n", 0 },
  { "FormClose", [](PHTML& h) { h << PHTML::Form("POST") << PHTML::Form(); }, PHTML::InBody,
    "\r\n<FORM METHOD=POST>\r\n\r\n</FORM>\r\n", 0 },
  { "FormAll", [](PHTML& h) { h << PHTML::Form("GET", "/a", "multipart/form-data", "s.js"); }, PHTML::InBody,
    "\r\n<FORM METHOD=GET ACTION=\"/a\" ENCTYPE=\"multipart/form-data\" SCRIPT=\"s.js\">\r\n", 0 },
  { "TextInput", [](PHTML& h) { h << PHTML::TextInput("n", 20, "v"); }, PHTML::InForm,
    "<INPUT TYPE=text NAME=\"n\" SIZE=20 VALUE=\"v\">", 0 },
  { "TextInputNullValue", [](PHTML& h) { h << PHTML::TextInput("n", 20); }, PHTML::InForm,
    "<INPUT TYPE=text NAME=\"n\" SIZE=20>", 0 },
  { "PasswordInput", [](PHTML& h) { h << PHTML::PasswordInput("p", 25, ""); }, PHTML::InForm,
    "<INPUT TYPE=password NAME=\"p\" SIZE=25 VALUE=\"\">", 0 },
  { "EscapedValue", [](PHTML& h) { h << PHTML::TextInput("n", 5, "a\"b<c>&d"); }, PHTML::InForm,
    "<INPUT TYPE=text NAME=\"n\" SIZE=5 VALUE=\"a&quot;b&lt;c&gt;&amp;d\">", 0 },
  { "HiddenInput", [](PHTML& h) { h << PHTML::HiddenInput("h", "FALSE"); }, PHTML::InForm,
    "<INPUT TYPE=hidden NAME=\"h\" VALUE=\"FALSE\">", 0 },
  { "CheckBoxChecked", [](PHTML& h) { h << PHTML::CheckBoxInput("c", 1); }, PHTML::InForm,
    "<INPUT TYPE=checkbox NAME=\"c\" VALUE=TRUE CHECKED>", 0 },
  { "CheckBoxOnlyOneCounts", [](PHTML& h) { h << PHTML::CheckBoxInput("c", 2, 2) << PHTML::CheckBoxInput("d", 0, 1); },
    PHTML::InForm, "<INPUT TYPE=checkbox NAME=\"c\" VALUE=TRUE><INPUT TYPE=checkbox NAME=\"d\" DISABLED VALUE=TRUE>", 0 },
  { "RangeClamped", [](PHTML& h) { h << PHTML::RangeInput("r", -5, 100, 200); }, PHTML::InForm,
    "<INPUT TYPE=range NAME=\"r\" SIZE=4 MIN=-5 MAX=100 VALUE=100>", 0 },
  { "RangeWidths", [](PHTML& h) {
      // The sizes expected here follow from the larger magnitude of the two limits: start at 3 and
      // add one for each division by 10 while the number is above 10. 10 stays at 3, 11 gives 4,
      // 1099 goes to 109 and 10 and gives 5, and 65535 takes four steps and gives 7. The value -1
      // in "b" lies below the minimum and is raised to 0.
      h << PHTML::RangeInput("a", 0, 10) << PHTML::RangeInput("b", 0, 11, -1) << PHTML::RangeInput("c", -1099, 0)
        << PHTML::RangeInput("d", 1, 65535, 8080);
    }, PHTML::InForm,
    "<INPUT TYPE=range NAME=\"a\" SIZE=3 MIN=0 MAX=10 VALUE=0><INPUT TYPE=range NAME=\"b\" SIZE=4 MIN=0 MAX=11 VALUE=0>"
    "<INPUT TYPE=range NAME=\"c\" SIZE=5 MIN=-1099 MAX=0 VALUE=0><INPUT TYPE=range NAME=\"d\" SIZE=7 MIN=1 MAX=65535 VALUE=8080>", 0 },
  { "NumberInput", [](PHTML& h) { h << PHTML::NumberInput("n", 1, 65535, 70000, 0, "ID=\"n\""); }, PHTML::InForm,
    "<INPUT TYPE=number NAME=\"n\" MIN=1 MAX=65535 STEP=1 VALUE=70000 ID=\"n\">", 0 },
  { "NumberInputInverted", [](PHTML& h) { h << PHTML::NumberInput("n", 5, 1, 3); }, PHTML::InForm,
    "<INPUT TYPE=number NAME=\"n\" MIN=5 MAX=1 STEP=1 VALUE=3>", 1 },
  { "LanguageOnTheOpeningTagOnly", [](PHTML& h) {
      // The language has to be set before the first element, since the HTML tag is written along
      // with it.
      h.SetLanguage("en");
      // The first Body closes the head and opens the body; the second closes the body and the
      // document. The closing tags carry no LANG.
      h << PHTML::Title("T") << PHTML::Body() << PHTML::Body();
    }, PHTML::NoElement,
    "\r\n<HTML LANG=\"en\">\r\n\r\n<HEAD>\r\n<TITLE>T</TITLE>\r\n\r\n</HEAD>\r\n\r\n<BODY>\r\n\r\n</BODY>\r\n"
    "\r\n</HTML>\r\n", 0 },
  { "RangeInverted", [](PHTML& h) { h << PHTML::RangeInput("r", 5, 1, 3); }, PHTML::InForm,
    "<INPUT TYPE=range NAME=\"r\" SIZE=3 MIN=5 MAX=1 VALUE=5>", 1 },
  { "Buttons", [](PHTML& h) { h << PHTML::SubmitButton("Accept") << PHTML::ResetButton("Reset", "r", "i.gif", 1); },
    PHTML::InForm,
    "<INPUT TYPE=submit NAME=\"submit\" VALUE=\"Accept\"><INPUT TYPE=reset NAME=\"r\" DISABLED SRC=\"i.gif\" VALUE=\"Reset\">", 0 },
  { "TextAreas", [](PHTML& h) {
      // The second "t" closes the area that the first one opened, so its missing sizes do not
      // matter. In the last one the 1 is the disabled flag and not a row count, and that area is
      // left open without an assertion.
      h << PHTML::TextArea("t", 2, 80) << "x" << PHTML::TextArea("t") << PHTML::TextArea("u", 1);
    }, PHTML::InForm,
    "\r\n<TEXTAREA ROWS=2 COLS=80 NAME=\"t\">\r\nx\r\n</TEXTAREA NAME=\"t\">\r\n\r\n<TEXTAREA NAME=\"u\" DISABLED>\r\n", 0 },
  { "Table", [](PHTML& h) { h << PHTML::TableStart("cellspacing=8") << PHTML::TableEnd(); }, PHTML::InBody,
    "\r\n<TABLE cellspacing=8>\r\n\r\n</TABLE >\r\n", 0 },
  { "TableRowsAndCells", [](PHTML& h) {
      // Rows and cells are never closed in the markup; the next cell or the end of the table ends
      // them.
      h << PHTML::TableStart() << PHTML::TableRow() << PHTML::TableHeading() << "h" << PHTML::TableCell("align=left")
        << "c" << PHTML::TableEnd();
    }, PHTML::InBody, "\r\n<TABLE>\r\n\r\n<TR><TH>h<TD align=left>c\r\n</TABLE >\r\n", 0 },
  { "NestedTables", [](PHTML& h) {
      // The inner end only takes the nesting from two levels to one, so the row after it is still
      // inside a table and raises no assertion.
      h << PHTML::TableStart() << PHTML::TableStart() << PHTML::TableEnd() << PHTML::TableRow() << PHTML::TableEnd();
    }, PHTML::InBody, "\r\n<TABLE>\r\n\r\n<TABLE>\r\n\r\n</TABLE >\r\n\r\n<TR>\r\n</TABLE >\r\n", 0 },
  { "TableEndWithoutTable", [](PHTML& h) { h << PHTML::TableEnd(); }, PHTML::InBody, "\r\n<TABLE >\r\n", 1 },
  { "Headings", [](PHTML& h) { h << PHTML::Heading(2, 3, 1, "align=center") << "t" << PHTML::Heading(2); },
    PHTML::InBody, "<H2 SEQNUM=3 SKIP=1 align=center>t</H2>\r\n", 0 },
  { "BadHeading", [](PHTML& h) { h << PHTML::Heading(7); }, PHTML::InBody, "<H7>", 1 },
  { "LineBreakAndParagraph", [](PHTML& h) { h << "a" << PHTML::LineBreak() << "b" << PHTML::Paragraph() << "c"; },
    PHTML::InBody, "a<BR>b\r\n<P>c", 0 },
  { "Anchor", [](PHTML& h) { h << PHTML::Anchor("/a?x=1&y=\"2\"") << "t" << PHTML::Anchor(); }, PHTML::InBody,
    "<A HREF=\"/a?x=1&amp;y=&quot;2&quot;\">t</A>", 0 },
  { "AnchorWithoutTarget", [](PHTML& h) { h << PHTML::Anchor(); }, PHTML::InBody, "<A>", 1 },
  { "Image", [](PHTML& h) { h << PHTML::Image("i.gif", "alt", 10, 20, "border=0"); }, PHTML::InBody,
    "<IMG ALT=\"alt\" WIDTH=10 HEIGHT=20 SRC=\"i.gif\" border=0>", 0 },
  { "ImageWithoutSource", [](PHTML& h) { h << PHTML::Image(""); }, PHTML::InBody, "<IMG SRC=\"\">", 1 },
  { "HorizontalRule", [](PHTML& h) { h << PHTML::HorizontalRule() << PHTML::HorizontalRule("r.gif"); },
    PHTML::InBody, "\r\n<HR>\r\n\r\n<HR SRC=\"r.gif\">\r\n", 0 },
  { "InputOutsideForm", [](PHTML& h) { h << PHTML::TextInput("n", 3); }, PHTML::InBody,
    "<INPUT TYPE=text NAME=\"n\" SIZE=3>", 1 },
  { "FieldWithoutName", [](PHTML& h) { h << PHTML::HiddenInput("", "v"); }, PHTML::InForm,
    "<INPUT TYPE=hidden NAME=\"\" VALUE=\"v\">", 1 },
  { "HiddenWithoutValue", [](PHTML& h) { h << PHTML::HiddenInput("h", nullptr); }, PHTML::InForm,
    "<INPUT TYPE=hidden NAME=\"h\" VALUE=\"\">", 1 },
  { "HeadInsideBody", [](PHTML& h) { h << PHTML::Head(); }, PHTML::InBody, "\r\n<HTML>\r\n\r\n<HEAD>\r\n", 1 },
  { "ParagraphBeforeBody", [](PHTML& h) { h << PHTML::Paragraph(); }, PHTML::NoElement, "\r\n<P>", 1 },
};

// Needs no set-up of its own; it only carries the table row to the test.
class Builder : public testing::TestWithParam<Case> {};

TEST_P(Builder, WritesExactBytes)
{
  // The builder is made before the assertions are counted, so only those raised by the row's own
  // elements are compared. Both texts go through Show, which keeps a failure on one readable line.
  const Case& c = GetParam();
  PHTML html(c.state);
  unsigned before = PAssertCount();
  // May replace the builder altogether, as the first row does; the starting state then has no
  // effect.
  c.write(html);
  EXPECT_EQ(Show(html.str()), Show(c.expected));
  EXPECT_EQ(PAssertCount() - before, c.assertions);
}

// Names each test after its row, so that one can be picked by a filter such as
// Elements/Builder.WritesExactBytes/FormClose instead of by its index.
INSTANTIATE_TEST_SUITE_P(Elements, Builder, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A builder may start inside a body or a form, for a fragment of a page, and a form counts as
// being inside a body. Nothing is written for elements that are open from the start.
TEST(HTMLState, InitialStatesAndTracking)
{
  PHTML empty;
  EXPECT_FALSE(empty.IsOpen(PHTML::InBody));
  PHTML body(PHTML::InBody);
  EXPECT_TRUE(body.IsOpen(PHTML::InBody));
  EXPECT_FALSE(body.IsOpen(PHTML::InForm));
  PHTML form(PHTML::InForm);
  EXPECT_TRUE(form.IsOpen(PHTML::InBody));
  EXPECT_TRUE(form.IsOpen(PHTML::InForm));

  unsigned before = PAssertCount();
  // A table is no valid starting state: one assertion is raised and the flag is not set.
  PHTML bad(PHTML::InTable);
  EXPECT_EQ(PAssertCount() - before, 1u);
  EXPECT_FALSE(bad.IsOpen(PHTML::InTable));

  // A title opens the whole page at once: the head is closed again, the body is open, and the
  // heading made from the title is already finished.
  PHTML titled("T");
  EXPECT_TRUE(titled.IsOpen(PHTML::InHTML));
  EXPECT_TRUE(titled.IsOpen(PHTML::InBody));
  EXPECT_FALSE(titled.IsOpen(PHTML::InHead));
  EXPECT_FALSE(titled.IsOpen(PHTML::InHeading));
  // Toggle turns the flag over, so a second call would close the heading again.
  titled.Toggle(PHTML::InHeading);
  EXPECT_TRUE(titled.IsOpen(PHTML::InHeading));
}

// The InTable flag has to agree with the nesting level: it stays set while an outer table is open
// and falls only when the level returns to 0.
TEST(HTMLState, NestedTablesLeaveNoTableOpen)
{
  PHTML html(PHTML::InBody);
  html << PHTML::TableStart() << PHTML::TableStart() << PHTML::TableEnd();
  EXPECT_EQ(html.GetTableNestLevel(), 1);
  EXPECT_TRUE(html.IsOpen(PHTML::InTable));
  html << PHTML::TableEnd();
  EXPECT_EQ(html.GetTableNestLevel(), 0);
  EXPECT_FALSE(html.IsOpen(PHTML::InTable));
  // At level 0 a further end is an error, counted from here so that the four balanced elements
  // above stay out of the sum.
  unsigned before = PAssertCount();
  html << PHTML::TableEnd();
  EXPECT_EQ(PAssertCount() - before, 1u);  // "Table nesting error"
}

TEST(HTMLState, AssigningTextClearsOpenElements)
{
  PHTML html("T");
  html << PHTML::TableStart();
  // The assignment replaces the text as well as the open elements, so nothing of the page written
  // before remains.
  html = "Error";
  EXPECT_FALSE(html.IsOpen(PHTML::InBody));
  EXPECT_FALSE(html.IsOpen(PHTML::InHTML));
  EXPECT_EQ(html.GetTableNestLevel(), 1);  // the table level is left as it was
  // With no element open, Body writes a new HTML tag first. There is no head to close this time,
  // so no HEAD tags appear.
  html << PHTML::Body();
  EXPECT_EQ(Show(html.str()), Show("Error\r\n<HTML>\r\n\r\n<BODY>\r\n"));
}

TEST(HTMLState, TextNumbersAndElementsChain)
{
  PHTML html(PHTML::InBody);
  // The result of each << takes text, numbers and elements alike, so they can be mixed in any
  // order. The space is a char and must come out as a character, not as the number 32.
  html << "n=" << 42 << ' ' << PString("s") << PHTML::LineBreak() << -3;
  EXPECT_EQ(html.str(), "n=42 s<BR>-3");
  // The copy has a text of its own: the paragraph added to it must not show up in the first
  // builder.
  PHTML copy = html;
  copy << PHTML::Paragraph();
  EXPECT_EQ(copy.str(), "n=42 s<BR>-3\r\n<P>");
  EXPECT_EQ(html.str(), "n=42 s<BR>-3");
}

TEST(HTMLState, EscapeKeepsPlainTextAndEscapesMarkup)
{
  EXPECT_EQ(PHTML::Escape("plain text 1.2"), "plain text 1.2");
  // The apostrophe and the slash are left as they are, so an escaped value belongs in double
  // quotes, which is how the elements above write their values.
  EXPECT_EQ(PHTML::Escape("<a href=\"x\">&</a>'"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;'");
}

} // namespace
