// Messages, lists of messages and parameter lists.
#pragma once

#include <atomic>

#include "state.hpp"

namespace zpr::msgsvc {

// One message of a tree. A tree lives while any of its messages is referenced from outside
// it, as garbage-collected messages would: the count is of outside references only, the
// links between parent and children are plain pointers, and the last outside release in a
// tree frees the whole tree. Counting and linking are under the service's lock, so no
// message is handed out while its tree is being freed.
class Message final : public ServiceObject<Message, IComCreatedMessage, IComMessageInfo, IComMessageDefinition> {
 public:
  struct Content {
    std::int64_t code = 0;
    std::int32_t severity = Info, dialogFormat = 0, module = 0, subModule = 0;
    std::string moduleName;
    std::vector<std::string> parameters;
  };
  explicit Message(Content content);  // takes an id; call ok() to see whether one was free
  // A message with no content, for a parent of others.
  static com::ComPtr<Message> empty(std::int32_t module, std::int32_t subModule, std::string moduleName);
  ~Message() override;
  bool ok() const { return id_ != 0; }

  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Reserved7() override { return com::E_NOTIMPL; }
  HRESULT GetText(BSTR language, std::int32_t flags, BSTR* text) override;
  HRESULT AddChild(IComMessage* child) override;
  HRESULT Reserved10() override { return com::E_NOTIMPL; }
  HRESULT get_Parent(IComMessage** parent) override;
  HRESULT Reserved12() override { return com::E_NOTIMPL; }
  HRESULT get_Info(IComMessageInfo** info) override;
  HRESULT Reserved14() override { return com::E_NOTIMPL; }
  HRESULT get_Children(IComMessageList** children) override;
  HRESULT Reserved16() override { return com::E_NOTIMPL; }
  HRESULT Reserved17() override { return com::E_NOTIMPL; }
  HRESULT get_ChildCount(std::int32_t* count) override;

  HRESULT get_Definition(IComMessageDefinition** definition) override;
  HRESULT Reserved8() override { return com::E_NOTIMPL; }
  HRESULT Reserved9() override { return com::E_NOTIMPL; }
  HRESULT Reserved11() override { return com::E_NOTIMPL; }
  HRESULT Reserved13() override { return com::E_NOTIMPL; }
  HRESULT get_MessageId(std::int32_t* id) override;

  HRESULT get_Code(std::int64_t* code) override;
  HRESULT get_DialogFormat(std::int32_t* format) override;
  HRESULT get_Flag(bool* flag) override;
  HRESULT get_Severity(std::int32_t* severity) override;
  HRESULT get_Category(std::int32_t* category) override;

  std::string text() const;
  std::uint16_t id() const { return id_; }
  const Content& content() const { return content_; }
  // Under the service's lock: appends after the last child, or after `after` when given.
  HRESULT adopt(Message* child, Message* after = nullptr);
  Message* parent() const { return parent_; }
  static Message* from(IUnknown* p);

 private:
  bool isAncestorOf(const Message* m) const;
  void detachFromParent();
  // Under the lock: frees the tree of m when none of its messages is referenced from outside.
  static void collect(Message* m);

  ULONG count_ = 1;
  std::uint16_t id_ = 0;
  Content content_;
  Message* parent_ = nullptr;
  std::vector<Message*> children_;
};

class MessageList final : public ServiceObject<MessageList, IComMessageList> {
 public:
  HRESULT get_Count(std::int32_t* count) override;
  HRESULT Item(std::int32_t index, IComMessage** message) override;
  HRESULT Add(IComMessage* message) override;
  std::vector<com::ComPtr<Message>> items() const;

 private:
  mutable std::mutex mutex_;
  std::vector<com::ComPtr<Message>> items_;
};

class ParameterList final : public ServiceObject<ParameterList, IComParameterList> {
 public:
  HRESULT Append(const VARIANT& parameter) override;
  HRESULT AppendNamed(const VARIANT& parameter, BSTR name) override;
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace zpr::msgsvc
