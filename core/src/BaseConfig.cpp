// Configuration objects addressed by parameter id.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.
#include "quorcore/BaseConfig.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "quorcore/EventHandler.h"

namespace Quor {

// A converter reads (set) or writes (get) one field of a configuration from or to a value of the
// converter's own type.
using FieldConverter = bool (*)(BaseConfig*, const std::string&, void*);

// Filled once per process, by tag (1 to 16); read-only afterwards. Built on first use so that a
// configuration constructed during static initialisation finds them.
std::map<int, FieldConverter>& FieldSetterTable()
{
  static std::map<int, FieldConverter> table;
  return table;
}
std::map<int, FieldConverter>& FieldGetterTable()
{
  static std::map<int, FieldConverter> table;
  return table;
}

// Files both converters of T under T's own tag, so a tag that the setters know is known to the
// getters too. The tag is worked out at compile time: float is 4, so std::vector<float> lands at 4
// + 8 = 12.
template <typename T>
struct ConverterRegistrar {
  static void Add()
  {
    const int tag = GetSerializeType<T>();
    FieldSetterTable()[tag] = &BaseConfig::_SetFieldValue<T>;
    FieldGetterTable()[tag] = &BaseConfig::_GetFieldValue<T>;
  }
};

namespace {

// The default handler is built with a throwing callback on errors alone, so that callback lets a
// warning pass and the caller still gets its false.
void RaiseWarning(unsigned int code, const std::string& message, const std::string& location)
{
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Warning(code, message, location);
}

bool IsIntegerPair(int a, int b) { return (a == ST_INT || a == ST_UINT) && (b == ST_INT || b == ST_UINT); }

// Uses find on a const table because operator[] would insert an empty entry for an unknown tag,
// and the tables are shared by all configurations.
FieldConverter FindConverter(const std::map<int, FieldConverter>& table, ESerializeType type)
{
  auto it = table.find(type);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

// Decides whether a value tagged type may be exchanged with the named field. Tags must match,
// except that int and unsigned int stand in for each other: a field of tag 2 accepts tag 3, while
// a field of tag 4 refuses tag 2. The result points into the configuration's own field table and
// is null on refusal.
TypeField* BaseConfig::_FindCompatibleField(BaseConfig* config, const std::string& name, ESerializeType type)
{
  auto it = config->m_fieldTable.find(name);
  if (it == config->m_fieldTable.end()) return nullptr;
  TypeField& field = it->second;
  if (field.type == ST_UNKNOWN || field.data == nullptr) return nullptr;
  if (field.type != type && !IsIntegerPair(field.type, type)) return nullptr;
  return &field;
}

// T follows from the caller's tag, not from the field, so value must really point to a T; nothing
// here can check that. A refused call leaves both the member and its deserialized mark as they
// were.
template <typename T>
bool BaseConfig::_SetFieldValue(BaseConfig* config, const std::string& name, void* value)
{
  if (value == nullptr) return false;
  TypeField* field = _FindCompatibleField(config, name, GetSerializeType<T>());
  if (field == nullptr) return false;
  // Differing tags get this far just for the int and unsigned int pair, so copying sizeof(int)
  // bytes fits both sides. An int of -1 put into an unsigned field reads back as 4294967295.
  if (field->type != GetSerializeType<T>())
    std::memcpy(field->data, value, sizeof(int));  // int and unsigned int, bit for bit
  else
    *static_cast<T*>(field->data) = *static_cast<const T*>(value);
  field->deserialized = true;
  return true;
}

// The output must already be a constructed T, since strings and vectors are assigned to it and not
// built in raw memory. Reading does not touch the deserialized mark.
template <typename T>
bool BaseConfig::_GetFieldValue(BaseConfig* config, const std::string& name, void* value)
{
  if (value == nullptr) return false;
  TypeField* field = _FindCompatibleField(config, name, GetSerializeType<T>());
  if (field == nullptr) return false;
  if (field->type != GetSerializeType<T>())
    std::memcpy(value, field->data, sizeof(int));
  else
    *static_cast<T*>(value) = *static_cast<const T*>(field->data);
  return true;
}

void BaseConfig::InitConverterTables()
{
  static std::once_flag once;
  // The first configuration constructed fills both tables while constructors on other threads wait
  // here. Lookups can therefore read the tables without a lock.
  std::call_once(once, [] {
    ConverterRegistrar<bool>::Add();
    ConverterRegistrar<int>::Add();
    ConverterRegistrar<unsigned int>::Add();
    ConverterRegistrar<float>::Add();
    ConverterRegistrar<std::string>::Add();
    ConverterRegistrar<int3>::Add();
    ConverterRegistrar<float3>::Add();
    ConverterRegistrar<float4>::Add();
    ConverterRegistrar<std::vector<bool>>::Add();
    ConverterRegistrar<std::vector<int>>::Add();
    ConverterRegistrar<std::vector<unsigned int>>::Add();
    ConverterRegistrar<std::vector<float>>::Add();
    ConverterRegistrar<std::vector<std::string>>::Add();
    ConverterRegistrar<std::vector<int3>>::Add();
    ConverterRegistrar<std::vector<float3>>::Add();
    ConverterRegistrar<std::vector<float4>>::Add();
  });
}

BaseConfig::BaseConfig() { InitConverterTables(); }
BaseConfig::BaseConfig(const BaseConfig& other) : Serializer(other), m_idTable(other.m_idTable)
{
  InitConverterTables();
}
BaseConfig& BaseConfig::operator=(const BaseConfig&) = default;
BaseConfig::~BaseConfig() = default;

// Binding an id again replaces its field name. The name is not checked here: if no such field is
// registered, the later access by id fails with warning 13, not 14.
void BaseConfig::_BindParamAndFieldName(int id, const std::string& fieldName) { m_idTable[id] = fieldName; }

// Tags without a converter (0, 17 and anything outside 1 to 16) are refused like a tag that does not
// fit the field.
bool BaseConfig::SetParameter(std::string& name, void*& value, ESerializeType type)
{
  // An unknown field name ends in the same warning as a wrong type, because the converter reports
  // both as false.
  FieldConverter convert = FindConverter(FieldSetterTable(), type);
  if (convert == nullptr || !convert(this, name, value)) {
    RaiseWarning(13, "SetParameter: Incompatible data type with input data",
                 "Quor::BaseConfig::SetParameter:117");
    return false;
  }
  return true;
}

bool BaseConfig::SetParameter(int id, void* value, ESerializeType type)
{
  auto it = m_idTable.find(id);
  if (it == m_idTable.end()) {
    // Code 14 means that the id was never bound; code 13 below means that the bound name or the
    // tag did not lead to a usable field.
    RaiseWarning(14, "SetParameter: Config Param Not Found, make sure ADD_CLIENT_ACCESSIBLE_PARAM is called",
                 "Quor::BaseConfig::SetParameter:102");
    return false;
  }
  FieldConverter convert = FindConverter(FieldSetterTable(), type);
  if (convert == nullptr || !convert(this, it->second, value)) {
    RaiseWarning(13, "SetParameter: Incompatible data type with input data",
                 "Quor::BaseConfig::SetParameter:108");
    return false;
  }
  return true;
}

bool BaseConfig::GetParameter(std::string& name, void*& value, ESerializeType type)
{
  FieldConverter convert = FindConverter(FieldGetterTable(), type);
  if (convert == nullptr || !convert(this, name, value)) {
    RaiseWarning(13, "GetParameter: Incompatible data type with output data",
                 "Quor::BaseConfig::GetParameter:142");
    return false;
  }
  return true;
}

bool BaseConfig::GetParameter(int id, void* value, ESerializeType type)
{
  auto it = m_idTable.find(id);
  if (it == m_idTable.end()) {
    RaiseWarning(14, "GetParameter: Config Param Not Found", "Quor::BaseConfig::GetParameter:127");
    return false;
  }
  // When the converter refuses, it returns before writing, so the caller's output keeps its
  // previous content.
  FieldConverter convert = FindConverter(FieldGetterTable(), type);
  if (convert == nullptr || !convert(this, it->second, value)) {
    RaiseWarning(13, "GetParameter: Incompatible data type with output data",
                 "Quor::BaseConfig::GetParameter:133");
    return false;
  }
  return true;
}

void BaseConfig::OverwriteConfigSubset(BaseConfig& other) { CopyFrom(other); }

}  // namespace Quor
