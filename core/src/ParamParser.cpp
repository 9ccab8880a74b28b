// The settings text reader.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.
#include "ParamParser.h"

#include <sstream>

#include "quorcore/EventHandler.h"
#include "quorcore/FileRead.h"

namespace Quor {

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '"' || c == ';'; }

std::string Trim(const std::string& s)
{
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsTrimmed(s[begin])) ++begin;
  while (end > begin && IsTrimmed(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

void CutComments(std::string& line)
{
  for (const char* marker : {"//", "#", ";"}) {
    size_t at = line.find(marker);
    if (at != std::string::npos) line.erase(at);
  }
}

void RaiseWarning(unsigned int code, const std::string& message, const std::string& location)
{
  IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->Warning(code, message, location);
}

}  // namespace

bool ParamParser::AddParameterFile(const std::string& path)
{
  std::string text;
  const FileReadStatus status = ReadRegularFile(path, kSettingsTextLimit, text);
  if (status == FileReadStatus::CannotOpen) {
    RaiseWarning(18, "File Not Found: " + path, "Quor::ParamParser::AddParameterFile:72");
    return false;
  }
  if (status != FileReadStatus::Read) {
    // A device, a pipe or a huge file is no settings text: refused whole, the table stays as it was.
    RaiseWarning(18, "File Not Read: " + path + " " + FileReadReason(status, kSettingsTextLimit),
                 "Quor::ParamParser::AddParameterFile:72");
    return false;
  }
  std::istringstream file(text);
  m_dropCarriageReturn = true;
  bool result = _ParseFromStream(file);
  m_dropCarriageReturn = false;
  return result;
}

bool ParamParser::_ParseFromStream(std::istream& stream)
{
  if (stream.eof()) return true;
  std::string line;
  while (std::getline(stream, line)) {
    if (m_dropCarriageReturn && !line.empty() && line.back() == '\r') line.pop_back();
    CutComments(line);
    if (line.empty()) continue;
    line = Trim(line);
    if (line.empty()) continue;
    size_t sep = line.find(m_separator);
    if (sep == std::string::npos) {
      RaiseWarning(254, " No separator found in this line: " + line,
                   "Quor::ParamParser::_ParseFromStream:41");
      continue;
    }
    std::string key = Trim(line.substr(0, sep));
    std::string value = Trim(line.substr(sep + 1));
    if (key.empty()) {
      RaiseWarning(254, " Invalid attribute or value in this line: " + line,
                   "Quor::ParamParser::_ParseFromStream:49");
      continue;
    }
    m_values[key] = value;
  }
  return true;
}

}  // namespace Quor
