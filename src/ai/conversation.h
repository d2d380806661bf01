// The history of one chat with the model, kept in the wire form of its protocol: every message
// is encoded once when it is appended and sent as those bytes on every later request. It keeps
// the order of a chat (question, reply, answers to the reply's tool calls, reply, ...) and is
// saved and loaded as one JSON document. Its owner serialises every use.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "ai/types.h"

namespace qv::ai {

class Conversation {
 public:
  const std::string& Protocol() const { return proto_; }
  size_t Len() const { return msgs_.size(); }
  bool NeedsReply() const {
    int k = Last();
    return k == 1 || k == 3;
  }
  bool UndoUser();
  Status AddUser(const std::string& text);
  Status AddResult(const Result& r);
  Status AddToolResults(const std::vector<ToolResult>& results);
  Status Save(std::ostream& out) const;
  std::string SaveText() const;
  static qv::Result<Conversation> Load(std::string_view doc);

  // Read by the client and the protocol adapters.
  const std::string& SysRaw() const { return sys_raw_; }
  const std::string& ToolRaw() const { return tool_raw_; }
  const std::vector<std::string>& Messages() const { return msgs_; }
  bool Eager() const { return eager_; }
  bool HasReply() const;
  int Last() const { return kinds_.empty() ? 0 : kinds_.back(); }
  // Turns eager tool streaming off and encodes the tools again.
  void DropEager() {
    eager_ = false;
    EncodeFixed();
  }

 private:
  friend qv::Result<Conversation> NewConversation(std::string proto, std::string system,
                                                  std::vector<Tool> tools, bool eager,
                                                  bool tool_name);
  void EncodeFixed();

  std::string proto_;
  bool eager_ = false;
  bool tool_name_ = false;
  std::string system_;
  std::vector<Tool> tools_;
  bool had_tools_ = false;  // made with a tool list (written as a list, not null)
  std::string sys_raw_, tool_raw_;
  std::vector<std::string> msgs_;
  std::vector<uint8_t> kinds_;
  std::vector<ToolCall> pending_;
};

qv::Result<Conversation> NewConversation(std::string proto, std::string system,
                                         std::vector<Tool> tools, bool eager, bool tool_name);

}  // namespace qv::ai
