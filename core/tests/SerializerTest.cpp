/*
 * Pins down the text form of Quor::Serializer and the line syntax of the parser beneath it. Small
 * serializable structs register their members under key names; the tests preset them, pass "key =
 * value" text through a string, a file, standard output or another object, and compare the members
 * afterwards. Two further results are checked along the way: the flag that tells whether a field
 * was read, and the events that TakeRecords hands out. TakeRecords also empties the list, so each
 * call sees only what was logged since the one before.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iostream>

#include "EventCapture.h"
#include "quorcore/Serializer.h"

using namespace coretest;

namespace {

// Used as EXPECT_TRUE(x == y), where the operator is looked up in this file. Inside EXPECT_EQ or
// the == of a vector the lookup would happen in library code, which does not see this unnamed
// namespace; that is why vectors of these types are compared by size and element.
bool operator==(const int3& a, const int3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool operator==(const float3& a, const float3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool operator==(const float4& a, const float4& b)
{
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// Members are registered by address, and later loads write through it. The key need not match the
// member's name: depth is stored as innerDepth. The key "shared" is one that an enclosing object
// can use too.
struct Inner : Quor::Serializer {
  int depth = 0;
  std::string shared = "inner";
  Inner()
  {
    _AddField(&depth, "innerDepth");
    _AddField(&shared, "shared");
  }
};

// Every field type once, registered out of name order.
struct AllTypes : Quor::Serializer {
  bool b = false;
  int i = 0;
  unsigned int u = 0;
  float f = 0;
  std::string s;
  int3 i3 = make_int3(0, 0, 0);
  float3 f3 = make_float3(0, 0, 0);
  float4 f4 = make_float4(0, 0, 0, 0);
  std::vector<bool> vb;
  std::vector<int> vi;
  std::vector<unsigned int> vu;
  std::vector<float> vf;
  std::vector<std::string> vs;
  std::vector<int3> vi3;
  std::vector<float3> vf3;
  std::vector<float4> vf4;
  Inner nested;

  AllTypes()
  {
    // vf4 is registered here and again below under the same name. The expected text still holds
    // its lines once and in name order, so neither the repetition nor the order of these calls
    // shows in the output.
    _AddField(&vf4, "vf4");
    _AddField(&b, "b");
    _AddField(&i, "i");
    _AddField(&u, "u");
    _AddField(&f, "f");
    _AddField(&s, "s");
    _AddField(&i3, "i3");
    _AddField(&f3, "f3");
    _AddField(&f4, "f4");
    _AddField(&vb, "vb");
    _AddField(&vi, "vi");
    _AddField(&vu, "vu");
    _AddField(&vf, "vf");
    _AddField(&vs, "vs");
    _AddField(&vi3, "vi3");
    _AddField(&vf3, "vf3");
    _AddField(&vf4, "vf4");
    // The nested object keeps its own field table; this one only knows it under the name "nested",
    // which does not appear in the text as a key.
    _AddSerializerField(&nested, "nested");
  }

  void Fill()
  {
    b = true;
    i = -42;
    // Above 2147483647, so the value would not survive a detour through a signed int. The second
    // element of vu is the largest 32-bit value for the same reason.
    u = 4000000000u;
    // Has more digits than the text form keeps: it is written as 3.14159, so a reloaded object
    // differs from this one in f and in f4.w.
    f = 3.14159265f;
    s = "some text";
    i3 = make_int3(1, -2, 3);
    f3 = make_float3(0.5f, -1.25f, 1e-05f);
    f4 = make_float4(1, 2, 3, 1234567.0f);
    vb = {true, false, true};
    vi = {7, -8};
    vu = {1, 4294967295u};
    vf = {0.25f, -2.5f};
    vs = {"a b", "c"};
    vi3 = {make_int3(1, 2, 3), make_int3(-4, -5, -6)};
    vf3 = {make_float3(1.5f, 2.5f, 3.5f)};
    vf4 = {make_float4(1, 2, 3, 4), make_float4(5, 6, 7, 8)};
    nested.depth = 9;
    nested.shared = "x";
  }
};

// A double is not among the field types the serializer handles. The int is keyed "later" so that
// it sorts behind "d" and shows that the load carries on after the unhandled field.
struct WithUnknown : Quor::Serializer {
  double d = 1.5;
  int after = 1;
  WithUnknown()
  {
    _AddField(&d, "d");
    _AddField(&after, "later");
  }
};

// String fields show what the parser made of a line without any number conversion in between. The
// non-empty defaults tell an untouched field from one that was set to an empty value.
struct Strings : Quor::Serializer {
  std::string a = "A", b = "B";
  int n = 0;
  std::string keyWithBlank = "kb";
  Strings()
  {
    _AddField(&a, "a");
    _AddField(&b, "b");
    _AddField(&n, "n");
    _AddField(&keyWithBlank, "max depth");
  }
};

// Keys stand in name order, but the nested object's lines form one block at the place where
// "nested" sorts, between i3 and s; hence shared comes before s. Floats carry six significant
// digits, so 1234567 becomes 1.23457e+06. Vectors write one line for each element, with the index
// in the key.
const char* kAllTypesText =
    "b = true\n"
    "f = 3.14159\n"
    "f3 = 0.5 -1.25 1e-05\n"
    "f4 = 1 2 3 1.23457e+06\n"
    "i = -42\n"
    "i3 = 1 -2 3\n"
    "innerDepth = 9\n"
    "shared = x\n"
    "s = some text\n"
    "u = 4000000000\n"
    "vb[0] = true\n"
    "vb[1] = false\n"
    "vb[2] = true\n"
    "vf[0] = 0.25\n"
    "vf[1] = -2.5\n"
    "vf3[0] = 1.5 2.5 3.5\n"
    "vf4[0] = 1 2 3 4\n"
    "vf4[1] = 5 6 7 8\n"
    "vi[0] = 7\n"
    "vi[1] = -8\n"
    "vi3[0] = 1 2 3\n"
    "vi3[1] = -4 -5 -6\n"
    "vs[0] = a b\n"
    "vs[1] = c\n"
    "vu[0] = 1\n"
    "vu[1] = 4294967295\n";

}  // namespace

class SerializerTest : public EventTest {};

TEST_F(SerializerTest, EveryFieldTypeWritesInNameOrderAndReadsBack)
{
  AllTypes src;
  src.Fill();
  std::string text;
  src.SerializeToString(text);
  EXPECT_EQ(text, kAllTypesText);

  AllTypes dst;
  dst.vi = {100, 200, 300};  // replaced whole
  dst.DeserializeFromString(text);
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_EQ(dst.b, true);
  EXPECT_EQ(dst.i, -42);
  EXPECT_EQ(dst.u, 4000000000u);
  EXPECT_EQ(dst.f, 3.14159f);  // six significant digits
  EXPECT_EQ(dst.s, "some text");
  EXPECT_TRUE(dst.i3 == src.i3);
  EXPECT_TRUE(dst.f3 == src.f3);
  // The text 1.23457e+06 reads back as 1234570, so the source value cannot be the expectation
  // here. The components of f3 are short enough to come back exactly.
  EXPECT_TRUE(dst.f4 == make_float4(1, 2, 3, 1234570.0f));
  EXPECT_EQ(dst.vb, src.vb);
  EXPECT_EQ(dst.vi, src.vi);
  EXPECT_EQ(dst.vu, src.vu);
  EXPECT_EQ(dst.vf, src.vf);
  EXPECT_EQ(dst.vs, src.vs);
  ASSERT_EQ(dst.vi3.size(), 2u);
  EXPECT_TRUE(dst.vi3[1] == src.vi3[1]);
  ASSERT_EQ(dst.vf3.size(), 1u);
  EXPECT_TRUE(dst.vf3[0] == src.vf3[0]);
  ASSERT_EQ(dst.vf4.size(), 2u);
  EXPECT_TRUE(dst.vf4[1] == src.vf4[1]);
  EXPECT_EQ(dst.nested.depth, 9);
  EXPECT_EQ(dst.nested.shared, "x");
  for (const char* name : {"b", "i", "u", "f", "s", "i3", "f3", "f4", "vb", "vi", "vu", "vf", "vs", "vi3",
                           "vf3", "vf4", "nested"})
    EXPECT_TRUE(dst.FieldIsDeserialized(name)) << name;
  EXPECT_FALSE(dst.FieldIsDeserialized("innerDepth"));  // the nested object's own table holds it
  EXPECT_TRUE(dst.nested.FieldIsDeserialized("innerDepth"));
  EXPECT_FALSE(dst.FieldIsDeserialized("no such field"));
}

TEST_F(SerializerTest, FileRoundTripWritesLineFeedsAndReadsCrLfAlike)
{
  AllTypes src;
  src.Fill();
  src.SerializeToFile("all.txt");
  EXPECT_EQ(ReadFile("all.txt"), kAllTypesText);

  std::string crlf;
  // Puts a carriage return before each line feed. Had the file reader kept it, the string fields
  // would end in it and the second text below would differ.
  for (char c : std::string(kAllTypesText)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  WriteFile("all_crlf.txt", crlf);
  AllTypes fromLf, fromCrLf;
  EXPECT_TRUE(fromLf.DeserializeFromFile("all.txt"));
  EXPECT_TRUE(fromCrLf.DeserializeFromFile("all_crlf.txt"));
  // Writing both objects again compares their fields at once. This works although floats were
  // rounded, because a value already cut to six digits is written as the same text again.
  std::string a, b;
  fromLf.SerializeToString(a);
  fromCrLf.SerializeToString(b);
  EXPECT_EQ(a, kAllTypesText);
  EXPECT_EQ(b, kAllTypesText);
  EXPECT_TRUE(TakeRecords().empty());

  // A string value read from a string keeps its carriage return.
  Strings str;
  str.DeserializeFromString("a = value\r\n");
  EXPECT_EQ(str.a, "value\r");
}

TEST_F(SerializerTest, PrintWritesTheTextFormToStandardOutput)
{
  AllTypes src;
  src.Fill();
  testing::internal::CaptureStdout();
  src.Print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kAllTypesText);
}

TEST_F(SerializerTest, ValueConversions)
{
  struct Case {
    std::string text;
    std::function<void(const AllTypes&)> check;
  };
  // A number is read as far as it goes and the rest of its text is ignored. Components are filled
  // in order up to the first that fails: "1, 2, 3" stores 1, stops at the comma and leaves two
  // presets of 9; "1.5 2 3" as int3 stores 1 and stops at the point. For the unsigned field, -1
  // wraps to 4294967295.
  const std::vector<Case> cases = {
      {"f = 2.5f", [](const AllTypes& t) { EXPECT_EQ(t.f, 2.5f); }},
      {"f = -1e-3xyz", [](const AllTypes& t) { EXPECT_EQ(t.f, -0.001f); }},
      {"f3 = 1f 2f 3f", [](const AllTypes& t) { EXPECT_TRUE(t.f3 == make_float3(1, 2, 3)); }},
      {"f3 = 1 2", [](const AllTypes& t) { EXPECT_TRUE(t.f3 == make_float3(1, 2, 9)); }},
      {"f3 = 1, 2, 3", [](const AllTypes& t) { EXPECT_TRUE(t.f3 == make_float3(1, 9, 9)); }},
      {"f3 = x", [](const AllTypes& t) { EXPECT_TRUE(t.f3 == make_float3(9, 9, 9)); }},
      {"i3 = 1.5 2 3", [](const AllTypes& t) { EXPECT_TRUE(t.i3 == make_int3(1, 9, 9)); }},
      {"f4 = 1 2 3 4 5", [](const AllTypes& t) { EXPECT_TRUE(t.f4 == make_float4(1, 2, 3, 4)); }},
      {"i = 12abc", [](const AllTypes& t) { EXPECT_EQ(t.i, 12); }},
      {"i =   -7", [](const AllTypes& t) { EXPECT_EQ(t.i, -7); }},
      {"u = -1", [](const AllTypes& t) { EXPECT_EQ(t.u, 0xFFFFFFFFu); }},
      {"u = 4294967295", [](const AllTypes& t) { EXPECT_EQ(t.u, 0xFFFFFFFFu); }},
      {"s = two  words", [](const AllTypes& t) { EXPECT_EQ(t.s, "two  words"); }},
      {"vf3[0] = 1f 2f 3f", [](const AllTypes& t) { EXPECT_TRUE(t.vf3.at(0) == make_float3(1, 2, 3)); }},
      {"vf[0] = 1.5f", [](const AllTypes& t) { EXPECT_EQ(t.vf.at(0), 1.5f); }},
  };
  for (const Case& c : cases) {
    AllTypes t;
    // The presets differ from the zero defaults, so a component that was left alone can be told
    // from one that was set to zero.
    t.f3 = make_float3(9, 9, 9);
    t.i3 = make_int3(9, 9, 9);
    t.DeserializeFromString(c.text);
    SCOPED_TRACE(c.text);
    c.check(t);
    // A vector value that was only partly read is accepted without a warning.
    EXPECT_TRUE(TakeRecords().empty());
  }
}

TEST_F(SerializerTest, BoolIsFalseOnlyForZeroAndTheTwoFalseWords)
{
  // The comparison is on the text, not on a number: "00" and "FALSE" are not among the false
  // spellings and read as true, and so does an empty value.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", false}, {"false", false}, {"False", false}, {"FALSE", true}, {"no", true},
      {"", true},   {"1", true},      {"true", true},   {"00", true},
  };
  for (const auto& c : cases) {
    AllTypes t;
    // Starts from the opposite value, so a load that skipped the field would fail the check.
    t.b = !c.second;
    t.DeserializeFromString("b = " + c.first + "\nvb[0] = " + c.first);
    EXPECT_EQ(t.b, c.second) << c.first;
    ASSERT_EQ(t.vb.size(), 1u);
    EXPECT_EQ(t.vb[0], c.second) << c.first;
  }
}

// Settings text comes from outside: a number that does not convert is reported and the field keeps its
// value; the rest of the text is still read.
TEST_F(SerializerTest, MalformedNumbersWarnAndKeepTheDefault)
{
  // Besides text that is no number, the rows hold values just outside the range: -2147483649 is
  // one below the smallest int, 4294967296 one above the largest unsigned, and 1e60 is beyond a
  // float. A negative value for u is refused at -2147483649 although -1 is accepted and wraps.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"i", "abc"},         {"i", ""},           {"i", "99999999999"},
      {"i", "-2147483649"}, {"u", "4294967296"}, {"u", "-2147483649"},
      {"f", "x1"},          {"f", "1e60"},       {"f", ""},
      {"vi[0]", "nope"},    {"vu[1]", "x"},      {"vf[0]", "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " = " + c.second);
    AllTypes t;
    t.i = 5;
    t.u = 6;
    t.f = 7.5f;
    t.vi = {1, 2};
    t.vu = {3};
    t.vf = {4};
    t.DeserializeFromString("vu[0] = 10\n" + c.first + " = " + c.second + "\nvs[0] = later\nb = 0\n");
    EXPECT_EQ(t.i, 5);
    EXPECT_EQ(t.u, 6u);
    EXPECT_EQ(t.f, 7.5f);
    EXPECT_EQ(t.vi, (std::vector<int>{1, 2}));
    EXPECT_EQ(t.vf, (std::vector<float>{4}));
    // Cuts the index off: "vi[0]" gives "vi". For a plain "i" find returns npos, and substr then
    // takes the whole name.
    const std::string field = c.first.substr(0, c.first.find('['));
    // The flag stays false even for vi, vu and vf, which are not empty; a failed conversion
    // differs in this from a vector whose lines are merely absent.
    EXPECT_FALSE(t.FieldIsDeserialized(field));
    // Other fields of the same text are read, before and after the bad one in name order.
    EXPECT_EQ(t.b, false);
    EXPECT_EQ(t.vs, (std::vector<std::string>{"later"}));
    // The text sets vu[0] to 10 in each case, but where vu[1] is the bad element the field as a
    // whole counts as not read.
    if (field != "vu") {
      EXPECT_EQ(t.vu, (std::vector<unsigned>{10}));
    }
    const auto r = TakeRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 1);
    EXPECT_EQ(r[0].code, 12u);
    EXPECT_NE(r[0].message.find(c.first), std::string::npos) << r[0].message;
    // The location includes a line number of the serializer's source, so moving that statement
    // means updating this string. The other location checks below depend on their sources in the
    // same way.
    EXPECT_EQ(r[0].location, "Quor::Serializer::_DeserializeFromParser:160");
  }
}

TEST_F(SerializerTest, VectorElementsStopAtTheFirstMissingIndex)
{
  AllTypes t;
  t.vi = {1, 2, 3};
  // Elements are looked up from index 0 until one is missing. With vi[1] absent the search ends
  // after the first, vi[2] is not reached, and the three old elements give way to one.
  t.DeserializeFromString("vi[0] = 10\nvi[2] = 30\n");
  EXPECT_EQ(t.vi, (std::vector<int>{10}));

  AllTypes keep;
  keep.vi = {1, 2, 3};
  // Without an index 0 no element is found at all, and the old vector stays whole.
  keep.DeserializeFromString("vi[1] = 20\n");
  EXPECT_EQ(keep.vi, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(keep.FieldIsDeserialized("vi"));   // non-empty after the read
  EXPECT_FALSE(keep.FieldIsDeserialized("vf"));  // empty and absent

  AllTypes empty;
  empty.vf4 = {};
  std::string text;
  empty.SerializeToString(text);
  // An empty vector leaves no trace in the text, so a reader cannot tell it from a field that was
  // not written.
  EXPECT_EQ(text.find("vf4"), std::string::npos);
}

TEST_F(SerializerTest, KeysAreExactLaterLinesWinAndAbsentKeysChangeNothing)
{
  AllTypes t;
  t.i = 3;
  // "I" is a different key from "i", the second "i" line overrides the first, and an unknown key
  // passes without an event.
  t.DeserializeFromString("I = 1\ni = 2\ni = 4\nunknown = 5\n");
  EXPECT_EQ(t.i, 4);
  EXPECT_FALSE(t.FieldIsDeserialized("f"));
  EXPECT_EQ(t.f, 0.0f);
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(SerializerTest, NestedAndEnclosingFieldsShareOneKeySpace)
{
  struct Outer : Quor::Serializer {
    std::string shared = "outer";
    Inner inner;
    Outer()
    {
      _AddField(&shared, "shared");
      _AddSerializerField(&inner, "inner");
    }
  } o;
  // One line sets both members, because the nested object is read from the same parsed keys as the
  // enclosing one and its keys get no prefix.
  o.DeserializeFromString("shared = both\n");
  EXPECT_EQ(o.shared, "both");
  EXPECT_EQ(o.inner.shared, "both");
  EXPECT_TRUE(o.FieldIsDeserialized("inner"));
  EXPECT_FALSE(o.inner.FieldIsDeserialized("innerDepth"));

  Outer nothing;
  nothing.DeserializeFromString("");
  EXPECT_TRUE(nothing.FieldIsDeserialized("inner"));  // marked whether or not one of its fields was found
}

TEST_F(SerializerTest, UnhandledTypeIsReportedOnEveryLoadAndNeverWritten)
{
  WithUnknown w;
  std::string text;
  w.SerializeToString(text);
  EXPECT_EQ(text, "later = 1\n");
  w.DeserializeFromString("d = 2.5\nlater = 3\n");
  EXPECT_EQ(w.d, 1.5);
  EXPECT_EQ(w.after, 3);
  const auto r = TakeRecords();
  // The single record covers the write and the load together, so leaving "d" out of the text is
  // silent and only the load reports it.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, 12u);
  EXPECT_EQ(r[0].message, "filed:d is not set, use def value");
  EXPECT_EQ(r[0].location, "Quor::Serializer::_DeserializeFromParser:151");
}

TEST_F(SerializerTest, MissingFileGivesTwoWarningsAndChangesNothing)
{
  AllTypes t;
  t.i = 17;
  EXPECT_FALSE(t.DeserializeFromFile("does/not/exist.txt"));
  EXPECT_EQ(t.i, 17);
  const auto r = TakeRecords();
  // The parser reports the file it could not open first, then the serializer reports that the
  // defaults stay.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, 18u);
  EXPECT_EQ(r[0].message, "File Not Found: does/not/exist.txt");
  EXPECT_EQ(r[0].location, "Quor::ParamParser::AddParameterFile:72");
  EXPECT_EQ(r[1].code, 18u);
  EXPECT_EQ(r[1].message, "Cannot deserialize data from file, use default values");
  EXPECT_EQ(r[1].location, "Quor::Serializer::DeserializeFromFile:45");

  WriteFile("comments.txt", "# only a comment\n\n");
  // True means that the file could be read, not that it held a field.
  EXPECT_TRUE(t.DeserializeFromFile("comments.txt"));
  EXPECT_EQ(t.i, 17);
  EXPECT_TRUE(TakeRecords().empty());

  // A file that cannot be written is not reported.
  EXPECT_NO_THROW(t.SerializeToFile("does/not/exist.txt"));
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(SerializerTest, EmptyObjectWritesNothingAndReadsNothing)
{
  Quor::Serializer none;
  // The old content must go: the call replaces the string instead of appending to it.
  std::string text = "old";
  none.SerializeToString(text);
  EXPECT_EQ(text, "");
  none.DeserializeFromString("a = 1\nb = 2\n");
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(SerializerTest, RegisteringANameAgainReplacesTheFieldAndClearsItsFlag)
{
  struct Re : Quor::Serializer {
    int first = 0, second = 0;
    Re() { _AddField(&first, "k"); }
    // AddField takes the member itself where _AddField takes its address; both enter the same
    // table, so this call displaces the entry for first.
    void Again() { AddField(second, "k"); }
  } r;
  r.DeserializeFromString("k = 4");
  EXPECT_TRUE(r.FieldIsDeserialized("k"));
  r.Again();
  EXPECT_FALSE(r.FieldIsDeserialized("k"));
  r.DeserializeFromString("k = 5");
  // Still 4: once its key points to second, later loads no longer reach first.
  EXPECT_EQ(r.first, 4);
  EXPECT_EQ(r.second, 5);
}

TEST_F(SerializerTest, CopyGoesThroughTheTextForm)
{
  AllTypes src;
  src.Fill();
  src.vf = {};  // writes no line: the target's vector stays
  Strings other;
  other.a = "from other";
  other.n = 3;

  AllTypes dst;
  dst.vf = {9.0f};
  dst.CopyFrom(src);
  // The copy is rounded like any other trip through the text: the source holds 3.14159265.
  EXPECT_EQ(dst.f, 3.14159f);
  EXPECT_EQ(dst.u, 4000000000u);
  EXPECT_EQ(dst.vf, (std::vector<float>{9.0f}));
  // No line named vf, yet the flag is set, because a vector counts as read when it is non-empty
  // after the load.
  EXPECT_TRUE(dst.FieldIsDeserialized("vf"));

  // Only names both objects have move; the classes need not match.
  Strings target;
  other.CopyTo(target);
  EXPECT_EQ(target.a, "from other");
  EXPECT_EQ(target.n, 3);
  EXPECT_EQ(target.keyWithBlank, "kb");
  AllTypes partial;
  partial.i = 8;
  partial.CopyFrom(other);  // "b = B" reads as true, "s" is not in other
  EXPECT_EQ(partial.b, true);
  EXPECT_EQ(partial.i, 8);
  EXPECT_FALSE(partial.FieldIsDeserialized("i"));
}

// The parser's syntax, seen through string fields.
TEST_F(SerializerTest, ParameterLines)
{
  struct Case {
    std::string line;
    std::string a, b;  // expected fields after the parse (defaults "A" and "B")
    std::string keyWithBlank;
    int warnings;
    std::string message;
  };
  // The first = splits the line, so a value may contain further ones. A # or ; or // ends the line
  // even without a blank before it. Blanks, tabs and double quotes are then trimmed from both ends
  // of key and value, while single quotes stay. What is empty after this is skipped in silence;
  // text without a separator or with an empty key gives a warning, and parsing goes on with the
  // next line.
  const std::vector<Case> cases = {
      {"a = b = c", "b = c", "B", "kb", 0, ""},
      {"a=b", "b", "B", "kb", 0, ""},
      {"   a = 12 // comment", "12", "B", "kb", 0, ""},
      {"a = 12 # note", "12", "B", "kb", 0, ""},
      {"a = x; y", "x", "B", "kb", 0, ""},
      {"a = b//c", "b", "B", "kb", 0, ""},
      {"a =", "", "B", "kb", 0, ""},
      {"\"a\" = \"quoted\"", "quoted", "B", "kb", 0, ""},
      {"a = 'single'", "'single'", "B", "kb", 0, ""},
      {"\t\" a \"\t", "A", "B", "kb", 1, " No separator found in this line: a"},
      {"\t;\" a \";\t", "A", "B", "kb", 0, ""},
      {"= 5", "A", "B", "kb", 1, " Invalid attribute or value in this line: = 5"},
      {"just words", "A", "B", "kb", 1, " No separator found in this line: just words"},
      {" \t \" ; ", "A", "B", "kb", 0, ""},
      {"// only a comment", "A", "B", "kb", 0, ""},
      {"A = upper", "A", "B", "kb", 0, ""},
      {"max depth = 4", "A", "B", "4", 0, ""},
      {"a = 1\na = 2", "2", "B", "kb", 0, ""},
      {"a = 1\nb = 2", "1", "2", "kb", 0, ""},
      {"no separator\nb = still read", "A", "still read", "kb", 1,
       " No separator found in this line: no separator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Strings s;
    s.DeserializeFromString(c.line);
    EXPECT_EQ(s.a, c.a);
    EXPECT_EQ(s.b, c.b);
    EXPECT_EQ(s.keyWithBlank, c.keyWithBlank);
    const auto r = TakeRecords();
    ASSERT_EQ(r.size(), static_cast<size_t>(c.warnings));
    if (c.warnings == 1) {
      EXPECT_EQ(r[0].type, 1);
      EXPECT_EQ(r[0].code, 254u);
      EXPECT_EQ(r[0].message, c.message);
      // The two warnings are raised at different places in the parser, so the wording of the
      // expected message decides which location to expect.
      const bool emptyKey = c.message.find("Invalid") != std::string::npos;
      EXPECT_EQ(r[0].location, emptyKey ? "Quor::ParamParser::_ParseFromStream:49"
                                        : "Quor::ParamParser::_ParseFromStream:41");
    }
  }
}

TEST_F(SerializerTest, StringsWithCommentMarksOrEdgeCharactersDoNotSurviveARoundTrip)
{
  Strings s;
  // On reading, the # starts a comment, and the blank left before it is trimmed, which leaves x.
  s.a = "x # y";
  // The leading blank and the closing quote are edge characters to the parser and are trimmed away
  // with the separator's own blank.
  s.b = " padded\"";
  std::string text;
  s.SerializeToString(text);
  Strings back;
  back.DeserializeFromString(text);
  EXPECT_EQ(back.a, "x");
  EXPECT_EQ(back.b, "padded");
}
