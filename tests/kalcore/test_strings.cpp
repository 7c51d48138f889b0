/*
 * Pins down the edge cases of the string, container and object base classes. Many tests are tables
 * of input and expected result, run in a loop that names the failing case. Searches give a
 * position, or P_MAX_INDEX when nothing is found, and the tests rely on that value throughout. The
 * last test also reads the process-wide assertion count, because a failed checked cast is reported
 * there.
 */
#include <gtest/gtest.h>

#include <kalcore/kalcore.h>

#include <climits>
#include <unordered_set>

// An empty search text and a start beyond the end both count as not found. FindLast with a start
// looks backwards from it: from 2 in "abcabc" the last 'a' is at 0, not 3. FindSpan gives the
// first character outside the set, so "ab" stops at the 'c' in position 2.
TEST(PStringTest, SearchesReturnMaxIndexOrPosition) {
  PString s("abcabc");
  struct Case {
    PINDEX got;
    PINDEX want;
  } cases[] = {
      {s.Find('a'), 0},
      {s.Find("abc"), 0},
      {s.Find("abc", 1), 3},
      {s.Find('z'), P_MAX_INDEX},
      {s.Find(""), P_MAX_INDEX},
      {s.Find('a', 100), P_MAX_INDEX},
      {s.FindLast('a'), 3},
      {s.FindLast("bc"), 4},
      {s.FindLast('a', 2), 0},
      {s.FindLast('z'), P_MAX_INDEX},
      {s.FindOneOf("xc"), 2},
      {s.FindOneOf("xyz"), P_MAX_INDEX},
      {s.FindSpan("ab"), 2},
      {PString("aaa").FindSpan("a"), P_MAX_INDEX},
      {PString().Find('a'), P_MAX_INDEX},
      {PCaselessString("Hello World").Find("WORLD"), 6},
      {PString("Hello World").Find("WORLD"), P_MAX_INDEX},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(PStringTest, ComparisonsExactAndCaseless) {
  PString a("Hello");
  EXPECT_TRUE(a == "Hello");
  EXPECT_FALSE(a == "hello");
  EXPECT_TRUE(a != "hello");
  EXPECT_TRUE("Hello" == a);
  // On strings this operator is a comparison that ignores case; it changes nothing.
  EXPECT_TRUE(a *= "HELLO");
  EXPECT_TRUE(a *= PString("hello"));
  EXPECT_FALSE(a *= "HELLO!");
  EXPECT_TRUE(PString("a") < PString("b"));
  EXPECT_TRUE(PString("B") < "a");  // exact: uppercase first

  PCaselessString c("Hello");
  EXPECT_TRUE(c == "HELLO");
  EXPECT_TRUE(c == PString("hello"));
  EXPECT_TRUE(PString("hello") == c);  // either side caseless ignores case
  EXPECT_FALSE(c != "hELLO");
  // With exact comparison 'B' sorts before 'a', so this holds only because case is ignored.
  EXPECT_TRUE(PCaselessString("a") < PCaselessString("B"));
  // Ignoring case belongs to the object, not to the type it is seen through, so passing a
  // PCaselessString as a PString keeps its behaviour.
  const PString& ref = c;
  EXPECT_TRUE(ref == "hello");  // through a PString reference too
  // The second argument is how many characters to compare and the third where to start in the left
  // string: "xxabc" from position 2 equals "abc".
  EXPECT_EQ(PString("abcdef").NumCompare("abcxyz", 3), PString::EqualTo);
  EXPECT_EQ(PString("xxabc").NumCompare("abc", 3, 2), PString::EqualTo);
  EXPECT_NE(PString("abcdef").NumCompare("abd", 3), PString::EqualTo);
}

// The space is added just when both sides have text and neither has a blank at the joint, so "a "
// and "b" still give "a b".
TEST(PStringTest, AmpersandJoinsWithOneSpace) {
  struct Case {
    const char* left;
    const char* right;
    const char* want;
  } cases[] = {
      {"a", "b", "a b"}, {"", "b", "b"},    {"a", "", "a"},   {"", "", ""},
      {"a ", "b", "a b"}, {"a", " b", "a b"}, {"a b", "c", "a b c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((PString(c.left) & PString(c.right)).str(), c.want) << c.left << "|" << c.right;
    PString s(c.left);
    s &= c.right;
    EXPECT_EQ(s.str(), c.want);
  }
  EXPECT_EQ(("x" & PString("y")).str(), "x y");
}

TEST(PStringTest, NumbersFromAndToText) {
  // Leading blanks are skipped and reading stops at the first character that does not fit, so
  // "12.9" gives 12 and "0x1F" gives 0, since base 10 stops at the x. Text without a leading
  // number gives 0.
  struct Case {
    const char* text;
    long value;
  } cases[] = {
      {"123", 123}, {"  42abc", 42}, {"-17", -17}, {"+5", 5}, {"abc", 0}, {"", 0}, {"12.9", 12}, {"0x1F", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PString(c.text).AsInteger(), c.value) << c.text;
  EXPECT_EQ(PString("1F").AsInteger(16), 31);
  // A negative number becomes 0 rather than wrapping round to a huge unsigned one.
  EXPECT_EQ(PString("-3").AsUnsigned(), 0u);
  EXPECT_EQ(PString("18446744073709551615").AsUInt64(), UINT64_MAX);
  EXPECT_EQ(PString("-9000000000").AsInt64(), -9000000000LL);
  EXPECT_DOUBLE_EQ(PString("2.5e1").AsReal(), 25.0);

  EXPECT_EQ(PString::Num(-42).str(), "-42");
  EXPECT_EQ(PString::Num(255u, 16).str(), "FF");
  // The smallest value has no positive counterpart in its type, so formatting cannot simply negate
  // it first.
  EXPECT_EQ(PString::Num(LLONG_MIN).str(), "-9223372036854775808");
  EXPECT_EQ(PString::Num(3.14159, 2).str(), "3.14");
  EXPECT_EQ(PString::Printf("%s=%05d", "x", 42).str(), "x=00042");
  PString s("a");
  // The member sprintf appends and returns the string, so the calls chain: "a", then "a1", then
  // "a1b".
  s.sprintf("%d", 1).sprintf("%c", 'b');
  EXPECT_EQ(s.str(), "a1b");
  std::string big(1000, 'q');
  // 1000 characters plus the two brackets: long output is not cut to a fixed buffer.
  EXPECT_EQ(PString::Printf("<%s>", big.c_str()).GetLength(), 1002u);
}

TEST(PStringTest, PiecesAndEdits) {
  PString s("Hello World");
  EXPECT_EQ(s.Left(5).str(), "Hello");
  // Lengths and positions beyond the end are clamped instead of being an error.
  EXPECT_EQ(s.Left(100).str(), "Hello World");
  EXPECT_EQ(s.Right(5).str(), "World");
  EXPECT_EQ(s.Mid(6).str(), "World");
  EXPECT_EQ(s.Mid(6, 2).str(), "Wo");
  EXPECT_EQ(s.Mid(100).str(), "");
  // The call operator takes the first and last position, both included, so 0 to 4 is five
  // characters. A last position before the first gives an empty string.
  EXPECT_EQ(s(0, 4).str(), "Hello");
  EXPECT_EQ(s(6, P_MAX_INDEX).str(), "World");
  EXPECT_EQ(s(4, 2).str(), "");
  EXPECT_EQ(PString(" \t x y \r\n").Trim().str(), "x y");
  EXPECT_EQ(PString("  x ").LeftTrim().str(), "x ");
  EXPECT_EQ(PString("  x ").RightTrim().str(), "  x");
  EXPECT_EQ(s.ToUpper().str(), "HELLO WORLD");
  EXPECT_EQ(s.ToLower().str(), "hello world");
  // Still a capital: ToUpper and ToLower returned new strings and left this one alone.
  EXPECT_EQ(s[0], 'H');
  // Reading past the end gives a NUL character.
  EXPECT_EQ(s[100], '\0');

  PString d("abcdef");
  // Delete takes a position and a count, removing "bc". Splice then replaces one character at
  // position 1, the 'd', with "XY".
  d.Delete(1, 2);
  EXPECT_EQ(d.str(), "adef");
  d.Splice("XY", 1, 1);
  EXPECT_EQ(d.str(), "aXYef");
  PString r("a.b.c");
  // Replace changes its object, so a copy is used to keep `r` for the next lines. Without the last
  // argument just the first match is replaced.
  EXPECT_EQ(PString(r).Replace(".", "::").str(), "a::b.c");
  EXPECT_EQ(PString(r).Replace(".", "::", true).str(), "a::b::c");
  EXPECT_EQ(PString("aaa").Replace("a", "aa", true).str(), "aaaaaa");  // no endless loop
  // An empty search text matches nothing and leaves the string as it was.
  EXPECT_EQ(PString(r).Replace("", "x", true).str(), "a.b.c");

  PString fill;
  // Asks for a writable buffer of 10 characters and fills it directly. MakeMinimumSize must
  // follow, to set the length from the terminating NUL; the size of 4 counts that NUL as well.
  char* p = fill.GetPointer(10);
  std::strcpy(p, "abc");
  fill.MakeMinimumSize();
  EXPECT_EQ(fill.str(), "abc");
  EXPECT_EQ(fill.GetSize(), 4u);
}

// Both characters of ", " are separators. With onePer each one ends a token, so neighbours give
// empty tokens; without it a run counts as one and blank ends vanish. Empty text gives no tokens
// in either mode.
TEST(PStringTest, TokeniseAndLines) {
  struct Case {
    const char* text;
    bool onePer;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b,,c", true, {"a", "b", "", "c"}},
      {"a,b,,c", false, {"a", "b", "c"}},
      {",a,", true, {"", "a", ""}},
      {" ,a, ", false, {"a"}},
      {"", true, {}},
      {"abc", true, {"abc"}},
  };
  for (const Case& c : cases) {
    PStringArray tokens = PString(c.text).Tokenise(", ", c.onePer);
    std::vector<std::string> got;
    for (const PString& t : tokens)
      got.push_back(t.str());
    EXPECT_EQ(got, c.want) << c.text << " onePer=" << c.onePer;
  }
  // CRLF counts as one line break, and a lone CR or LF as one each. The double newline yields the
  // empty fifth line.
  PStringArray lines = PString("one\r\ntwo\nthree\rfour\n\nsix").Lines();
  ASSERT_EQ(lines.GetSize(), 6u);
  EXPECT_EQ(lines[3].str(), "four");
  EXPECT_EQ(lines[4].str(), "");
  EXPECT_EQ(lines[5].str(), "six");
  // A final line break ends the last line and does not start another.
  EXPECT_EQ(PString("x\n").Lines().GetSize(), 1u);
}

TEST(PStringTest, UCS2RoundTrip) {
  // One character each of one, two, three and four UTF-8 bytes. The last lies beyond 16 bits and
  // takes two units, hence five units for four characters.
  PString text("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");  // A é € 😀
  std::u16string u = text.AsUCS2();
  ASSERT_EQ(u.size(), 5u);  // the emoji is a surrogate pair
  EXPECT_EQ(u[1], 0xE9);
  EXPECT_EQ(u[2], 0x20AC);
  EXPECT_EQ(PString::FromUCS2(u), text);
  // Broken UTF-8 becomes replacement characters, never a crash.
  EXPECT_EQ(PString("\xC3").AsUCS2(), std::u16string(1, 0xFFFD));
}

TEST(PStringTest, HashAndStreaming) {
  std::unordered_set<PString> set{PString("a"), PString("b")};
  EXPECT_EQ(set.count(PString("a")), 1u);
  // Strings that compare equal must hash equal, or a hashed container would miss a key spelled in
  // another case.
  EXPECT_EQ(std::hash<PCaselessString>()(PCaselessString("AbC")), std::hash<PCaselessString>()(PCaselessString("abc")));
  std::ostringstream out;
  // Printing through the PObject base still writes the string's own text.
  out << PString("x") << static_cast<const PObject&>(PString("y"));
  EXPECT_EQ(out.str(), "xy");
}

TEST(ContainersTest, ArraysAndLists) {
  PStringArray a{"x", "y"};
  // The result is the index of the new element, not the new size.
  EXPECT_EQ(a.AppendString("z"), 2u);
  EXPECT_EQ(a.GetStringsIndex("y"), 1u);
  EXPECT_EQ(a.GetStringsIndex("q"), P_MAX_INDEX);
  a.InsertAt(0, "w");
  // After the insertion the array is w, x, y, z, so this removes "y".
  a.RemoveAt(2);
  EXPECT_EQ(a.ToString(",").str(), "w,x,z");
  // Setting beyond the end grows the array: index 5 makes six elements of three.
  a.SetAt(5, "e");
  EXPECT_EQ(a.GetSize(), 6u);
  const char* const raw[] = {"p", "q"};
  EXPECT_EQ(PStringArray(2, raw).ToString().str(), "p q");

  // The list sorts as it is filled and keeps duplicates, so both "c" come first and "m" is at
  // index 2.
  PSortedStringList sorted;
  for (const char* s : {"m", "c", "x", "c"})
    sorted.AppendString(s);
  EXPECT_EQ(sorted.ToString().str(), "c c m x");
  EXPECT_EQ(sorted.GetStringsIndex("m"), 2u);
  EXPECT_EQ(sorted.GetStringsIndex("q"), P_MAX_INDEX);

  PStringSet set;
  set.Include("a");
  // Including a member twice leaves a single entry.
  set.Include("a");
  EXPECT_EQ(set.GetSize(), 1u);
  EXPECT_TRUE(set.Contains("a"));
  set.Exclude("a");
  EXPECT_FALSE(set.Contains("a"));
}

TEST(ContainersTest, DictionariesIterateSortedAndCaselessKeys) {
  PStringToString dict;
  dict.SetAt("b", "2");
  dict.SetAt("a", "1");
  dict.SetAt("C", "3");
  EXPECT_EQ(dict.GetKeyAt(0).str(), "C");  // exact keys: uppercase sorts first
  EXPECT_EQ(dict.GetKeyAt(1).str(), "a");
  EXPECT_EQ(dict.GetDataAt(2).str(), "2");
  // The call operator returns the value itself, or the given default for an absent key, while
  // GetAt returns a pointer that is null when the key is absent.
  EXPECT_EQ(dict("a").str(), "1");
  EXPECT_EQ(dict("zz", "dflt").str(), "dflt");
  EXPECT_EQ(dict.GetAt("A"), nullptr);
  EXPECT_TRUE(dict.RemoveAt("a"));
  EXPECT_FALSE(dict.Contains("a"));

  PCaselessStringToString caseless;
  caseless.SetAt("Content-Type", "text/html");
  caseless.SetAt("b", "x");
  caseless.SetAt("A", "y");
  ASSERT_NE(caseless.GetAt("content-type"), nullptr);
  EXPECT_EQ(caseless("CONTENT-TYPE").str(), "text/html");
  // The same key in another spelling replaces the value instead of adding an entry, so the size
  // stays 3. Order ignores case too: "A", "b", then the content type.
  caseless.SetAt("CONTENT-TYPE", "text/plain");
  EXPECT_EQ(caseless.GetSize(), 3u);
  EXPECT_EQ(caseless.GetKeyAt(0).str(), "A");
  EXPECT_EQ(caseless.GetKeyAt(1).str(), "b");

  POrdinalToString ord;
  ord.SetAt(404, "Not Found");
  EXPECT_EQ(ord(404).str(), "Not Found");
  EXPECT_EQ(ord(500, "?").str(), "?");
}

TEST(ContainersTest, ByteArrayAndQueue) {
  PBYTEArray bytes;
  // New elements start at zero.
  bytes.SetSize(3);
  EXPECT_EQ(bytes[2], 0);
  // Asking for a pointer to 5 bytes also grows the array to 5, so index 4 is the last valid one.
  BYTE* p = bytes.GetPointer(5);
  p[4] = 7;
  EXPECT_EQ(bytes.GetSize(), 5u);
  const BYTE more[] = {1, 2};
  bytes.Concatenate(PBYTEArray(more, 2));
  EXPECT_EQ(bytes.GetSize(), 7u);
  EXPECT_TRUE(PBYTEArray(more, 2) == PBYTEArray({1, 2}));

  // Counts its own destruction through a pointer, so the total can be checked after the queue
  // itself is gone.
  struct Item {
    explicit Item(int v, int* counter) : value(v), deletions(counter) {}
    ~Item() { ++*deletions; }
    int value;
    int* deletions;
  };
  int deleted = 0;
  {
    PQueue<Item> q;
    q.Enqueue(new Item(1, &deleted));
    q.Enqueue(new Item(2, &deleted));
    q.Enqueue(new Item(3, &deleted));
    EXPECT_EQ(q.Peek()->value, 1);
    // Dequeue hands ownership to the caller, so the unique_ptr deletes item 1 and the queue's
    // destructor deletes 2 and 3. Together they make the three deletions checked below.
    std::unique_ptr<Item> first(q.Dequeue());
    EXPECT_EQ(first->value, 1);
    EXPECT_EQ(q.GetSize(), 2u);
  }
  EXPECT_EQ(deleted, 3);  // the queue deleted what it still owned
}

namespace {
// Two classes with nothing but the class info macro, which supplies the names and the parent chain
// that the next test queries.
class Animal : public PObject {
  PCLASSINFO(Animal, PObject)
};
class Dog : public Animal {
  PCLASSINFO(Dog, Animal)
};
}  // namespace

// IsClass matches the exact class, while InheritsFrom also accepts its ancestors up to PObject.
TEST(ObjectTest, ClassInfoAndCheckedDownCast) {
  Dog dog;
  Animal animal;
  EXPECT_STREQ(dog.GetClass(), "Dog");
  EXPECT_TRUE(dog.IsClass("Dog"));
  EXPECT_FALSE(dog.IsClass("Animal"));
  EXPECT_TRUE(dog.InheritsFrom("Animal"));
  EXPECT_TRUE(dog.InheritsFrom("PObject"));
  EXPECT_FALSE(animal.InheritsFrom("Dog"));
  EXPECT_EQ(PDownCast<Dog>(static_cast<PObject*>(&dog)), &dog);
  // A cast to the wrong class gives null and also counts as one failed assertion, measured against
  // the count before it.
  unsigned before = PAssertCount();
  EXPECT_EQ(PDownCast<Dog>(static_cast<PObject*>(&animal)), nullptr);
  EXPECT_EQ(PAssertCount(), before + 1);
}
