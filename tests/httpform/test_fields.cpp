// Form fields: controls, values put into hand-written tags, validation,
// names as configuration keys, loading and storing.
#include "form_fixture.h"

#include <sstream>

namespace {

PString Control(const PHTTPField& field, PHTML::ElementFlag state = PHTML::InForm)
{
  PHTML html(state);
  field.WriteControl(html);
  return html;
}

TEST(IntegerField, ValidatesWholeNumbersInRange)
{
  PHTTPIntegerField port("Port", 1, 65535, 1720);
  struct {
    const char* posted;
    bool valid;
  } cases[] = {
    { "0", false }, { "1", true }, { "65535", true }, { "65536", false }, { " 42 ", true }, { "+7", true },
    { "-1", false }, { "abc", false }, { "", false }, { "12abc", false }, { "3,4", false },
    { "99999999999999999999", false },
  };
  for (const auto& c : cases) {
    std::ostringstream msg;
    EXPECT_EQ(port.IsValid(c.posted, msg), c.valid) << c.posted;
    EXPECT_EQ(msg.str(), c.valid ? "" : "The field \"Port\" should be between 1 and 65535.<BR>") << c.posted;
  }

  // Zero lies in this range, but text is not a number.
  PHTTPIntegerField level("Log Level", 0, 9);
  std::ostringstream msg;
  EXPECT_FALSE(level.IsValid("abc", msg));
  EXPECT_TRUE(level.IsValid("0", msg));

  port.SetValue("junk");
  EXPECT_EQ(port.GetValue(), "0");
  EXPECT_EQ(port.GetValue(true), "1720");
}

TEST(BooleanField, ReadsPostedText)
{
  struct {
    const char* posted;
    bool value;
  } cases[] = {
    { "FALSE,TRUE", true }, { "FALSE", false }, { "", false }, { "0", false }, { "no", false },
    { "yes", true }, { "Y", true }, { "t", true }, { "1", true }, { "FALSE,", false }, { "false,true", false },
  };
  PHTTPBooleanField flag("Allow G.723.1");
  for (const auto& c : cases) {
    flag.SetValue(c.posted);
    EXPECT_EQ(flag.GetBoolValue(), c.value) << c.posted;
    EXPECT_EQ(flag.GetValue(), c.value ? "True" : "False");
  }
}

TEST(Controls, EachKindWritesItsControl)
{
  // Each control carries the id its label names.
  EXPECT_EQ(Control(PHTTPStringField("s", 127, "v")), "<INPUT TYPE=text NAME=\"s\" SIZE=127 VALUE=\"v\" ID=\"field-s\">");
  EXPECT_EQ(Show(Control(PHTTPStringField("s", 128, "a<b"))),
            Show("\r\n<TEXTAREA ROWS=2 COLS=80 NAME=\"s\" ID=\"field-s\">\r\na&lt;b\r\n</TEXTAREA NAME=\"s\">\r\n"));
  // A number that can be read and typed, its unit and range beside it.
  EXPECT_EQ(Control(PHTTPIntegerField("Log Level", 0, 9, 3, "0 = fatal only")),
            "<INPUT TYPE=number NAME=\"Log Level\" MIN=0 MAX=9 STEP=1 VALUE=3 ID=\"field-Log-Level\"> "
            "<SPAN class=\"unit\">0 = fatal only</SPAN> <SPAN class=\"range\">0 to 9</SPAN>");
  EXPECT_EQ(Control(PHTTPBooleanField("b", true)),
            "<INPUT TYPE=hidden NAME=\"b\" VALUE=\"FALSE\"><INPUT TYPE=checkbox NAME=\"b\" VALUE=TRUE CHECKED ID=\"field-b\">");
  EXPECT_EQ(Control(PHTTPBooleanField("b", false)),
            "<INPUT TYPE=hidden NAME=\"b\" VALUE=\"FALSE\"><INPUT TYPE=checkbox NAME=\"b\" VALUE=TRUE ID=\"field-b\">");
  // A password is never shown, not even encoded; a second input confirms a new one.
  EXPECT_EQ(Control(PHTTPPasswordField("Admin Password", 25, "secret")),
            "<INPUT TYPE=password NAME=\"Admin Password\" SIZE=25 VALUE=\"\" ID=\"field-Admin-Password\" "
            "autocomplete=\"new-password\"> <SPAN class=\"note\">leave empty to keep the current password</SPAN>"
            "<LABEL class=\"confirm\" for=\"field-Admin-Password-confirm\">Confirm the new password</LABEL>"
            "<INPUT TYPE=password NAME=\"Admin Password Confirm\" SIZE=25 VALUE=\"\" "
            "ID=\"field-Admin-Password-confirm\" autocomplete=\"new-password\">");

  // A value with markup shows as it is and posts back unchanged.
  EXPECT_EQ(Control(PHTTPStringField("s", 20, "say \"hi\" & <b>")),
            "<INPUT TYPE=text NAME=\"s\" SIZE=20 VALUE=\"say &quot;hi&quot; &amp; &lt;b&gt;\" ID=\"field-s\">");

  PHTTPCompositeField group("g");
  group.Append(new PHTTPStringField("a", 5, "1"));
  group.Append(new PHTTPStringField("b", 5, "2"));
  PHTML table(PHTML::InForm);
  table << PHTML::TableStart();
  group.WriteControl(table);
  EXPECT_EQ(Show(table.str()), Show("\r\n<TABLE>\r\n<INPUT TYPE=text NAME=\"a\" SIZE=5 VALUE=\"1\" ID=\"field-a\">"
                                    "<TD NOWRAP ALIGN=CENTER><INPUT TYPE=text NAME=\"b\" SIZE=5 VALUE=\"2\" ID=\"field-b\">"));
  EXPECT_EQ(group.GetValue(), "1\n2\n");
  PHTML headings(PHTML::InForm);
  headings << PHTML::TableStart();
  group.WriteHeadings(headings);
  EXPECT_EQ(Show(headings.str()), Show("\r\n<TABLE>\r\n\r\n<TR><TH>a<TH>b"));
}

TEST(FillInput, PutsTheValueIntoTheTag)
{
  PHTTPStringField field("a", 10, "new");
  struct {
    const char* value;
    const char* tag;
    const char* expected;
  } cases[] = {
    { "new", "<input type=text name=\"a\" value=\"old\">", "<input type=text name=\"a\" value=\"new\">" },
    { "new", "<input name=\"a\">", "<input value=\"new\" name=\"a\">" },
    { "new", "<input name=\"a\" VALUE = old size=3>", "<input name=\"a\" VALUE = new size=3>" },
    { "new", "<input name=\"a\" value=old>", "<input name=\"a\" value=new>" },
    { "a\"b", "<input name=\"a\" value=\"\">", "<input name=\"a\" value=\"a&quot;b\">" },
    { "two words", "<input name=\"a\" value=old>", "<input name=\"a\" value=\"two words\">" },
    { "", "<input name=\"a\" value=old>", "<input name=\"a\" value=\"\">" },
  };
  for (const auto& c : cases) {
    field.SetValue(c.value);
    EXPECT_EQ(field.FillInput(c.tag), c.expected) << c.tag;
  }
}

TEST(FillInput, BooleanTicksBoxesAndRadios)
{
  PHTTPBooleanField on("f", true);
  PHTTPBooleanField off("f", false);
  EXPECT_EQ(on.FillInput("<input type=checkbox name=\"f\">"),
            "<input type=hidden name=\"f\"><input checked value=\"TRUE\" type=checkbox name=\"f\">");
  EXPECT_EQ(off.FillInput("<input type=\"checkbox\" name=\"f\" value=\"x\" CHECKED>"),
            "<input type=hidden name=\"f\"><input type=\"checkbox\" name=\"f\" value=\"TRUE\">");
  EXPECT_EQ(on.FillInput("<input type=radio name=\"f\" value=\"true\">"),
            "<input checked type=radio name=\"f\" value=\"true\">");
  EXPECT_EQ(on.FillInput("<input type=radio name=\"f\" value=\"FALSE\" checked>"),
            "<input type=radio name=\"f\" value=\"FALSE\">");
  EXPECT_EQ(off.FillInput("<input type=radio name=\"f\" value=FALSE>"), "<input checked type=radio name=\"f\" value=FALSE>");
  EXPECT_EQ(on.FillInput("<input type=radio name=\"f\">"), "<input type=radio name=\"f\">");
  EXPECT_EQ(on.FillInput("<input type=text name=\"f\" value=\"x\">"), "<input type=text name=\"f\" value=\"True\">");
}

TEST(FillSelect, SelectsTheOptionOfTheValue)
{
  PHTTPStringField field("colour", 10);
  struct {
    const char* value;
    const char* options;
    const char* expected;
  } cases[] = {
    { "red", "<option>red<option selected>green", "<option selected>red<option>green" },
    { "green", "<option>red</option>\n<option> green </option>", "<option>red</option>\n<option selected> green </option>" },
    { "g", "<OPTION VALUE=\"r\" SELECTED>Red<OPTION value=g>Green", "<OPTION VALUE=\"r\">Red<OPTION selected value=g>Green" },
    { "a&b", "<option value=\"a&amp;b\">A and B", "<option selected value=\"a&amp;b\">A and B" },
    { "none", "no options here", "no options here" },
    { "last", "<option>first<option>last", "<option>first<option selected>last" },
  };
  for (const auto& c : cases) {
    field.SetValue(c.value);
    EXPECT_EQ(field.FillSelect(c.options), c.expected) << c.options;
  }
}

TEST(FieldNames, SplitIntoSectionAndKey)
{
  struct {
    const char* name;
    PHTTPField::KeyKind kind;
    const char* section;
    const char* key;
  } cases[] = {
    { "Parameters\\Log Level", PHTTPField::SectionAndKey, "Parameters", "Log Level" },
    { "A\\B\\C", PHTTPField::SectionAndKey, "A\\B", "C" },
    { "\\Log", PHTTPField::KeyOnly, "", "\\Log" },
    { "Log\\", PHTTPField::KeyOnly, "", "Log\\" },
    { "Log", PHTTPField::KeyOnly, "", "Log" },
    { "", PHTTPField::NoKey, "", "" },
  };
  for (const auto& c : cases) {
    PString section, key;
    EXPECT_EQ(PHTTPField::SplitKeyName(c.name, section, key), c.kind) << c.name;
    EXPECT_EQ(section, c.section) << c.name;
    EXPECT_EQ(key, c.key) << c.name;
  }
}

TEST(FieldNames, QualifyNamesRewritesDirectivesAndTags)
{
  PHTTPStringField field("a", 10);
  field.SetName("Sub\\a");
  PString text = "<!--#form value a--> <input type=text name=\"a\"> <!--#form html b--> <p name=\"A\">";
  PINDEX finish = P_MAX_INDEX;
  field.QualifyNames(text, 0, finish);
  EXPECT_EQ(text, "<!--#form value Sub\\a--> <input type=text name=\"Sub\\a\"> <!--#form html b--> <p name=\"Sub\\a\">");

  // A bounded stretch: names after its end stay, and the end moves with the text.
  text = "<!--#form value a--> | <!--#form value a-->";
  finish = 20;
  field.QualifyNames(text, 0, finish);
  EXPECT_EQ(text, "<!--#form value Sub\\a--> | <!--#form value a-->");
  EXPECT_EQ(finish, 24u);

  PHTTPCompositeField group("g");
  group.Append(new PHTTPStringField("x", 5));
  group.Append(new PHTTPStringField("y", 5));
  group[1].SetName("g y");
  text = "<input name=\"y\"><input name=\"x\"><!--#form value y -->";
  finish = P_MAX_INDEX;
  group.QualifyNames(text, 0, finish);
  EXPECT_EQ(text, "<input name=\"g y\"><input name=\"x\"><!--#form value g y -->");
}

TEST(FieldNames, CompositeRenamesItsFields)
{
  PHTTPCompositeField group("Old");
  group.Append(new PHTTPStringField("Old\\k", 5));
  group.Append(new PHTTPStringField("m", 5));
  group.SetName("New");
  EXPECT_EQ(group.GetFullName(), "New");
  EXPECT_EQ(group[0].GetFullName(), "New\\k");
  EXPECT_EQ(group[1].GetFullName(), "New m");
  EXPECT_EQ(group.FindByName("new M"), &group[1]);
  EXPECT_EQ(group.FindByName("m"), nullptr);

  PHTTPCompositeField root;  // a form's root: no name, renames nothing
  root.Append(new PHTTPStringField("k", 5));
  root.SetName("X");
  EXPECT_EQ(root.GetFullName(), "");
  EXPECT_EQ(root[0].GetFullName(), "k");

  unsigned before = PAssertCount();
  group.SetValue("x");
  EXPECT_EQ(PAssertCount() - before, 1u);
}

TEST(FieldNames, CloneKeepsKindNamesAndInitialValue)
{
  PHTTPIntegerField field("n", 1, 9, 4, "units", "help");
  field.SetValue("7");
  std::unique_ptr<PHTTPField> clone(field.CloneField());
  ASSERT_TRUE(clone->IsClass(PHTTPIntegerField::Class()));
  EXPECT_EQ(clone->GetBaseName(), "n");
  EXPECT_EQ(clone->GetHelp(), "help");
  EXPECT_EQ(clone->GetValue(), "4");

  PHTTPCompositeField group("g", "Group", "h");
  group.Append(new PHTTPPasswordField("p", 10, "secret"));
  std::unique_ptr<PHTTPField> copy(group.CloneField());
  auto* composite = dynamic_cast<PHTTPCompositeField*>(copy.get());
  ASSERT_NE(composite, nullptr);
  ASSERT_EQ(composite->GetCount(), 1u);
  EXPECT_TRUE((*composite)[0].IsClass(PHTTPPasswordField::Class()));
  EXPECT_EQ((*composite)[0].GetValue(true), "secret");
  EXPECT_EQ(composite->GetTitle(), "Group");
}

using FieldStore = FormTest;

TEST_F(FieldStore, LoadsAndStoresUnderSectionAndKey)
{
  WriteStore("[Parameters]\nLog Level=5\n[Options]\n\\Log=a\nLog\\=b\n");
  PConfig cfg("Options");
  PHTTPIntegerField level("Parameters\\Log Level", 0, 9, 3);
  PHTTPStringField first("\\Log", 10, "x");
  PHTTPStringField second("Log\\", 10, "y");
  PHTTPBooleanField flag("Parameters\\Flag", true);
  PHTTPStringField missing("Missing", 10, "default");
  for (PHTTPField* f : std::initializer_list<PHTTPField*>{ &level, &first, &second, &flag, &missing })
    f->LoadFromConfig(cfg);
  EXPECT_EQ(level.GetValue(), "5");
  EXPECT_EQ(first.GetValue(), "a");
  EXPECT_EQ(second.GetValue(), "b");
  EXPECT_TRUE(flag.GetBoolValue());
  EXPECT_EQ(missing.GetValue(), "default");
  EXPECT_EQ(ReadStore(), "[Parameters]\nLog Level=5\n[Options]\n\\Log=a\nLog\\=b\n");  // loading writes nothing

  level.SetValue("7");
  flag.SetValue("no");
  missing.SetValue("line one\nline two");
  for (PHTTPField* f : std::initializer_list<PHTTPField*>{ &level, &flag, &missing })
    f->SaveToConfig(cfg);
  PConfig check("Options");
  EXPECT_EQ(check.GetInteger("Parameters", "Log Level", 0), 7);
  EXPECT_EQ(check.GetString("Parameters", "Flag", ""), "False");
  EXPECT_EQ(check.GetString("Options", "Missing", ""), "line one\nline two");
  EXPECT_EQ(check.GetSections().size(), 2u);  // the value's line feed made no section or key
}

TEST_F(FieldStore, PasswordsAreStoredAndShownEncoded)
{
  PConfig cfg("Parameters");
  PHTTPPasswordField password("Admin Password", 25, "bluepine");
  password.SetValue("s3cret \"<&>\"");
  password.SaveToConfig(cfg);
  PString stored = cfg.GetString("Admin Password");
  EXPECT_EQ(stored.Find("s3cret"), P_MAX_INDEX);
  EXPECT_EQ(ReadStore().find("s3cret"), std::string::npos);

  PHTTPPasswordField loaded("Admin Password", 25, "bluepine");
  loaded.LoadFromConfig(cfg);
  EXPECT_EQ(PHTTPPasswordField::Decrypt(loaded.GetValue()), "s3cret \"<&>\"");

  // The control carries nothing; posting it back empty keeps the password,
  // and so does posting the encoded text (what a page once showed).
  PString control = Control(loaded);
  EXPECT_EQ(control.Find("s3cret"), P_MAX_INDEX);
  EXPECT_EQ(control.Find(loaded.GetValue()), P_MAX_INDEX);
  loaded.SetFromData(PStringToString{ { "Admin Password", "" }, { "Admin Password Confirm", "" } });
  EXPECT_EQ(PHTTPPasswordField::Decrypt(loaded.GetValue()), "s3cret \"<&>\"");
  PHTTPPasswordField posted("Admin Password", 25);
  posted.SetValue(loaded.GetValue());
  EXPECT_EQ(PHTTPPasswordField::Decrypt(posted.GetValue()), "s3cret \"<&>\"");

  // A new password must match its confirmation when one is posted.
  struct Confirmation {
    PStringToString data;
    bool valid;
  } confirmations[] = {
    { { { "Admin Password", "new one" }, { "Admin Password Confirm", "new one" } }, true },
    { { { "Admin Password", "new one" }, { "Admin Password Confirm", "new 0ne" } }, false },
    { { { "Admin Password", "new one" } }, true },
    { { { "Admin Password", "" }, { "Admin Password Confirm", "stray" } }, true },
  };
  for (const Confirmation& c : confirmations) {
    std::ostringstream msg;
    EXPECT_EQ(posted.ValidateData(c.data, msg), c.valid) << msg.str();
    EXPECT_EQ(msg.str(), c.valid ? "" : "The field \"Admin Password\" and its confirmation differ.<BR>");
  }

  // A newly typed password is taken as it is.
  for (const char* typed : { "bluepine", "a longer typed password", "" }) {
    posted.SetValue(typed);
    EXPECT_EQ(PHTTPPasswordField::Decrypt(posted.GetValue()), typed);
  }
  // A password that is missing from the store is the initial one.
  PHTTPPasswordField fresh("Other Password", 25, "bluepine");
  fresh.LoadFromConfig(cfg);
  EXPECT_EQ(PHTTPPasswordField::Decrypt(fresh.GetValue()), "bluepine");
  EXPECT_EQ(fresh.GetValue(true), "bluepine");
}

} // namespace
