// The server's object for one sequence in the engine: a copy of the engine's information
// record, the sequence commands, the polling step that turns state changes, the last
// exception and the standard output into events of its collection, and the one connection
// point through which a single client answers the sequence's host calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BoardObject.hpp"
#include "DataStreams.hpp"
#include "zpr/com/connection.hpp"

namespace zpr::manager {

using com::BSTR;
using com::IDispatch;
using com::SAFEARRAY;

constexpr com::CLSID CLSID_Sequence = com::guid("{9BE08E74-8EB5-4E20-B20B-08195BF5782E}");
constexpr com::IID IID_IRTSequence = com::guid("{C3C276B5-3FBC-42E0-83D6-FFDF8B29D823}");
constexpr com::IID IID_IRTExecutionError = com::guid("{E292B7E7-5989-40C4-A6DD-C45E9AEDA1F2}");
constexpr com::IID IID_IRTSequenceEvents = com::guid("{B8CD8975-05E9-44CE-996F-6175AACB969B}");

struct IRTExecutionError : IDispatch {
  using Base = IDispatch;
  static constexpr com::IID iid = IID_IRTExecutionError;
  static const com::InterfaceInfo& info();
  virtual HRESULT get_Traceback(BSTR* text) = 0;
  virtual HRESULT get_ExceptionType(BSTR* text) = 0;
  virtual HRESULT get_ExceptionText(BSTR* text) = 0;
};

struct IRTSequence : IDispatch {
  using Base = IDispatch;
  static constexpr com::IID iid = IID_IRTSequence;
  static const com::InterfaceInfo& info();
  virtual HRESULT get_FileName(BSTR* name) = 0;
  virtual HRESULT get_Id(std::int32_t* id) = 0;
  virtual HRESULT get_ExecutionError(IRTExecutionError** error) = 0;
  virtual HRESULT get_State(std::int32_t* state) = 0;
  virtual HRESULT get_Channel(std::int32_t* channel) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT Continue() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Start(SAFEARRAY* arguments) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT get_Priority(std::int32_t* priority) = 0;
  virtual HRESULT get_Description(BSTR* description) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT get_DataStreams(IDispatch** streams) = 0;
};

// The client's sink of one sequence: it answers the sequence's host calls.
struct IRTSequenceEvents : IDispatch {
  using Base = IDispatch;
  static constexpr com::IID iid = IID_IRTSequenceEvents;
  static const com::InterfaceInfo& info();
  // Whatever the client returns comes back; only a byte array is a pickle to pass on.
  virtual HRESULT OnHostCall(SAFEARRAY* request, com::VARIANT* result) = 0;
};

// State names as the messages give them.
std::string SequenceStateName(std::int32_t state);
// A NUL-terminated ANSI text of a board record's field, never read beyond the field.
std::string FieldText(const char* field, std::size_t size);
// A board text of exactly that length as UTF-8: valid UTF-8 (what the board's interpreter
// writes) as it is, other bytes through the thread's code page.
std::string AnsiText(const char* bytes, std::size_t length);
// The bytes of a pickled-arguments array: only a one-byte element type gives bytes.
std::vector<std::uint8_t> ArgumentBytes(SAFEARRAY* arguments);

class VtCExecutionError final : public com::Dispatch<VtCExecutionError, IRTExecutionError, com::ISupportErrorInfo> {
 public:
  VtCExecutionError(std::string traceback, std::string type, std::string text)
      : traceback_(std::move(traceback)), type_(std::move(type)), text_(std::move(text)) {}
  HRESULT get_Traceback(BSTR* text) override { return copy(traceback_, text); }
  HRESULT get_ExceptionType(BSTR* text) override { return copy(type_, text); }
  HRESULT get_ExceptionText(BSTR* text) override { return copy(text_, text); }
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override {
    return riid == IRTExecutionError::iid ? com::S_OK : com::S_FALSE;
  }

 private:
  static HRESULT copy(const std::string& field, BSTR* out) {
    if (!out) return com::E_POINTER;
    *out = com::bstrFromUtf8(field);
    return com::S_OK;
  }
  std::string traceback_, type_, text_;
};

class VtCSequences;
class VtCSequence;

// The sequence's one sink. A slot held by a client whose process has gone is freed when the
// next client connects.
class VtCSequenceEventPoint final : public com::IConnectionPoint {
 public:
  explicit VtCSequenceEventPoint(VtCSequence& owner) : owner_(owner) {}
  HRESULT QueryInterface(com::REFIID riid, void** out) override;
  com::ULONG AddRef() override;
  com::ULONG Release() override;
  HRESULT GetConnectionInterface(com::IID* iid) override;
  HRESULT GetConnectionPointContainer(com::IConnectionPointContainer** out) override;
  HRESULT Advise(com::IUnknown* sink, com::DWORD* cookie) override;
  HRESULT Unadvise(com::DWORD cookie) override;
  HRESULT EnumConnections(void** out) override;

  com::ComPtr<com::IUnknown> sink() const { return sink_; }
  void release() { sink_.reset(); }

 private:
  VtCSequence& owner_;
  com::ComPtr<com::IUnknown> sink_;
};

class VtCSequence final
    : public com::Dispatch<VtCSequence, IRTSequence, com::ISupportErrorInfo, com::IConnectionPointContainer>,
      public VtCBoardObject {
 public:
  VtCSequence();
  ~VtCSequence() override;

  HRESULT get_FileName(BSTR* name) override;
  HRESULT get_Id(std::int32_t* id) override;
  HRESULT get_ExecutionError(IRTExecutionError** error) override;
  HRESULT get_State(std::int32_t* state) override;
  HRESULT get_Channel(std::int32_t* channel) override;
  HRESULT get_Name(BSTR* name) override;
  HRESULT Continue() override;
  HRESULT Pause() override;
  HRESULT Start(SAFEARRAY* arguments) override;
  HRESULT Stop() override;
  HRESULT get_Priority(std::int32_t* priority) override;
  HRESULT get_Description(BSTR* description) override;
  HRESULT Close() override;
  HRESULT get_DataStreams(IDispatch** streams) override;
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override;
  HRESULT EnumConnectionPoints(void** out) override;
  HRESULT FindConnectionPoint(com::REFIID riid, com::IConnectionPoint** out) override;

  HRESULT FinalConstruct();
  // The polling step.
  HRESULT Execute() override;
  // The board is going: the data streams stop and let go of it, the pipes close, and every
  // later use fails.
  void DetachAll();
  // The name of the information record: the engine names its sequences.
  std::string GetName() override;

  // Engine reads on the Script Control pipe.
  HRESULT ReadState(rt_sequence_state& state);
  HRESULT ReadInfo(rt_sequence_info& info);
  HRESULT ReadException(rt_sequence_exception& exception);
  // One read of the Standard Out pipe into the list.
  HRESULT ReadOutput(VtCHostMessageQueue& queue, std::vector<std::string>& texts);
  // The sequence's data streams: started before the run command, stopped after a stop and
  // when the sequence leaves Running and Paused (invalidated when it ended in Error).
  HRESULT StartDataStreams();
  void StopDataStreams(bool invalidate);
  VtCDataStreams* dataStreams() const { return streams_.get(); }

  void SetParent(VtCSequences* parent) { parent_ = parent; }
  VtCSequences* parent() const { return parent_; }
  // The connected client's sink (the host-call callback), or null.
  com::ComPtr<com::IUnknown> connectedSink() const { return events_.sink(); }
  // The archive the client named, shown as the file name while the engine holds the
  // private copy the collection sent under another path.
  void SetArchivePaths(std::string clientPath, std::string sentPath);
  const rt_sequence_info& info() const { return info_; }

 private:
  HRESULT command(int number, const char* stateName);

  VtCSequenceEventPoint events_;
  std::vector<std::string> output_;
  VtCSequences* parent_ = nullptr;  // the owning collection, not referenced
  rt_sequence_info info_{};
  std::string clientPath_, sentPath_;
  com::ComPtr<VtCDataStreams> streams_;
};

}  // namespace zpr::manager
