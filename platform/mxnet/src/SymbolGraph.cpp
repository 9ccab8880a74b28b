// The symbol JSON: {"nodes": [{"op", "name", "attrs", "inputs": [[node, output, version], ...]}, ...],
// "arg_nodes": [...], "heads": [[node, output, version], ...], "attrs": {...}}.
#include <json/json.h>

#include <memory>
#include <sstream>

#include "MXNetFiles.h"

namespace quormx {

namespace {

// The bound is exclusive and chosen by the caller. A third number, the version, may be present and
// is ignored.
bool ReadEntry(const Json::Value& v, int nodeCount, std::pair<int, int>& entry)
{
  if (!v.isArray() || v.size() < 2 || !v[0].isIntegral() || !v[1].isIntegral()) return false;
  entry = {v[0].asInt(), v[1].asInt()};
  return entry.first >= 0 && entry.first < nodeCount && entry.second >= 0;
}

}  // namespace

bool ParseSymbol(const std::string& json, SymbolGraph& graph, std::string& error)
{
  // Drops what an earlier parse left. After a refusal the graph may hold the nodes read so far, so
  // use it only on true.
  graph = SymbolGraph();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parseErrors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &parseErrors))
    return error = "symbol file is not JSON: " + parseErrors, false;
  // The object test comes first, because looking up a member by name in an array or a number is an
  // error in JsonCpp.
  if (!root.isObject() || !root["nodes"].isArray() || !root["heads"].isArray())
    return error = "symbol file has no \"nodes\" or \"heads\"", false;
  const Json::Value& nodes = root["nodes"];
  const int count = static_cast<int>(nodes.size());
  for (int i = 0; i < count; ++i) {
    const Json::Value& n = nodes[i];
    if (!n.isObject() || !n["op"].isString() || !n["name"].isString())
      return error = "node " + std::to_string(i) + " has no \"op\" or \"name\"", false;
    SymbolNode node;
    node.op = n["op"].asString();
    node.name = n["name"].asString();
    // The attributes may stand under any of these keys and are merged into one map. If a name
    // occurs under two of them, the later key in this list wins, so "param" overrides "attrs".
    for (const char* key : {"attrs", "attr", "param"}) {
      // A missing key reads as null in a const value, and the next line skips it.
      const Json::Value& a = n[key];
      if (!a.isObject()) continue;
      for (const std::string& name : a.getMemberNames()) {
        // Numbers are not converted: "num_filter": "3" is taken, "num_filter": 3 is refused.
        if (!a[name].isString())
          return error = "attribute " + name + " of node " + node.name + " is not text", false;
        node.attrs[name] = a[name].asString();
      }
    }
    const Json::Value& inputs = n["inputs"];
    // Missing inputs are allowed and mean none, as for a variable; the loop below then runs zero
    // times.
    if (!inputs.isNull() && !inputs.isArray())
      return error = "inputs of node " + node.name + " malformed", false;
    for (const Json::Value& in : inputs) {
      // Passing i as the count enforces the order: node 2 may read nodes 0 and 1 but not itself,
      // so no cycle can be formed and node 0 cannot have inputs.
      std::pair<int, int> e;
      // Inputs refer to earlier nodes only: the list is in topological order.
      if (!ReadEntry(in, i, e)) return error = "input of node " + node.name + " malformed", false;
      node.inputs.push_back(e);
    }
    graph.nodes.push_back(std::move(node));
  }
  // A missing list is accepted and leaves argNodes empty, while "heads" was required above.
  for (const Json::Value& a : root["arg_nodes"]) {
    if (!a.isIntegral() || a.asInt() < 0 || a.asInt() >= count) return error = "arg_nodes malformed", false;
    graph.argNodes.push_back(a.asInt());
  }
  for (const Json::Value& h : root["heads"]) {
    std::pair<int, int> e;
    if (!ReadEntry(h, count, e)) return error = "heads malformed", false;
    graph.heads.push_back(e);
  }
  if (graph.heads.empty()) return error = "symbol has no heads", false;
  return true;
}

int SymbolWriter::Variable(const std::string& name)
{
  SymbolNode n;
  n.op = "null";
  n.name = name;
  // The size before the push is the index the new node is about to get.
  m_graph.argNodes.push_back(static_cast<int>(m_graph.nodes.size()));
  m_graph.nodes.push_back(n);
  return static_cast<int>(m_graph.nodes.size()) - 1;
}

int SymbolWriter::Op(const std::string& op, const std::string& name,
                     const std::map<std::string, std::string>& attrs, const std::vector<int>& inputs)
{
  SymbolNode n;
  n.op = op;
  n.name = name;
  n.attrs = attrs;
  // The inputs are node indices as returned by Variable and Op, and output 0 of each is taken;
  // other outputs cannot be named here.
  for (int i : inputs) n.inputs.emplace_back(i, 0);
  m_graph.nodes.push_back(n);
  return static_cast<int>(m_graph.nodes.size()) - 1;
}

std::string SymbolWriter::Json(int head) const
{
  Json::Value root(Json::objectValue);
  Json::Value nodes(Json::arrayValue);
  // Nodes are written in the order they were added, because the inputs refer to them by position.
  for (const SymbolNode& n : m_graph.nodes) {
    Json::Value v(Json::objectValue);
    v["op"] = n.op;
    v["name"] = n.name;
    if (!n.attrs.empty()) {
      Json::Value a(Json::objectValue);
      for (const auto& [k, value] : n.attrs) a[k] = value;
      v["attrs"] = a;
    }
    Json::Value in(Json::arrayValue);
    for (const auto& [node, output] : n.inputs) {
      Json::Value e(Json::arrayValue);
      e.append(node);
      e.append(output);
      // The version, which ReadEntry does not look at.
      e.append(0);
      in.append(e);
    }
    v["inputs"] = in;
    nodes.append(v);
  }
  root["nodes"] = nodes;
  Json::Value args(Json::arrayValue);
  for (int a : m_graph.argNodes) args.append(a);
  root["arg_nodes"] = args;
  Json::Value rowPtr(Json::arrayValue);
  // One entry more than there are nodes, counting one output for each: three nodes give 0, 1, 2,
  // 3. ParseSymbol does not read it.
  for (size_t i = 0; i <= m_graph.nodes.size(); ++i) rowPtr.append(static_cast<int>(i));
  root["node_row_ptr"] = rowPtr;
  // The heads are a list of entries, so the single head is wrapped twice: [[head, 0, 0]].
  Json::Value heads(Json::arrayValue), h(Json::arrayValue);
  h.append(head);
  h.append(0);
  h.append(0);
  heads.append(h);
  root["heads"] = heads;
  Json::Value version(Json::arrayValue);
  version.append("int");
  version.append(10200);
  root["attrs"]["mxnet_version"] = version;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, root);
}

}  // namespace quormx
