// Turns settings text into a table of keys and values: one entry per line, a key, '=' and a value, with
// comments after "//", "#" or ";". Lives for one load of a Serializer.
#pragma once

#include <istream>
#include <map>
#include <string>

namespace Quor {

class ParamParser {
public:
  ParamParser() = default;

  // False (after a warning) when the file cannot be opened; the table is unchanged then.
  bool AddParameterFile(const std::string& path);
  // Adds every valid line of the stream; always true.
  bool _ParseFromStream(std::istream& stream);

  // Null when the key is absent.
  const std::string* Find(const std::string& key) const
  {
    auto it = m_values.find(key);
    return it == m_values.end() ? nullptr : &it->second;
  }

  const std::map<std::string, std::string>& Values() const { return m_values; }

private:
  std::map<std::string, std::string> m_values;
  char m_separator = '=';
  // Files may come with CR LF line ends; text given as a string is split at line feeds only.
  bool m_dropCarriageReturn = false;
};

}  // namespace Quor
