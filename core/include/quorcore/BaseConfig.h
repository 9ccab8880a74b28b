// A Serializer whose fields outside code also reads and writes by integer parameter id (or by field
// name), passing an untyped pointer and the type tag of what it points to. The settings objects of the
// reconstruction, the depth meshing and the refinement derive from it: they register their fields, bind
// their ids in their constructors and forward their owners' parameter calls here.
#pragma once

#include <map>
#include <string>

#include "QuorCoreLibExport.h"
#include "quorcore/Serializer.h"

namespace Quor {

class QUOR_CORE_API BaseConfig : public Serializer {
public:
  BaseConfig();
  BaseConfig(const BaseConfig&);
  BaseConfig& operator=(const BaseConfig&);
  ~BaseConfig() override;

  // value points to an object of the tag's type (bool, int, unsigned int, float, std::string, int3,
  // float3, float4 or a std::vector of one of these): read by a set, written by a get. int and unsigned
  // int fields accept each other's tag and copy the 32 bits. A failure raises a warning (14: the id is
  // not bound; 13: no such field, or a tag that does not fit) and leaves everything unchanged.
  virtual bool SetParameter(std::string& name, void*& value, ESerializeType type);
  virtual bool SetParameter(int id, void* value, ESerializeType type);
  virtual bool GetParameter(std::string& name, void*& value, ESerializeType type);
  virtual bool GetParameter(int id, void* value, ESerializeType type);
  // Takes every field whose name other also has, through the text form (floats keep six significant
  // digits).
  virtual void OverwriteConfigSubset(BaseConfig& other);

  // Fills the process-wide converter tables once; every constructor calls it.
  static void InitConverterTables();

protected:
  // Binds id to a field name, replacing an earlier binding of the id.
  void _BindParamAndFieldName(int id, const std::string& fieldName);

  std::map<int, std::string> m_idTable;

private:
  template <typename T>
  static bool _SetFieldValue(BaseConfig* config, const std::string& name, void* value);
  template <typename T>
  static bool _GetFieldValue(BaseConfig* config, const std::string& name, void* value);
  static TypeField* _FindCompatibleField(BaseConfig* config, const std::string& name, ESerializeType type);

  template <typename T>
  friend struct ConverterRegistrar;
};

}  // namespace Quor
