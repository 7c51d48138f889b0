// XML document model: loading, the tree, printing, errors, hostile input.
#include "kalclass/pxml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compact form of a subtree: elements as name[children], data quoted.
std::string Dump(const PXMLObject* node)
{
  // A missing root compares as the text "null", so a check on an empty document fails with a
  // readable difference instead of crashing the run.
  if (node == nullptr)
    return "null";
  // The casts rest on IsElement() alone: a node that is not an element is taken to be PXMLData.
  if (!node->IsElement())
    return '"' + static_cast<const PXMLData*>(node)->GetString().str() + '"';
  const auto* element = static_cast<const PXMLElement*>(node);
  std::string text = element->GetName().str() + "[";
  for (PINDEX i = 0; i < element->GetSize(); ++i) {
    if (i > 0)
      text += ',';
    // One stack frame per level, so a very deep tree must not be passed in whole; the deep-tree
    // test dumps just its innermost element.
    text += Dump(element->GetElement(i));
  }
  return text + "]";
}

std::string Print(const PXML& xml)
{
  std::ostringstream strm;
  strm << xml;
  return strm.str();
}

// Returns a name without creating anything, which lets LoadFile use one as a path that does not
// exist. The process id keeps parallel runs apart, the counter keeps calls within one run apart.
std::string TempPath(const std::string& tag)
{
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("pxml_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
      .string();
}

struct TempFile {
  explicit TempFile(const std::string& contents, const std::string& tag = "doc") : path(TempPath(tag))
  {
    // The unnamed stream is destroyed at the end of this statement, so the contents are flushed
    // and the file closed before a test opens it. Binary mode writes the bytes as given.
    std::ofstream(path, std::ios::binary) << contents;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
};

}  // namespace

// One document and the Dump() form expected of it. The name becomes the suffix of the test's name,
// so it must be unique in the table and made of letters and digits.
struct TreeCase {
  const char* name;
  const char* text;
  int options;
  const char* tree;
};

class PXMLTree : public testing::TestWithParam<TreeCase> {};

TEST_P(PXMLTree, BuildsTree)
{
  const TreeCase& c = GetParam();
  PXML xml;
  // ASSERT ends the case here when the load fails, so the tree comparison below does not add a
  // second, misleading failure.
  ASSERT_TRUE(xml.Load(c.text, c.options)) << xml.GetErrorString();
  EXPECT_EQ(Dump(xml.GetRootElement()), c.tree);
}

// Without OptKeepWhiteSpace each line of text is trimmed, blank pieces are dropped and the rest
// join with one space, so "\n    Hello\n    world\n  " becomes "Hello world". With the option, the
// white space between tags becomes data nodes of its own. EntityInText gives "a & b" whether or
// not pieces are trimmed; ReferenceSplitsRun and ReferenceKeptExactly are the pair that tells the
// two modes apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXMLTree,
    testing::Values(
        TreeCase{"TrimmedLinesJoin", "<vxml>\n  <prompt>\n    Hello\n    world\n  </prompt>\n</vxml>", 0,
                 "vxml[prompt[\"Hello world\"]]"},
        TreeCase{"KeepWhiteSpace", "<a>\n <b> x </b>\n</a>", PXML::OptKeepWhiteSpace,
                 "a[\"\n \",b[\" x \"],\"\n\"]"},
        TreeCase{"MixedContent", "<a>x<b/>y</a>", 0, "a[\"x\",b[],\"y\"]"},
        TreeCase{"EntityInText", "<a>a &amp; b</a>", 0, "a[\"a & b\"]"},
        // Trimmed pieces around a reference join with a space.
        TreeCase{"ReferenceSplitsRun", "<a>AT&amp;T</a>", 0, "a[\"AT & T\"]"},
        TreeCase{"ReferenceKeptExactly", "<a>AT&amp;T</a>", PXML::OptKeepWhiteSpace, "a[\"AT&T\"]"},
        TreeCase{"CharacterReferences", "<a>&#65;&#x42;</a>", PXML::OptKeepWhiteSpace, "a[\"AB\"]"},
        TreeCase{"CData", "<a><![CDATA[<not> & tags]]></a>", 0, "a[\"<not> & tags\"]"},
        TreeCase{"WhiteSpaceOnlyDropped", "<a>   <b/>  \n  </a>", 0, "a[b[]]"},
        TreeCase{"Utf8Text", "<a>gr\xc3\xbc\xc3\x9f</a>", 0, "a[\"gr\xc3\xbc\xc3\x9f\"]"},
        TreeCase{"Latin1Declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xfc</a>", 0,
                 "a[\"\xc3\xbc\"]"},
        TreeCase{"CommentsAndPIsIgnored", "<a><!-- c --><?pi x?>t</a>", 0, "a[\"t\"]"}),
    [](const testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

TEST(PXML, ElementAccessIgnoresCase)
{
  PXML xml;
  // The form gets four children: the text at 0, Field at 1, block at 2 and FIELD at 3. The lookups
  // below depend on these positions.
  ASSERT_TRUE(xml.Load("<vxml><form id=\"main\">text<Field name=\"a\"/><block/><FIELD name=\"b\"/>"
                       "</form></vxml>"));
  PXMLElement* root = xml.GetRootElement();
  ASSERT_NE(root, nullptr);
  PXMLElement* form = root->GetElement("FORM");
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->GetAttribute("ID"), "main");
  EXPECT_TRUE(form->HasAttribute("Id"));
  EXPECT_EQ(form->GetAttribute("missing"), "");
  EXPECT_FALSE(form->HasAttribute("missing"));

  // Setting replaces the value under the key as first written; long values
  // and new keys keep their order.
  form->SetAttribute("Id", "other");
  form->SetAttribute("action", std::string(300, 'v'));
  EXPECT_EQ(form->GetAttribute("id"), "other");
  EXPECT_EQ(form->GetAttribute("ACTION").GetLength(), 300u);
  // The map sorts by key without regard to case, so "action" comes first although it was added
  // last. The other key is still "id", though its value was set through "Id".
  const PCaselessStringToString all = form->GetAttributes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin()->first.str(), "action");
  EXPECT_EQ(std::next(all.begin())->first.str(), "id");

  // With a name, the index counts just the children that match it: Field "a" is 0 and FIELD "b" is
  // 1, so 2 finds nothing.
  PXMLElement* second = form->GetElement("field", 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetAttribute("name"), "b");
  EXPECT_EQ(form->GetElement("field", 2), nullptr);
  // Without a name, the index counts all children, data included, so the last valid one is 3.
  EXPECT_EQ(form->GetElement(4), nullptr);
  EXPECT_EQ(form->GetSize(), 4u);

  // Siblings in order, data included; parents point up.
  std::string siblings;
  // The cast picks the overload that takes a position; a bare 0 would also convert to a null
  // pointer and so could mean a name.
  for (PXMLObject* node = form->GetElement(PINDEX(0)); node != nullptr; node = node->GetNextObject()) {
    siblings += node->IsElement() ? static_cast<PXMLElement*>(node)->GetName().str() : "#";
    EXPECT_EQ(node->GetParent(), form);
  }
  EXPECT_EQ(siblings, "#FieldblockFIELD");
  EXPECT_EQ(root->GetParent(), nullptr);
  EXPECT_EQ(root->GetNextObject(), nullptr);

  // A node that is no longer among its parent's children has no next one.
  PXMLData loose(form, "x");
  EXPECT_EQ(loose.GetNextObject(), nullptr);
}

TEST(PXML, LoadedTreeTakesChangesAndNewNodes)
{
  // Loaded nodes share the document's memory: changed text, nodes added
  // among them and copies of them must each live and go with the tree.
  PXML xml;
  ASSERT_TRUE(xml.Load("<a><b k=\"v\">one\n  two</b><c/>end</a>"));
  PXMLElement* root = xml.GetRootElement();
  PXMLElement* b = root->GetElement("b");
  ASSERT_NE(b, nullptr);
  // The two lines of text are one data node, joined with a single space.
  EXPECT_EQ(static_cast<PXMLData*>(b->GetElement(PINDEX(0)))->GetString(), "one two");
  b->SetName("B2");
  b->SetAttribute("k", std::string(100, 'w'));
  static_cast<PXMLData*>(b->GetElement(PINDEX(0)))->SetString("changed");
  PXMLElement* c = root->GetElement("c");
  for (int i = 0; i < 10; ++i)
    c->AddSubObject(new PXMLElement(c, "n"));
  c->GetElement("n", 3)->AddSubObject(new PXMLData(nullptr, "deep"));
  // Clone(root) only sets the parent of the copy; AddSubObject is what puts it among the children,
  // and from then on the tree owns it.
  root->AddSubObject(b->Clone(root));
  // The temporary unique_ptr lives until the end of the full expression, so Dump reads the clone
  // before it is deleted.
  EXPECT_EQ(Dump(root), Dump(std::unique_ptr<PXMLObject>(root->Clone(nullptr)).get()));
  // The renamed b, c, the text "end" and the clone of b, which is therefore at position 3 below.
  EXPECT_EQ(root->GetSize(), 4u);
  EXPECT_EQ(c->GetSize(), 10u);
  EXPECT_EQ(c->GetElement("n", 3)->GetParent(), c);
  EXPECT_EQ(static_cast<PXMLElement*>(root->GetElement(3))->GetAttribute("k").GetLength(), 100u);

  // A failed load keeps the changed tree whole; a good one replaces it.
  EXPECT_FALSE(xml.Load("<a><b></a>"));
  // Comparing pointers shows that the very same nodes are still in place, not an equal tree built
  // again. After the next successful load root, b and c point to freed nodes and must not be used.
  EXPECT_EQ(xml.GetRootElement(), root);
  EXPECT_EQ(root->GetElement("b2")->GetAttribute("k"), std::string(100, 'w'));
  ASSERT_TRUE(xml.Load("<x y=\"z\">t</x>"));
  EXPECT_EQ(xml.GetRootElement()->GetAttribute("y"), "z");
  // Same shape as the document before but another value, so an attribute left over from the
  // replaced tree would show.
  ASSERT_TRUE(xml.Load("<x y=\"q\">t</x>"));
  EXPECT_EQ(xml.GetRootElement()->GetAttribute("y"), "q");
  xml.RemoveAll();
  EXPECT_EQ(xml.GetRootElement(), nullptr);
}

TEST(PXML, CloneIsDeepAndReparented)
{
  PXML xml;
  ASSERT_TRUE(xml.Load("<a k=\"v\"><b>t<c x=\"1\"/></b>u</a>"));
  // The caller owns a clone made with a null parent, hence the unique_ptr.
  std::unique_ptr<PXMLObject> copy(xml.GetRootElement()->Clone(nullptr));
  auto* root = static_cast<PXMLElement*>(copy.get());
  EXPECT_EQ(Dump(root), Dump(xml.GetRootElement()));
  EXPECT_EQ(root->GetAttribute("k"), "v");
  EXPECT_EQ(root->GetParent(), nullptr);
  PXMLElement* b = root->GetElement("b");
  ASSERT_NE(b, nullptr);
  // Parent and sibling links must lead to nodes inside the copy. A link still pointing into the
  // source tree would dangle after RemoveAll() below.
  EXPECT_EQ(b->GetParent(), root);
  EXPECT_EQ(b->GetElement("c")->GetParent(), b);
  EXPECT_EQ(b->GetElement(PINDEX(0))->GetNextObject(), b->GetElement("c"));
  xml.RemoveAll();  // the copy does not share nodes
  EXPECT_EQ(b->GetElement("c")->GetAttribute("x"), "1");
}

// One document and its exact printed form. noIndent is a space-separated list of element names, or
// null for none.
struct PrintCase {
  const char* name;
  const char* text;
  int options;
  const char* noIndent;
  const char* printed;
};

class PXMLPrint : public testing::TestWithParam<PrintCase> {};

TEST_P(PXMLPrint, PrintsExactly)
{
  const PrintCase& c = GetParam();
  // The options start at 0 and are replaced by those given to Load, while the noIndent list can
  // only come in through the constructor and stays in force across the load.
  PXML xml(0, c.noIndent);
  ASSERT_TRUE(xml.Load(c.text, c.options)) << xml.GetErrorString();
  EXPECT_EQ(Print(xml), c.printed);
}

// A document without a declaration prints version 1.0 and UTF-8, and the DOCTYPE takes the root's
// name. Attributes print in caseless key order: in ManyAttributes, J1="x" followed by j1="1"
// leaves one entry, with the first spelling and the last value, J1="1". Indentation starts at one
// space and grows by two per level, giving 1, 3 and 5 in the Indent case, and brings line breaks
// without OptNewLines. The noIndent names match in any case, as "PROMPT" does for prompt.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXMLPrint,
    testing::Values(
        PrintCase{"DefaultDeclaration", "<vxml a=\"1\"><break/></vxml>", 0, nullptr,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE vxml><vxml a=\"1\"><break></break></vxml>"},
        PrintCase{"ShortEmptyTags", "<v><break/></v>", PXML::OptShortEmptyTags, nullptr,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE v><v><break /></v>"},
        PrintCase{"ShortTagsNeedTrimming", "<v><break/></v>", PXML::OptShortEmptyTags | PXML::OptKeepWhiteSpace,
                  nullptr, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE v><v><break></break></v>"},
        PrintCase{"NoEscaping", "<a t=\"&lt;&quot;\">a &amp; b</a>", 0, nullptr,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE a><a t=\"<\"\">a & b</a>"},
        PrintCase{"AttributesInKeyOrder", "<a z=\"1\" B=\"2\" a=\"3\"/>", 0, nullptr,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE a><a a=\"3\" B=\"2\" z=\"1\"></a>"},
        PrintCase{"CaselessDuplicateAttributes", "<a b=\"1\" c=\"3\" B=\"2\" b2=\"\"/>", 0, nullptr,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE a><a b=\"2\" b2=\"\" c=\"3\"></a>"},
        PrintCase{"ManyAttributes",
                  "<a k9=\"9\" k8=\"8\" k7=\"7\" k6=\"6\" k5=\"5\" k4=\"4\" k3=\"3\" k2=\"2\" k1=\"1\" "
                  "j9=\"9\" j8=\"8\" j7=\"7\" j6=\"6\" j5=\"5\" j4=\"4\" j3=\"3\" j2=\"2\" J1=\"x\" j1=\"1\"/>",
                  0, nullptr,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE a><a J1=\"1\" j2=\"2\" j3=\"3\" j4=\"4\" "
                  "j5=\"5\" j6=\"6\" j7=\"7\" j8=\"8\" j9=\"9\" k1=\"1\" k2=\"2\" k3=\"3\" k4=\"4\" k5=\"5\" "
                  "k6=\"6\" k7=\"7\" k8=\"8\" k9=\"9\"></a>"},
        PrintCase{"DeclarationKept", "<?xml version=\"1.1\" encoding=\"utf-8\" standalone=\"yes\"?><a/>", 0,
                  nullptr, "<?xml version=\"1.1\" encoding=\"utf-8\" standalone=\"yes\"?><!DOCTYPE a><a></a>"},
        PrintCase{"StandaloneNo", "<?xml version=\"1.0\" standalone=\"no\"?><a/>", 0, nullptr,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?><!DOCTYPE a><a></a>"},
        PrintCase{"NewLines", "<a><b>t</b><c/></a>", PXML::OptNewLines, nullptr,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE a>\n<a><b>t\n</b>\n<c></c>\n</a>\n"},
        PrintCase{"Indent", "<a><b>t</b><c/></a>", PXML::OptIndent | PXML::OptShortEmptyTags, nullptr,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE a>\n"
                  " <a>\n"
                  "   <b>\n"
                  "     t\n"
                  "   </b>\n"
                  "   <c />\n"
                  " </a>\n"},
        PrintCase{"NoIndentElement", "<a><prompt>Hi<b/></prompt></a>", PXML::OptIndent, "PROMPT other",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE a>\n"
                  " <a>\n"
                  "   <prompt>Hi     <b>\n"
                  "     </b>\n"
                  "</prompt>\n"
                  " </a>\n"}),
    [](const testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

TEST(PXML, LargeDocumentKeepsEveryPiece)
{
  // Names, attributes and text of all lengths, over many blocks of tree
  // memory, so that pieces of each kind meet the end of a block somewhere.
  std::string text = "<r>";
  std::string printed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r><r>";
  for (int i = 0; i < 3000; ++i) {
    // Names are 1 to 40 characters long.
    const std::string name = std::string("e").append(size_t(i % 40), 'n');
    // As 301 is 7 times 43, the length is 7 * (i % 43): 0, 7, 14 and so on up to 294. The first
    // element thus has an empty value.
    const std::string value(size_t(i * 7 % 301), char('a' + i % 26));
    const std::string id = std::to_string(i);
    const std::string body = std::string("t").append(id).append(size_t(i % 97), 'x');
    text += "<" + name + " z=\"" + value + "\" a=\"" + id + "\"";
    std::string first = id;
    // XML names are case-sensitive, so the parser accepts both a and A in one tag; it is the tree
    // that merges them.
    if (i % 7 == 0) {
      text += " A=\"dup\"";  // replaces the value, not the key
      first = "dup";
    }
    text += ">\n    " + body + "\n    more  \n  </" + name + ">\n";
    // The attribute a is printed before z although it was written after it, and the body and
    // "more" lines come out trimmed and joined with one space.
    printed += "<" + name + " a=\"" + first + "\" z=\"" + value + "\">" + body + " more</" + name + ">";
  }
  // One run of text with no line break must come back without a single space put into it.
  const std::string big(200000, 'b');
  text += "<big>" + big + "</big></r>";
  printed += "<big>" + big + "</big></r>";

  PXML xml;
  ASSERT_TRUE(xml.Load(text)) << xml.GetErrorString();
  // 3000 generated elements and big. The line break after each closing tag is white space only and
  // makes no node, so positions equal i; element 7 has the "dup" value because 7 % 7 is 0.
  EXPECT_EQ(xml.GetRootElement()->GetSize(), 3001u);
  EXPECT_EQ(xml.GetRootElement()->GetElement(PINDEX(7))->IsElement(), true);
  EXPECT_EQ(static_cast<PXMLElement*>(xml.GetRootElement()->GetElement(PINDEX(7)))->GetAttribute("A"), "dup");
  EXPECT_EQ(Print(xml), printed);
}

TEST(PXML, DeclarationOnlyChangesWhenParsed)
{
  PXML xml;
  ASSERT_TRUE(xml.Load("<?xml version=\"1.1\" encoding=\"ISO-8859-1\"?><a/>"));
  // This document has no declaration, so the version and encoding read from the one before must
  // still be there.
  ASSERT_TRUE(xml.Load("<b/>"));
  EXPECT_EQ(xml.GetVersion(), "1.1");
  EXPECT_EQ(xml.GetEncoding(), "ISO-8859-1");
  // -1 means that no standalone value was given, as opposed to yes or no.
  EXPECT_EQ(xml.GetStandalone(), -1);
  EXPECT_EQ(Dump(xml.GetRootElement()), "b[]");
}

TEST(PXML, OptionsReplacedOrKept)
{
  PXML xml(PXML::OptKeepWhiteSpace);
  // Without an options argument, Load uses those from the constructor.
  ASSERT_TRUE(xml.Load("<a> x </a>"));
  EXPECT_EQ(Dump(xml.GetRootElement()), "a[\" x \"]");
  ASSERT_TRUE(xml.Load("<a> x </a>", 0));
  EXPECT_EQ(xml.GetOptions(), 0);
  // -1 keeps the options in force, here the 0 set by the load before, so the text is trimmed. The
  // constructor's OptKeepWhiteSpace does not come back.
  ASSERT_TRUE(xml.Load("<a> y </a>", -1));
  EXPECT_EQ(Dump(xml.GetRootElement()), "a[\"y\"]");
}

// The error text is compared whole and, for these cases, is expat's own wording.
struct ErrorCase {
  const char* name;
  const char* text;
  const char* error;
  int line;
  int column;
};

class PXMLError : public testing::TestWithParam<ErrorCase> {};

TEST_P(PXMLError, KeepsOldTree)
{
  const ErrorCase& c = GetParam();
  PXML xml;
  ASSERT_TRUE(xml.Load("<old><kept/></old>"));
  // Held as a pointer so that the check after the failure can tell the kept root from a rebuilt
  // one.
  PXMLElement* before = xml.GetRootElement();
  EXPECT_FALSE(xml.Load(c.text));
  EXPECT_EQ(xml.GetErrorString(), c.error);
  EXPECT_EQ(xml.GetErrorLine(), c.line);
  EXPECT_EQ(xml.GetErrorColumn(), c.column);
  EXPECT_EQ(xml.GetRootElement(), before);
  EXPECT_EQ(Dump(xml.GetRootElement()), "old[kept[]]");
  // A later success does not clear the error of the last failure.
  ASSERT_TRUE(xml.Load("<new/>"));
  EXPECT_EQ(xml.GetErrorString(), c.error);
}

// MismatchedTag: in the second line, "  <b></c>", the closing tag starts at column 5 and the error
// points at its name, column 7. Unclosed is reported at the end of the input, after 6 characters,
// and TwoRoots where the second root starts, after the 4 characters of "<a/>".
INSTANTIATE_TEST_SUITE_P(
    Cases, PXMLError,
    testing::Values(
        // expat counts lines from 1 and columns from 0.
        ErrorCase{"MismatchedTag", "<a>\n  <b></c>\n</a>", "mismatched tag", 2, 7},
        ErrorCase{"Empty", "", "no element found", 1, 0},
        ErrorCase{"OnlyText", "just text", "syntax error", 1, 0},
        ErrorCase{"Unclosed", "<a><b>", "no element found", 1, 6},
        ErrorCase{"TwoRoots", "<a/><b/>", "junk after document element", 1, 4},
        ErrorCase{"UndefinedEntity", "<a>&nope;</a>", "undefined entity", 1, 3}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(PXML, TextEndsAtFirstNul)
{
  PXML xml;
  // The length must be given, as the string would otherwise end at the NUL before PString saw the
  // rest: 8 characters of document, the NUL and 5 of "<junk" make 14.
  PString text(std::string("<a>x</a>\0<junk", 14));
  ASSERT_TRUE(xml.Load(text)) << xml.GetErrorString();
  EXPECT_EQ(Dump(xml.GetRootElement()), "a[\"x\"]");
}

TEST(PXML, BillionLaughsRefused)
{
  std::string text = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  text += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  // Each level refers ten times to the one below. lol1 stands for 10 copies of "lol", lol2 for 100
  // and lol9 for 10^9, about 3 GB of text from a document of a few hundred bytes.
  for (int i = 2; i <= 9; ++i) {
    std::string prev = "&lol" + std::to_string(i - 1) + ";";
    text += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j)
      text += prev;
    text += "\">";
  }
  // The declarations expand nothing by themselves; this one reference in the content sets off the
  // whole expansion.
  text += "]><lolz>&lol9;</lolz>";
  PXML xml;
  EXPECT_FALSE(xml.Load(text));
  // Looks for one word of the parser's message, which tells this refusal from an ordinary syntax
  // error.
  EXPECT_NE(xml.GetErrorString().Find("amplification"), P_MAX_INDEX) << xml.GetErrorString();
  EXPECT_EQ(xml.GetRootElement(), nullptr);
}

TEST(PXML, NestingDepthBounded)
{
  auto nested = [](unsigned depth) {
    std::string text;
    for (unsigned i = 0; i < depth; ++i)
      text += "<e>";
    for (unsigned i = 0; i < depth; ++i)
      text += "</e>";
    return text;
  };
  PXML xml;
  // The limit is inclusive: a document of exactly MaxElementDepth levels loads.
  ASSERT_TRUE(xml.Load(nested(PXML::MaxElementDepth))) << xml.GetErrorString();
  PXMLElement* deepest = xml.GetRootElement();
  // Starts at 1 because the root counts as a level.
  unsigned depth = 1;
  while (deepest->GetSize() > 0) {
    deepest = static_cast<PXMLElement*>(deepest->GetElement(PINDEX(0)));
    ++depth;
  }
  EXPECT_EQ(depth, PXML::MaxElementDepth);

  EXPECT_FALSE(xml.Load(nested(10000)));
  EXPECT_EQ(xml.GetErrorString(), "Elements nested deeper than 1024 levels");
  EXPECT_EQ(xml.GetErrorLine(), 1);
  // Each "<e>" takes 3 columns and columns start at 0, so the first element over the limit, the
  // 1025th, begins at 3 * 1024 = 3072.
  EXPECT_EQ(xml.GetErrorColumn(), int(3 * PXML::MaxElementDepth));
  // Also refused when the too-deep element is empty.
  EXPECT_FALSE(xml.Load(nested(PXML::MaxElementDepth).insert(3 * PXML::MaxElementDepth, "<x/>")));
  // The tree from the first, accepted load has survived both refusals.
  EXPECT_NE(xml.GetRootElement(), nullptr);
}

TEST(PXML, DeepBuiltTreePrintsClonesAndDeletesWithoutRecursion)
{
  // Far deeper than the stack would allow with one frame per level.
  constexpr int depth = 300000;
  auto* root = new PXMLElement(nullptr, "r");
  PXMLElement* leaf = root;
  for (int i = 0; i < depth; ++i) {
    // The parent given to the constructor only sets the upward link; AddSubObject makes the child
    // part of the tree, to be freed with it.
    auto* child = new PXMLElement(leaf, "e");
    leaf->AddSubObject(child);
    leaf = child;
  }
  leaf->AddSubObject(new PXMLData(leaf, "x"));

  PXML xml;
  std::ostringstream strm;
  root->PrintOn(strm, xml, 2);
  // 7 characters for "<r></r>", 7 for each "<e></e>" and 1 for the "x": 2,100,008 in all. A
  // default PXML supplies the print options, so no line breaks or indentation add to this.
  EXPECT_EQ(strm.str().size(), 7u + 7u * depth + 1u);
  EXPECT_EQ(strm.str().substr(0, 6), "<r><e>");

  std::unique_ptr<PXMLObject> copy(root->Clone(nullptr));
  // Deleted before the copy is walked, so the copy must stand on its own nodes.
  delete root;
  PXMLElement* element = static_cast<PXMLElement*>(copy.get());
  int levels = 0;
  // The innermost element has a child too, the text "x"; the IsElement() test stops the walk
  // there, before a cast to the wrong type.
  while (element->GetSize() > 0 && element->GetElement(PINDEX(0))->IsElement()) {
    element = static_cast<PXMLElement*>(element->GetElement(PINDEX(0)));
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(Dump(element), "e[\"x\"]");
}

TEST(PXML, TreesOutliveTheThreadsThatBuiltThem)
{
  // Pieces of a tree are recycled per thread: trees made on one thread and
  // deleted on another, after the first has ended, must come apart cleanly.
  std::string text = "<vxml>";
  for (int i = 0; i < 200; ++i)
    text += "<form id=\"form" + std::to_string(i) + "\" scope=\"document-level-scope\"><block>Some text that is "
            "longer than a short string</block></form>";
  text += "</vxml>";
  std::vector<std::unique_ptr<PXML>> documents;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> builders;
    // Sized before the threads start: each builder keeps a reference to its own slot, which a
    // growing vector would invalidate.
    std::vector<std::unique_ptr<PXML>> built(4);
    for (auto& doc : built)
      builders.emplace_back([&doc, &text] {
        doc = std::make_unique<PXML>();
        // ASSERT returns from the lambda only, so a failure here ends this builder but not the
        // test.
        ASSERT_TRUE(doc->Load(text));
        ASSERT_TRUE(doc->Load(text));  // the first tree is freed here, on this thread
      });
    for (auto& thread : builders)
      thread.join();
    // Deletes the trees of the round before; in the first round there are none. Joining at once
    // means that no two threads touch the vector at the same time.
    std::thread remover([&documents] { documents.clear(); });
    remover.join();
    for (auto& doc : built)
      documents.push_back(std::move(doc));
  }
  // Each round empties the vector before adding its 4, so the last round's documents remain, not
  // all 16.
  ASSERT_EQ(documents.size(), 4u);
  EXPECT_EQ(documents[0]->GetRootElement()->GetElement("form", 199)->GetAttribute("id"), "form199");
}

TEST(PXML, LoadFile)
{
  TempFile file("<?xml version=\"1.0\"?>\n<vxml>\n <form id=\"f\"/>\n</vxml>\n");
  PXML xml;
  ASSERT_TRUE(xml.LoadFile(file.path, PXML::OptNewLines)) << xml.GetErrorString();
  EXPECT_EQ(Dump(xml.GetRootElement()), "vxml[form[]]");
  EXPECT_EQ(xml.GetOptions(), PXML::OptNewLines);

  // Nothing was written under this name, so the open itself fails.
  EXPECT_FALSE(xml.LoadFile(TempPath("missing")));
  EXPECT_EQ(xml.GetErrorString().Left(16), "File open error ");
  // Something must follow the 16 characters of the prefix. Its wording depends on the system and
  // is not compared.
  EXPECT_GT(xml.GetErrorString().GetLength(), 16u);
  EXPECT_EQ(Dump(xml.GetRootElement()), "vxml[form[]]");

  TempFile broken("<vxml>\n<form>\n</vxml>");
  EXPECT_FALSE(xml.LoadFile(broken.path));
  EXPECT_EQ(xml.GetErrorString(), "mismatched tag");
  // The form is still open when </vxml> arrives, so the error lies in the third line.
  EXPECT_EQ(xml.GetErrorLine(), 3);

  // A directory opens but cannot be read.
  EXPECT_FALSE(xml.LoadFile(std::filesystem::temp_directory_path().string()));
  EXPECT_EQ(Dump(xml.GetRootElement()), "vxml[form[]]");
}

TEST(PXML, CallbacksAreVirtual)
{
  // Overriding a handler replaces the work of the base class, so the two that build the tree count
  // and then pass the call on. Without that, no nodes would be made.
  struct Counting : PXML {
    int loaded = 0, starts = 0, doctypes = 0, pieces = 0;
    void OnLoaded() override { ++loaded; }
    void StartElement(const char* name, const char** attrs) override
    {
      ++starts;
      PXML::StartElement(name, attrs);
    }
    void AddCharacterData(const char* text, int length) override
    {
      ++pieces;
      PXML::AddCharacterData(text, length);
    }
    void StartDocTypeDecl(const char*, const char*, const char*, int) override { ++doctypes; }
  } xml;
  ASSERT_TRUE(xml.Load("<!DOCTYPE a><a><b/>x\n y<c/></a>"));
  // The three pieces of text still end up as one data node.
  EXPECT_EQ(Dump(xml.GetRootElement()), "a[b[],\"x y\",c[]]");
  EXPECT_FALSE(xml.Load("<a>"));
  // The failed second load does not call OnLoaded, but its <a> was already counted as a start: 3
  // elements from the first document and 1 from the second.
  EXPECT_EQ(xml.loaded, 1);
  EXPECT_EQ(xml.starts, 4);
  EXPECT_EQ(xml.doctypes, 1);
  // expat hands over line breaks separately, so "x\n y" comes as "x", "\n" and " y".
  EXPECT_EQ(xml.pieces, 3);
}

TEST(PXML, RootlessParseIsAnError)
{
  // A document class that builds no elements leaves nothing to keep.
  struct NoElements : PXML {
    void StartElement(const char*, const char**) override {}
  } xml;
  // The document is well formed, so the parser has no complaint; the load fails because there is
  // no root afterwards.
  EXPECT_FALSE(xml.Load("<a/>"));
  EXPECT_EQ(xml.GetErrorString(), "XML\tFailed to create root node in XML!");
}

#if defined(TEST_PXML_URL)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "kalclass/url.h"

namespace {

// Answers one request on a loopback port with a canned reply, then waits for
// the client to hang up (so a reader that ignores Content-Length would hang
// until its time-out).
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply(std::move(reply))
  {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is 0, which asks the system for a free one; getsockname then tells which it
    // was.
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Listening starts before the constructor returns, so a client may connect at once and waits
    // in the queue until the thread accepts it.
    listen(listener, 1);
    thread = std::thread([this] { Serve(); });
  }
  ~OneShotServer()
  {
    // Wakes a thread still blocked in accept, which closing the descriptor alone would not do on
    // Linux. Without it, join would hang when no client ever connected.
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Filled before the reply is sent, so a client that has its reply finds the request complete.
  std::string request;

 private:
  void Serve()
  {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
      return;
    char buffer[4096];
    // TCP may deliver the headers in several parts, so reading goes on until the blank line that
    // ends them. A GET has no body to wait for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0)
        break;
      request.append(buffer, size_t(n));
    }
    // MSG_NOSIGNAL turns a client that has already hung up into an error return; a SIGPIPE would
    // end the whole test run.
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (reply.find("Content-Length") == std::string::npos)
      shutdown(fd, SHUT_WR);  // the end of the connection ends the body
    while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    close(fd);
  }

  std::string reply;
  int listener;
  int port;
  std::thread thread;
};

}  // namespace

TEST(PXMLURL, FetchesOverHTTP)
{
  const std::string doc = "<vxml><form id=\"a\"> x </form></vxml>";
  // The "junk" after the counted body would be a parse error if the client read past
  // Content-Length. In the chunked reply the first chunk ends inside the root's tag, after
  // "<vxml", and the second holds the other 31 bytes, sent as the hexadecimal size 1f.
  struct {
    const char* name;
    std::string reply;
    bool ok;
  } cases[] = {
      {"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc + "junk",
       true},
      {"UntilClose", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + doc, true},
      {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<vxml\r\n" +
                      PString::Printf("%zx", doc.size() - 5).str() + "\r\n" + doc.substr(5) + "\r\n0\r\n\r\n",
       true},
      {"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply);
    PXML xml;
    ASSERT_TRUE(xml.Load("<old/>"));
    const PURL url(PString(server.URL("/docs/a.vxml?x=1")));
    const bool ok = xml.LoadURL(url, PTimeInterval(0, 5), PXML::OptKeepWhiteSpace);
    EXPECT_EQ(ok, c.ok) << xml.GetErrorString();
    // The request line up to its carriage return is exactly 30 characters. The query must be sent
    // along with the path.
    EXPECT_EQ(server.request.substr(0, 30), "GET /docs/a.vxml?x=1 HTTP/1.1\r");
    if (c.ok) {
      EXPECT_EQ(Dump(xml.GetRootElement()), "vxml[form[\" x \"]]");
      EXPECT_EQ(xml.GetOptions(), PXML::OptKeepWhiteSpace);
    }
    else {
      EXPECT_EQ(xml.GetErrorString(), "Cannot load URL " + url.AsString().str());
      // Nothing was parsed, so there is no position to report, and the tree loaded before stays.
      EXPECT_EQ(xml.GetErrorLine(), 0);
      EXPECT_EQ(xml.GetErrorColumn(), 0);
      EXPECT_EQ(Dump(xml.GetRootElement()), "old[]");
    }
  }
}

TEST(PXMLURL, RefusesOversizedBody)
{
  // Only 3 bytes of the promised body are sent and the connection stays open, so the refusal has
  // to come from the declared length; waiting for the rest would end in a time-out.
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n<a>");
  PXML xml;
  EXPECT_FALSE(xml.LoadURL(PURL(PString(server.URL("/big"))), PTimeInterval(0, 5)));
  EXPECT_EQ(xml.GetErrorString().Left(19), "Document too large:");
}

TEST(PXMLURL, FileAndEmptyURLs)
{
  TempFile file("<a> y </a>");
  PXML xml;
  ASSERT_TRUE(xml.LoadURL(PURL(PFilePath(file.path)), PTimeInterval(0, 5), PXML::OptKeepWhiteSpace))
      << xml.GetErrorString();
  // The options are not applied on the file path.
  EXPECT_EQ(Dump(xml.GetRootElement()), "a[\"y\"]");

  xml.Load("<x");  // leaves a line and column behind
  // The failed parse just before makes the zeros below meaningful: they show that the old position
  // is cleared, not merely unset.
  EXPECT_FALSE(xml.LoadURL(PURL(), PTimeInterval(0, 5)));
  EXPECT_EQ(xml.GetErrorString(), "Cannot load empty URL");
  EXPECT_EQ(xml.GetErrorLine(), 0);
  EXPECT_EQ(xml.GetErrorColumn(), 0);

  // Nobody listens on a port just released.
  int port;
  {
    OneShotServer closed("");
    port = std::stoi(closed.URL("").substr(17));
  }
  EXPECT_FALSE(xml.LoadURL(PURL(PString::Printf("http://127.0.0.1:%d/x", port)), PTimeInterval(0, 5)));
  EXPECT_EQ(xml.GetErrorString().Left(16), "Cannot load URL ");
  // The tree from the file has outlived three failures: a parse error, an empty URL and a refused
  // connection.
  EXPECT_EQ(Dump(xml.GetRootElement()), "a[\"y\"]");
}
#endif
