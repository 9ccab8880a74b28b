// Settings objects written and read as text.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.
#include "quorcore/Serializer.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ParamParser.h"
#include "quorcore/EventHandler.h"

namespace Quor {

TypeField::TypeField() : data(nullptr), deserialized(false), type(ST_UNKNOWN) {}
TypeField::TypeField(const TypeField&) = default;
TypeField::TypeField(TypeField&&) noexcept = default;
TypeField& TypeField::operator=(const TypeField&) = default;
TypeField& TypeField::operator=(TypeField&&) noexcept = default;
TypeField::~TypeField() = default;

namespace {

void RaiseWarning(unsigned int code, const std::string& message, const std::string& location)
{
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Warning(code, message, location);
}

// ---- writing ----

void EndLine(std::ostream& out) { out << '\n' << std::flush; }

// The tag alone decides how p is read. The casts are unchecked, so p has to point at the very type
// the tag stands for.
void WriteScalar(std::ostream& out, int tag, const void* p)
{
  switch (tag) {
    case ST_BOOL:
      // Read as a byte, so that any non-zero content prints as true; loading a bool that holds
      // neither 0 nor 1 would be undefined.
      out << (*static_cast<const unsigned char*>(p) != 0 ? "true" : "false");
      break;
    case ST_INT:
      out << *static_cast<const int*>(p);
      break;
    case ST_UINT:
      out << *static_cast<const unsigned int*>(p);
      break;
    case ST_FLOAT:
      // At the default stream precision six significant digits are kept: 0.123456789 is written as
      // 0.123457.
      out << *static_cast<const float*>(p);
      break;
    case ST_STRING:
      out << *static_cast<const std::string*>(p);
      break;
    case ST_INT3: {
      const int3& v = *static_cast<const int3*>(p);
      out << v.x << ' ' << v.y << ' ' << v.z;
      break;
    }
    case ST_FLOAT3: {
      const float3& v = *static_cast<const float3*>(p);
      out << v.x << ' ' << v.y << ' ' << v.z;
      break;
    }
    case ST_FLOAT4: {
      const float4& v = *static_cast<const float4*>(p);
      out << v.x << ' ' << v.y << ' ' << v.z << ' ' << v.w;
      break;
    }
    default:
      break;
  }
}

// Writes one line per element, such as "s_limits[0] = 3", with the key that ReadVector looks for.
// An empty vector writes nothing, so a reader keeps what its own vector holds.
template <typename E>
void WriteVector(std::ostream& out, const std::string& name, int scalarTag, const void* p)
{
  const std::vector<E>& v = *static_cast<const std::vector<E>*>(p);
  for (size_t i = 0; i < v.size(); ++i) {
    out << name << '[' << i << "] = ";
    const E element = v[i];  // std::vector<bool> has no addressable elements
    WriteScalar(out, scalarTag, &element);
    EndLine(out);
  }
}

// ---- reading ----

// Whether a text was taken: a malformed number is refused and the field keeps its value.
bool ReadBool(const std::string& s, bool& out)
{
  // Only these three spellings give false; any other text, an empty one included, gives true.
  out = !(s == "false" || s == "False" || s == "0");
  return true;
}

// Leading white space, a sign and decimal digits; the rest of the text is ignored.
bool ReadInt(const std::string& s, int& out)
{
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but never resets it, so an old ERANGE would make a good number
  // look out of range.
  errno = 0;
  long v = std::strtol(begin, &end, 10);
  // end == begin means that no number was found. The INT limits matter where long is wider than
  // int: "3000000000" fits a 64-bit long and is refused here.
  if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Unsigned fields take every value they can hold, so that whatever they wrote reads back; negative
// values down to the signed minimum keep their 32-bit pattern ("-1" is the all-ones value).
bool ReadUInt(const std::string& s, unsigned int& out)
{
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  // The wider type holds both ends of the accepted range, so the limits are tested before
  // narrowing: 4294967295 is taken, 4294967296 and -2147483649 are refused.
  long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < INT_MIN || v > static_cast<long long>(UINT_MAX)) return false;
  out = static_cast<unsigned int>(v);
  return true;
}

// Decimal or exponent notation, infinity and not-a-number; "1.5f" reads 1.5. Values too small for a
// normal float read as the nearest float; values too large are refused.
bool ReadFloat(const std::string& s, float& out)
{
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  float v = std::strtof(begin, &end);
  if (end == begin) return false;
  // ERANGE may also stand for a result that is too small, hence the second test: "1e39" is
  // refused, "1e-42" is kept, and a written "inf" is no range error and passes.
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

// Numbers separated by white space, after removing every 'f'; extraction stops at the first component
// that is missing or not a number, which keeps its value like the ones after it.
template <typename C>
void ReadComponents(const std::string& s, C* components, int count)
{
  std::string cleaned;
  cleaned.reserve(s.size());
  for (char c : s)
    if (c != 'f') cleaned += c;
  std::istringstream in(cleaned);
  for (int i = 0; i < count; ++i) {
    C v{};
    // A failed extraction may store zero in v, and the local keeps that away from the component.
    // For int components "1.5 2 3" gives 1 and stops at the point.
    if (!(in >> v)) break;
    components[i] = v;
  }
}

bool ReadScalar(const std::string& s, int tag, void* p)
{
  switch (tag) {
    case ST_BOOL:
      return ReadBool(s, *static_cast<bool*>(p));
    case ST_INT:
      return ReadInt(s, *static_cast<int*>(p));
    case ST_UINT:
      return ReadUInt(s, *static_cast<unsigned int*>(p));
    case ST_FLOAT:
      return ReadFloat(s, *static_cast<float*>(p));
    case ST_STRING:
      *static_cast<std::string*>(p) = s;
      return true;
    case ST_INT3: {
      int3& v = *static_cast<int3*>(p);
      // Starting from the present values, "7 8" read over (1, 1, 1) gives (7, 8, 1). The result is
      // true however many numbers were found.
      int c[3] = {v.x, v.y, v.z};
      ReadComponents(s, c, 3);
      v.x = c[0], v.y = c[1], v.z = c[2];
      return true;
    }
    case ST_FLOAT3: {
      float3& v = *static_cast<float3*>(p);
      float c[3] = {v.x, v.y, v.z};
      ReadComponents(s, c, 3);
      v.x = c[0], v.y = c[1], v.z = c[2];
      return true;
    }
    case ST_FLOAT4: {
      float4& v = *static_cast<float4*>(p);
      float c[4] = {v.x, v.y, v.z, v.w};
      ReadComponents(s, c, 4);
      v.x = c[0], v.y = c[1], v.z = c[2], v.w = c[3];
      return true;
    }
    default:
      return false;
  }
}

void WarnMalformed(const std::string& key, const std::string& value)
{
  RaiseWarning(12, "field: " + key + " cannot take the value \"" + value + "\", use def value",
               "Quor::Serializer::_DeserializeFromParser:160");
}

// Elements are read into a fresh vector and replace the field's content only when element 0 is present
// and every element converts; the field is read when it is non-empty afterwards.
template <typename E>
bool ReadVector(const ParamParser& parser, const std::string& name, int scalarTag, void* p)
{
  std::vector<E>& target = *static_cast<std::vector<E>*>(p);
  std::vector<E> read;
  // The first absent key ends the vector: with [0], [1] and [3] in the text, two elements are read
  // and [3] is ignored.
  for (size_t i = 0;; ++i) {
    std::string key = name + "[" + std::to_string(i) + "]";
    const std::string* value = parser.Find(key);
    if (value == nullptr) break;
    // Starts from zero, so components missing from an element's text become 0 and are not taken
    // from the old element.
    E element{};
    if (!ReadScalar(*value, scalarTag, &element)) {
      // One bad element rejects the whole vector; target has not been touched yet.
      WarnMalformed(key, *value);
      return false;
    }
    read.push_back(element);
  }
  if (!read.empty()) target.swap(read);
  return !target.empty();
}

}  // namespace

Serializer::Serializer() = default;
// Copies take the data pointers as they are. The entries of a copy still read and write the
// members that the original registered, so the original has to outlive such use.
Serializer::Serializer(const Serializer&) = default;
Serializer& Serializer::operator=(const Serializer&) = default;
Serializer::~Serializer() = default;

void Serializer::Print() { _SerializeToOutStream(std::cout); }

void Serializer::SerializeToString(std::string& out)
{
  std::ostringstream stream;
  _SerializeToOutStream(stream);
  out = stream.str();
}

void Serializer::SerializeToFile(const std::string& path)
{
  // Old content is dropped before the fields are written. A path that cannot be opened ends the
  // call without an event.
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) return;
  _SerializeToOutStream(file);
}

void Serializer::DeserializeFromString(const std::string& text)
{
  ParamParser parser;
  std::istringstream stream(text);
  parser._ParseFromStream(stream);
  _DeserializeFromParser(&parser);
}

bool Serializer::DeserializeFromFile(const std::string& path)
{
  ParamParser parser;
  // This warning follows the parser's own, and the fields keep their values and marks.
  if (!parser.AddParameterFile(path)) {
    RaiseWarning(18, "Cannot deserialize data from file, use default values",
                 "Quor::Serializer::DeserializeFromFile:45");
    return false;
  }
  _DeserializeFromParser(&parser);
  return true;
}

bool Serializer::FieldIsDeserialized(const std::string& name)
{
  auto it = m_fieldTable.find(name);
  // An unknown name answers false, just like a known field that has not been read.
  return it != m_fieldTable.end() && it->second.deserialized;
}

// The values travel as text: fields are matched by name, names the other object lacks are skipped,
// and an empty vector changes nothing there. The qualified calls use these versions even where a
// derived class overrides them.
void Serializer::CopyTo(Serializer& other)
{
  std::string text;
  Serializer::SerializeToString(text);
  other.Serializer::DeserializeFromString(text);
}

void Serializer::CopyFrom(Serializer& other)
{
  std::string text;
  other.Serializer::SerializeToString(text);
  Serializer::DeserializeFromString(text);
}

void Serializer::_SerializeToOutStream(std::ostream& out)
{
  for (auto& entry : m_fieldTable) {
    const TypeField& field = entry.second;
    const int tag = field.type;
    // The scalar tags form one unbroken range; a tag added inside it has to be handled in
    // WriteScalar and ReadScalar.
    if (tag >= ST_BOOL && tag <= ST_FLOAT4) {
      out << field.name << " = ";
      WriteScalar(out, tag, field.data);
      EndLine(out);
      continue;
    }
    switch (tag) {
      case ST_VECTOR_BOOL:
        WriteVector<bool>(out, field.name, ST_BOOL, field.data);
        break;
      case ST_VECTOR_INT:
        WriteVector<int>(out, field.name, ST_INT, field.data);
        break;
      case ST_VECTOR_UINT:
        WriteVector<unsigned int>(out, field.name, ST_UINT, field.data);
        break;
      case ST_VECTOR_FLOAT:
        WriteVector<float>(out, field.name, ST_FLOAT, field.data);
        break;
      case ST_VECTOR_STRING:
        WriteVector<std::string>(out, field.name, ST_STRING, field.data);
        break;
      case ST_VECTOR_INT3:
        WriteVector<int3>(out, field.name, ST_INT3, field.data);
        break;
      case ST_VECTOR_FLOAT3:
        WriteVector<float3>(out, field.name, ST_FLOAT3, field.data);
        break;
      case ST_VECTOR_FLOAT4:
        WriteVector<float4>(out, field.name, ST_FLOAT4, field.data);
        break;
      case ST_SERIALIZER:
        // A nested object writes into the same flat text without a prefix. A name used at both
        // levels appears twice, and the parser keeps the later line.
        static_cast<Serializer*>(field.data)->_SerializeToOutStream(out);
        break;
      default:
        break;
    }
  }
}

// parserPtr must point at a ParamParser, as the cast is unchecked. Marks are set here but not
// cleared, so a field read by an earlier load stays marked when a later text lacks it.
void Serializer::_DeserializeFromParser(void* parserPtr)
{
  const ParamParser& parser = *static_cast<const ParamParser*>(parserPtr);
  for (auto& entry : m_fieldTable) {
    TypeField& field = entry.second;
    const int tag = field.type;
    if (tag >= ST_BOOL && tag <= ST_FLOAT4) {
      const std::string* value = parser.Find(field.name);
      // A text may give only some of the settings, so an absent key raises no warning.
      if (value == nullptr) continue;
      if (ReadScalar(*value, tag, field.data))
        field.deserialized = true;
      else
        WarnMalformed(field.name, *value);
      continue;
    }
    bool found = false;
    switch (tag) {
      case ST_VECTOR_BOOL:
        found = ReadVector<bool>(parser, field.name, ST_BOOL, field.data);
        break;
      case ST_VECTOR_INT:
        found = ReadVector<int>(parser, field.name, ST_INT, field.data);
        break;
      case ST_VECTOR_UINT:
        found = ReadVector<unsigned int>(parser, field.name, ST_UINT, field.data);
        break;
      case ST_VECTOR_FLOAT:
        found = ReadVector<float>(parser, field.name, ST_FLOAT, field.data);
        break;
      case ST_VECTOR_STRING:
        found = ReadVector<std::string>(parser, field.name, ST_STRING, field.data);
        break;
      case ST_VECTOR_INT3:
        found = ReadVector<int3>(parser, field.name, ST_INT3, field.data);
        break;
      case ST_VECTOR_FLOAT3:
        found = ReadVector<float3>(parser, field.name, ST_FLOAT3, field.data);
        break;
      case ST_VECTOR_FLOAT4:
        found = ReadVector<float4>(parser, field.name, ST_FLOAT4, field.data);
        break;
      case ST_SERIALIZER:
        // The nested object looks up its own names in the same table. This field is marked even if
        // none was present; the nested marks tell which were.
        static_cast<Serializer*>(field.data)->_DeserializeFromParser(parserPtr);
        found = true;
        break;
      default:
        // Raised on each load for a field of unknown type, whether or not the text names it.
        RaiseWarning(12, "filed:" + field.name + " is not set, use def value",
                     "Quor::Serializer::_DeserializeFromParser:151");
        continue;
    }
    if (found) field.deserialized = true;
  }
}

}  // namespace Quor
