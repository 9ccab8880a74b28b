/*
 * Checks how Quor::BaseConfig sets and gets fields by id and by name, and what it reports when it
 * refuses. Each configuration registers the addresses of its members under names and may bind ids
 * to those names. The tests take the serialized text before and after a call, or compare it with
 * that of an expected object, so a change to any other written field shows as well. TakeRecords
 * supplies the captured events, and the loops call it in each round to count that round alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "EventCapture.h"
#include "quorcore/BaseConfig.h"

using namespace coretest;
using Quor::ESerializeType;

namespace {

// Has eight scalar fields, two vectors and one member of a type without a tag. The tests use the
// ids bound in the constructor as plain numbers, so both have to change together.
struct Settings : Quor::BaseConfig {
  bool s_flag = false;
  int s_count = 5;
  unsigned int s_size = 7;
  float s_scale = 1.0f;
  std::string s_path = "data";
  int3 s_grid = make_int3(1, 1, 1);
  float3 s_origin = make_float3(0, 0, 0);
  float4 s_plane = make_float4(0, 0, 0, 0);
  std::vector<float3> s_points;
  std::vector<unsigned int> s_limits;
  double s_unsupported = 0;

  // _AddField takes the address of a member, while ids are bound to names in a separate step. That
  // is why an id can name a field that does not exist.
  Settings()
  {
    _AddField(&s_flag, "s_flag");
    _AddField(&s_count, "s_count");
    _AddField(&s_size, "s_size");
    _AddField(&s_scale, "s_scale");
    _AddField(&s_path, "s_path");
    _AddField(&s_grid, "s_grid");
    _AddField(&s_origin, "s_origin");
    _AddField(&s_plane, "s_plane");
    _AddField(&s_points, "s_points");
    _AddField(&s_limits, "s_limits");
    _AddField(&s_unsupported, "s_unsupported");
    _BindParamAndFieldName(0, "s_flag");
    _BindParamAndFieldName(1, "s_count");
    _BindParamAndFieldName(2, "s_size");
    _BindParamAndFieldName(3, "s_scale");
    _BindParamAndFieldName(4, "s_path");
    _BindParamAndFieldName(5, "s_grid");
    _BindParamAndFieldName(6, "s_origin");
    _BindParamAndFieldName(7, "s_plane");
    _BindParamAndFieldName(8, "s_points");
    _BindParamAndFieldName(9, "s_limits");
    _BindParamAndFieldName(10, "s_unsupported");
    _BindParamAndFieldName(11, "s_missing");  // no such field
    _BindParamAndFieldName(-4, "s_count");    // several ids may name one field
  }
  void Bind(int id, const std::string& name) { _BindParamAndFieldName(id, name); }
};

// Only some of Settings' names, and one of its own.
struct Preset : Quor::BaseConfig {
  int s_count = 50;
  // Has more digits than the text form keeps, which makes the passage through text visible in the
  // result.
  float s_scale = 0.123456789f;
  std::vector<float3> s_points;
  std::string s_other = "other";
  Preset()
  {
    _AddField(&s_count, "s_count");
    _AddField(&s_scale, "s_scale");
    _AddField(&s_points, "s_points");
    _AddField(&s_other, "s_other");
  }
};

// One value of every tag, reachable by tag.
struct AllValues {
  bool b = true;
  int i = -11;
  unsigned int u = 12;
  float f = 13.5f;
  std::string s = "fourteen";
  int3 i3 = make_int3(1, 2, 3);
  float3 f3 = make_float3(4, 5, 6);
  float4 f4 = make_float4(7, 8, 9, 10);
  std::vector<bool> vb = {true, false};
  std::vector<int> vi = {-1, -2};
  std::vector<unsigned int> vu = {1, 2, 3};
  std::vector<float> vf = {0.5f};
  std::vector<std::string> vs = {"x", "y"};
  std::vector<int3> vi3 = {make_int3(1, 1, 1)};
  std::vector<float3> vf3 = {make_float3(2, 2, 2)};
  std::vector<float4> vf4 = {make_float4(3, 3, 3, 3)};

  void* ByTag(int tag)
  {
    // Ordered by tag value, with a null for tag 0, so tag must lie between 0 and 16.
    void* p[] = {nullptr, &b, &i, &u, &f, &s, &i3, &f3, &f4, &vb, &vi, &vu, &vf, &vs, &vi3, &vf3, &vf4};
    return p[tag];
  }
};

// Assigns the one member that belongs to the tag in its real type, as strings and vectors cannot
// be copied byte by byte. The case numbers follow the order in ByTag.
void CopyByTag(AllValues& to, const AllValues& from, int tag)
{
  switch (tag) {
    case 1:
      to.b = from.b;
      break;
    case 2:
      to.i = from.i;
      break;
    case 3:
      to.u = from.u;
      break;
    case 4:
      to.f = from.f;
      break;
    case 5:
      to.s = from.s;
      break;
    case 6:
      to.i3 = from.i3;
      break;
    case 7:
      to.f3 = from.f3;
      break;
    case 8:
      to.f4 = from.f4;
      break;
    case 9:
      to.vb = from.vb;
      break;
    case 10:
      to.vi = from.vi;
      break;
    case 11:
      to.vu = from.vu;
      break;
    case 12:
      to.vf = from.vf;
      break;
    case 13:
      to.vs = from.vs;
      break;
    case 14:
      to.vi3 = from.vi3;
      break;
    case 15:
      to.vf3 = from.vf3;
      break;
    case 16:
      to.vf4 = from.vf4;
      break;
  }
}

// The empty first entry lets a tag serve as the index: 7 gives "f3". The order has to agree with
// ByTag and CopyByTag.
const char* const kTagNames[] = {"",   "b",  "i",  "u",  "f",  "s",   "i3",  "f3", "f4",
                                 "vb", "vi", "vu", "vf", "vs", "vi3", "vf3", "vf4"};

// A configuration with one field of every tag, bound under its own tag as id.
struct EveryTag : Quor::BaseConfig {
  AllValues v;
  std::string Name(int tag) const { return kTagNames[tag]; }
  EveryTag()
  {
    const char* const* names = kTagNames;
    _AddField(&v.b, names[1]);
    _AddField(&v.i, names[2]);
    _AddField(&v.u, names[3]);
    _AddField(&v.f, names[4]);
    _AddField(&v.s, names[5]);
    _AddField(&v.i3, names[6]);
    _AddField(&v.f3, names[7]);
    _AddField(&v.f4, names[8]);
    _AddField(&v.vb, names[9]);
    _AddField(&v.vi, names[10]);
    _AddField(&v.vu, names[11]);
    _AddField(&v.vf, names[12]);
    _AddField(&v.vs, names[13]);
    _AddField(&v.vi3, names[14]);
    _AddField(&v.vf3, names[15]);
    _AddField(&v.vf4, names[16]);
    // Id, tag and place in the name list are one number, which lets the tests loop over plain
    // integers.
    for (int tag = 1; tag <= 16; ++tag) _BindParamAndFieldName(tag, names[tag]);
  }
};

// A snapshot for comparing whole objects. Floats that agree in six significant digits look equal
// in it, and an empty vector does not show.
std::string Text(Quor::Serializer& s)
{
  std::string t;
  s.SerializeToString(t);
  return t;
}

}  // namespace

class BaseConfigTest : public EventTest {};

// Sets by id with every tag, against fields of every kind: the answer, the event, and that a refusal
// changes nothing.
TEST_F(BaseConfigTest, SetByIdAcceptsOnlyTheFieldsTypeAndTheIntUnsignedPair)
{
  bool vBool = true;
  int vInt = -3;
  // The same bits are -16 as an int, so setting id 1 from it still changes the field's text.
  unsigned int vUInt = 0xFFFFFFF0u;
  float vFloat = 2.5f;
  std::string vString = "elsewhere";
  int3 vInt3 = make_int3(4, 5, 6);
  float3 vFloat3 = make_float3(1, 2, 3);
  float4 vFloat4 = make_float4(1, 2, 3, 4);
  std::vector<float3> vPoints = {make_float3(7, 8, 9), make_float3(1, 1, 1)};
  std::vector<unsigned int> vLimits = {3, 2, 1};
  std::vector<int> vInts = {1};
  struct Case {
    int id;
    void* value;
    int tag;
    bool ok;
    unsigned code;  // of the warning when refused
  };
  // The first thirteen cases are accepted, among them both crossings of int and unsigned and the
  // second id of s_count. The refusals cover wrong types, a single value for a vector, a field
  // without a tag, a bound name without a field, an unbound id, tags outside the value types and a
  // null value.
  const std::vector<Case> cases = {
      {0, &vBool, 1, true, 0},     {1, &vInt, 2, true, 0},      {1, &vUInt, 3, true, 0},
      {2, &vUInt, 3, true, 0},     {2, &vInt, 2, true, 0},      {3, &vFloat, 4, true, 0},
      {4, &vString, 5, true, 0},   {5, &vInt3, 6, true, 0},     {6, &vFloat3, 7, true, 0},
      {7, &vFloat4, 8, true, 0},   {8, &vPoints, 15, true, 0},  {9, &vLimits, 11, true, 0},
      {-4, &vInt, 2, true, 0},     {1, &vFloat, 4, false, 13},  {3, &vInt, 2, false, 13},
      {0, &vInt, 2, false, 13},    {8, &vFloat3, 7, false, 13}, {9, &vInts, 10, false, 13},
      {10, &vFloat, 4, false, 13}, {11, &vInt, 2, false, 13},   {12, &vInt, 2, false, 14},
      {1, &vInt, 0, false, 13},    {1, &vInt, 17, false, 13},   {1, &vInt, 99, false, 13},
      {1, nullptr, 2, false, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " tag " + std::to_string(c.tag));
    // A new object for each case keeps an accepted set from showing in the next case.
    Settings s;
    const std::string before = Text(s);
    EXPECT_EQ(s.SetParameter(c.id, c.value, static_cast<ESerializeType>(c.tag)), c.ok);
    const auto r = TakeRecords();
    if (c.ok) {
      EXPECT_TRUE(r.empty());
      // Holds only while the value differs from the default, as -3 does from 5 for s_count; a new
      // case needs such a value too.
      EXPECT_NE(Text(s), before);
      continue;
    }
    EXPECT_EQ(Text(s), before);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 1);
    EXPECT_EQ(r[0].code, c.code);
    // Code 14 means that the id has no binding. Id 11 has one and fails later, at the field, so it
    // gives 13 like a wrong type.
    if (c.code == 14) {
      EXPECT_EQ(r[0].message,
                "SetParameter: Config Param Not Found, make sure ADD_CLIENT_ACCESSIBLE_PARAM is called");
      EXPECT_EQ(r[0].location, "Quor::BaseConfig::SetParameter:102");
    } else {
      EXPECT_EQ(r[0].message, "SetParameter: Incompatible data type with input data");
      EXPECT_EQ(r[0].location, "Quor::BaseConfig::SetParameter:108");
    }
  }
}

// Every tag against every field: accepted exactly for the field's own tag and the int/unsigned pair; an
// accepted set changes that one field and a get gives back what was set.
TEST_F(BaseConfigTest, EveryTagAgainstEveryField)
{
  // Each value differs from its default in AllValues, so a set that did nothing would fail the
  // text comparison.
  AllValues in;
  in.b = false, in.i = 21, in.u = 22, in.f = -0.25f, in.s = "set", in.i3 = make_int3(-1, -2, -3);
  in.f3 = make_float3(-4, -5, -6), in.f4 = make_float4(-7, -8, -9, -10), in.vb = {false, false, true};
  in.vi = {9}, in.vu = {7}, in.vf = {1, 2, 3}, in.vs = {"s"}, in.vi3 = {make_int3(5, 5, 5)};
  in.vf3 = {make_float3(0, 1, 0)}, in.vf4 = {make_float4(1, 1, 1, 1), make_float4(2, 2, 2, 2)};
  for (int field = 1; field <= 16; ++field) {
    for (int tag = 1; tag <= 16; ++tag) {
      SCOPED_TRACE("field " + std::to_string(field) + " tag " + std::to_string(tag));
      // The 16 equal pairs and the two crossings of tags 2 and 3 make 18 accepted pairs out of
      // 256.
      const bool fits = field == tag || ((field == 2 || field == 3) && (tag == 2 || tag == 3));
      EveryTag config;
      const std::string before = Text(config);
      EXPECT_EQ(config.SetParameter(field, in.ByTag(tag), static_cast<ESerializeType>(tag)), fits);
      EXPECT_EQ(TakeRecords().size(), fits ? 0u : 1u);
      EXPECT_EQ(config.FieldIsDeserialized(config.Name(field)), fits);
      if (!fits) {
        EXPECT_EQ(Text(config), before);
        continue;
      }
      EveryTag expected;
      // Where field and tag differ here, they are 2 and 3, both four bytes wide, so the raw bits
      // are the expected result: field 2 set with tag 3 holds the bits of 22.
      if (field == tag)
        CopyByTag(expected.v, in, tag);
      else
        std::memcpy(expected.v.ByTag(field), in.ByTag(tag), 4);
      EXPECT_EQ(Text(config), Text(expected));

      // got receives the value in the member of the tag's type, which for a crossed pair is not
      // the field's type. Equal texts also show that no other member was written.
      EveryTag got, sent;
      ASSERT_TRUE(config.GetParameter(field, got.v.ByTag(tag), static_cast<ESerializeType>(tag)));
      CopyByTag(sent.v, in, tag);
      EXPECT_EQ(Text(got), Text(sent));
    }
  }
}

TEST_F(BaseConfigTest, SetAndGetCopyValuesAndOnlySetMarksTheField)
{
  Settings s;
  int negative = -1;
  ASSERT_TRUE(s.SetParameter(2, &negative, Quor::ST_INT));  // into the unsigned field, bit for bit
  EXPECT_EQ(s.s_size, 0xFFFFFFFFu);
  EXPECT_TRUE(s.FieldIsDeserialized("s_size"));

  s.s_count = -9;
  // Reading copies bits as well: -9 comes out as 2^32 - 9, which is 0xFFFFFFF7.
  unsigned int asUnsigned = 0;
  ASSERT_TRUE(s.GetParameter(1, &asUnsigned, Quor::ST_UINT));
  EXPECT_EQ(asUnsigned, 0xFFFFFFF7u);
  EXPECT_FALSE(s.FieldIsDeserialized("s_count"));

  s.s_points = {make_float3(1, 2, 3), make_float3(4, 5, 6)};
  // Longer than the field at first, so a size of 2 afterwards shows that the content is replaced,
  // not appended to.
  std::vector<float3> out = {make_float3(9, 9, 9), make_float3(9, 9, 9), make_float3(9, 9, 9)};
  ASSERT_TRUE(s.GetParameter(8, &out, Quor::ST_VECTOR_FLOAT3));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].z, 6.0f);
  std::vector<float3> one = {make_float3(0, 0, 1)};
  ASSERT_TRUE(s.SetParameter(8, &one, Quor::ST_VECTOR_FLOAT3));
  ASSERT_EQ(s.s_points.size(), 1u);
  EXPECT_EQ(s.s_points[0].z, 1.0f);

  std::string path = "models/a";
  ASSERT_TRUE(s.SetParameter(4, &path, Quor::ST_STRING));
  std::string got;
  ASSERT_TRUE(s.GetParameter(4, &got, Quor::ST_STRING));
  EXPECT_EQ(got, "models/a");

  float3 origin = make_float3(0, 0, 0);
  s.s_origin = make_float3(1.5f, 2.5f, 3.5f);
  ASSERT_TRUE(s.GetParameter(6, &origin, Quor::ST_FLOAT3));
  EXPECT_EQ(origin.y, 2.5f);
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(BaseConfigTest, GetRefusalsLeaveTheCallersValue)
{
  Settings s;
  struct Case {
    int id;
    int tag;
    unsigned code;
    int line;
  };
  // In order: an unbound id, a bound name without a field, a float field read as int, and a vector
  // read as one float3. The last number ends the location text and tells the id lookup from the
  // type check.
  const std::vector<Case> cases = {{12, 2, 14, 127}, {11, 2, 13, 133}, {3, 2, 13, 133}, {8, 7, 13, 133}};
  for (const Case& c : cases) {
    int3 out = make_int3(77, 77, 77);  // large enough for any of the tags above
    EXPECT_FALSE(s.GetParameter(c.id, &out, static_cast<ESerializeType>(c.tag)));
    EXPECT_EQ(out.x, 77);
    const auto r = TakeRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, c.code);
    EXPECT_EQ(r[0].message, c.code == 14 ? "GetParameter: Config Param Not Found"
                                         : "GetParameter: Incompatible data type with output data");
    EXPECT_EQ(r[0].location, "Quor::BaseConfig::GetParameter:" + std::to_string(c.line));
  }
}

TEST_F(BaseConfigTest, ByNameHasNoIdLookupSoAnUnknownNameIsATypeMismatch)
{
  Settings s;
  std::string name = "s_scale";
  float scale = 4.0f;
  void* value = &scale;
  EXPECT_TRUE(s.SetParameter(name, value, Quor::ST_FLOAT));
  EXPECT_EQ(s.s_scale, 4.0f);
  float back = 0;
  void* out = &back;
  EXPECT_TRUE(s.GetParameter(name, out, Quor::ST_FLOAT));
  EXPECT_EQ(back, 4.0f);
  EXPECT_TRUE(TakeRecords().empty());

  // No id lookup takes place that could fail with 14, so the missing field gives 13. The location
  // endings 117 and 142 set these calls apart from those by id.
  std::string unknown = "s_nothing";
  EXPECT_FALSE(s.SetParameter(unknown, value, Quor::ST_FLOAT));
  EXPECT_FALSE(s.GetParameter(unknown, out, Quor::ST_FLOAT));
  const auto r = TakeRecords();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, 13u);
  EXPECT_EQ(r[0].location, "Quor::BaseConfig::SetParameter:117");
  EXPECT_EQ(r[1].code, 13u);
  EXPECT_EQ(r[1].location, "Quor::BaseConfig::GetParameter:142");
}

TEST_F(BaseConfigTest, BindingLaterOrAgainChangesWhatAnIdNames)
{
  Settings s;
  float scale = 3.0f;
  // The constructor binds no id 20, so the same call fails before Bind and succeeds after it.
  EXPECT_FALSE(s.SetParameter(20, &scale, Quor::ST_FLOAT));
  s.Bind(20, "s_scale");
  EXPECT_TRUE(s.SetParameter(20, &scale, Quor::ST_FLOAT));
  EXPECT_EQ(s.s_scale, 3.0f);
  // The new binding replaces the old one, so a float is refused now because s_count is an int.
  s.Bind(20, "s_count");
  EXPECT_FALSE(s.SetParameter(20, &scale, Quor::ST_FLOAT));
  int count = 12;
  EXPECT_TRUE(s.SetParameter(20, &count, Quor::ST_INT));
  EXPECT_EQ(s.s_count, 12);
}

TEST_F(BaseConfigTest, OverwriteConfigSubsetTakesTheSharedNamesOnly)
{
  Settings s;
  // Filled beforehand, so that the preset's empty vector would be noticed if it replaced this one.
  s.s_points = {make_float3(1, 1, 1)};
  Preset p;
  s.OverwriteConfigSubset(p);
  EXPECT_EQ(s.s_count, 50);
  EXPECT_EQ(s.s_scale, 0.123457f);   // six significant digits on the way
  EXPECT_EQ(s.s_points.size(), 1u);  // the preset's empty vector writes no line
  EXPECT_EQ(s.s_path, "data");
  EXPECT_TRUE(s.FieldIsDeserialized("s_count"));
  EXPECT_TRUE(s.FieldIsDeserialized("s_scale"));
  EXPECT_FALSE(s.FieldIsDeserialized("s_path"));
  EXPECT_FALSE(s.FieldIsDeserialized("s_flag"));
}

// A copy shares the registered storage and the id table with the original.
TEST_F(BaseConfigTest, CopiesKeepTheirFieldsPointingAtTheOriginalStorage)
{
  Settings s;
  // Copied as the base type, so copy has no s_count of its own and the set below can only land in
  // s.
  Quor::BaseConfig copy(s);
  int count = 33;
  EXPECT_TRUE(copy.SetParameter(1, &count, Quor::ST_INT));
  EXPECT_EQ(s.s_count, 33);
}
