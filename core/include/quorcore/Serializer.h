// The base of every settings object of the system. A derived class registers some of its members as
// named, typed fields; the serializer writes them as text lines of a name, " = " and a value, and reads
// such lines back into the members. Copying settings between objects also goes through this text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "QuorCoreLibExport.h"
#include "quorgpu/VectorTypes.h"

namespace Quor {

// Type tags of fields; the numbers also travel across libraries as the tag of a value passed by
// parameter id (BaseConfig).
enum ESerializeType : int32_t {
  ST_UNKNOWN = 0,  // not written; reading it raises a warning
  ST_BOOL = 1,
  ST_INT = 2,
  ST_UINT = 3,
  ST_FLOAT = 4,
  ST_STRING = 5,
  ST_INT3 = 6,
  ST_FLOAT3 = 7,
  ST_FLOAT4 = 8,
  ST_VECTOR_BOOL = 9,
  ST_VECTOR_INT = 10,
  ST_VECTOR_UINT = 11,
  ST_VECTOR_FLOAT = 12,
  ST_VECTOR_STRING = 13,
  ST_VECTOR_INT3 = 14,
  ST_VECTOR_FLOAT3 = 15,
  ST_VECTOR_FLOAT4 = 16,
  ST_SERIALIZER = 17  // a nested Serializer, registered with _AddSerializerField
};

namespace detail {
template <typename T>
struct ScalarSerializeType {
  static constexpr int value = std::is_same<T, bool>::value           ? 1
                               : std::is_same<T, int>::value          ? 2
                               : std::is_same<T, unsigned int>::value ? 3
                               : std::is_same<T, float>::value        ? 4
                               : std::is_same<T, std::string>::value  ? 5
                               : std::is_same<T, int3>::value         ? 6
                               : std::is_same<T, float3>::value       ? 7
                               : std::is_same<T, float4>::value       ? 8
                                                                      : 0;
};
template <typename T>
struct SerializeTypeOf {
  static constexpr int value = ScalarSerializeType<std::remove_cv_t<T>>::value;
};
template <typename E, typename A>
struct SerializeTypeOf<std::vector<E, A>> {
  static constexpr int scalar = ScalarSerializeType<std::remove_cv_t<E>>::value;
  static constexpr int value = scalar == 0 ? 0 : scalar + 8;
};
template <typename E, typename A>
struct SerializeTypeOf<const std::vector<E, A>> : SerializeTypeOf<std::vector<E, A>> {
};
}  // namespace detail

// The tag of a member type: 1 to 8 for the scalar types, 9 to 16 for vectors of them, 0 otherwise.
template <typename T>
ESerializeType GetSerializeType()
{
  return static_cast<ESerializeType>(detail::SerializeTypeOf<T>::value);
}

// One entry of a serializer's field table.
struct QUOR_CORE_API TypeField {
  TypeField();
  TypeField(const TypeField&);
  TypeField(TypeField&&) noexcept;
  TypeField& operator=(const TypeField&);
  TypeField& operator=(TypeField&&) noexcept;
  ~TypeField();

  void* data;         // the member inside the derived object; borrowed
  bool deserialized;  // set when the value came from text, or by id or name
  std::string name;   // the key of the value
  ESerializeType type;
};

class QUOR_CORE_API Serializer {
public:
  Serializer();
  Serializer(const Serializer&);
  Serializer& operator=(const Serializer&);
  virtual ~Serializer();

  // The text form on standard output, with whatever formatting the stream has.
  virtual void Print();
  virtual void SerializeToString(std::string& out);
  // Nothing is reported when the file cannot be written.
  virtual void SerializeToFile(const std::string& path);
  virtual void DeserializeFromString(const std::string& text);
  // False (after two warnings) when the file cannot be opened.
  virtual bool DeserializeFromFile(const std::string& path);
  virtual bool FieldIsDeserialized(const std::string& name);
  // Through the text form: other takes the fields whose names this object writes.
  virtual void CopyTo(Serializer& other);
  virtual void CopyFrom(Serializer& other);

protected:
  template <typename T>
  void _AddField(T* member, const std::string& name)
  {
    TypeField field;
    field.data = const_cast<void*>(static_cast<const void*>(member));
    field.deserialized = false;
    field.name = name;
    field.type = GetSerializeType<T>();
    m_fieldTable[name] = field;
  }

  // The same registration, given the member itself.
  template <typename T>
  void AddField(T& member, const std::string& name)
  {
    _AddField(&member, name);
  }

  // Registers a nested settings object: its fields are written and read as if they were this object's,
  // at the place where name sorts.
  void _AddSerializerField(Serializer* nested, const std::string& name)
  {
    TypeField field;
    field.data = nested;
    field.deserialized = false;
    field.name = name;
    field.type = ST_SERIALIZER;
    m_fieldTable[name] = field;
  }

  // Ordered by std::string's less-than, which is the order of the written lines.
  std::map<std::string, TypeField> m_fieldTable;

private:
  void _SerializeToOutStream(std::ostream& out);
  // parser: the ParamParser holding the parsed text.
  void _DeserializeFromParser(void* parser);
};

}  // namespace Quor
