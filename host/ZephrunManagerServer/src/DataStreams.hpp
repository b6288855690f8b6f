// A sequence's data streams: one object per stream record the engine holds for the sequence,
// each with its streaming object in the data streaming server, which replays the stream;
// the manager only makes, starts, stops and names them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BoardObject.hpp"
#include "Collection.hpp"
#include "zpr/com/dispatch.hpp"

namespace zpr::manager {

constexpr com::IID IID_IRTDataStream = com::guid("{3CB27B03-F699-42AA-8382-AE5B38E015F8}");
constexpr com::IID IID_IRTDataStreams = com::guid("{58CD00AB-2F1F-4F39-B965-2BF5B58BAFB2}");

struct IRTDataStream : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = IID_IRTDataStream;
  static const com::InterfaceInfo& info();
  virtual HRESULT get_Name(com::BSTR* name) = 0;
  virtual HRESULT get_FileName(com::BSTR* name) = 0;
  virtual HRESULT get_SequenceName(com::BSTR* name) = 0;
};

struct IRTDataStreams : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = IID_IRTDataStreams;
  static const com::InterfaceInfo& info();
  virtual HRESULT Item(const com::VARIANT& index, IRTDataStream** stream) = 0;
  virtual HRESULT get_Count(std::int32_t* count) = 0;
  virtual HRESULT get__NewEnum(com::IUnknown** enumerator) = 0;
};

// Makes one streaming object (_RTDataStreaming, as IDispatch). The default goes through the
// data streaming server the manager starts, or through COM activation in debugging mode;
// tests put their own in (an empty function restores the default).
using StreamingObjectMaker = std::function<HRESULT(com::ComPtr<com::IDispatch>& out)>;
void setStreamingObjectMaker(StreamingObjectMaker maker);

class VtCDataStream final : public com::Dispatch<VtCDataStream, IRTDataStream, com::ISupportErrorInfo>,
                            public VtCBoardObject {
 public:
  ~VtCDataStream() override;

  HRESULT get_Name(com::BSTR* name) override { return copy(name_, name); }
  HRESULT get_FileName(com::BSTR* name) override { return copy(fileName_, name); }
  HRESULT get_SequenceName(com::BSTR* name) override { return copy(sequenceName_, name); }
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override;

  HRESULT FinalConstruct() { return com::S_OK; }
  // The collection finds streams by their own name.
  std::string GetName() override { return name_; }

  HRESULT InitStream(const std::string& sequenceName, const std::vector<std::uint8_t>& info);
  // A streaming object whose process has gone is made anew from the kept record first.
  HRESULT StartStream();
  HRESULT StopStream();
  void Reset();

  bool hasStreamingObject() const { return static_cast<bool>(streaming_); }

 private:
  static HRESULT copy(const std::string& field, com::BSTR* out);
  // Makes the streaming object and hands it the record: steps 3 to 5 of the init.
  HRESULT makeStreamingObject();
  HRESULT call(com::DISPID id, std::uint16_t flags, std::vector<com::Variant> args, com::VARIANT* result,
               std::string& description);

  std::vector<std::uint8_t> info_;
  std::string sequenceName_, name_, fileName_;
  com::ComPtr<com::IDispatch> streaming_;
};

class VtCDataStreams final : public com::Dispatch<VtCDataStreams, IRTDataStreams, com::ISupportErrorInfo>,
                             public VtCBoardObject,
                             public VtCZPRComCollection<IRTDataStream, VtCDataStream> {
 public:
  ~VtCDataStreams() override;

  HRESULT Item(const com::VARIANT& index, IRTDataStream** stream) override { return Item_(index, stream); }
  HRESULT get_Count(std::int32_t* count) override { return Count_(count); }
  HRESULT get__NewEnum(com::IUnknown** enumerator) override { return NewEnum_(enumerator); }
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override;

  // Opens the board's Global Control pipe (below the engine's entry).
  HRESULT FinalConstruct();
  HRESULT LoadStreams(const std::string& sequenceName, std::uint32_t sequenceHandle);
  HRESULT AddStream(const std::string& sequenceName, const std::vector<std::uint8_t>& info, IRTDataStream** out);
  HRESULT StartAll();
  void StopAll(bool invalidate);
  void RemoveAll();
  // The board is going: the streams stop and leave, and none of them uses the board again.
  void DetachAll();

 private:
  std::string sequenceName_;
  std::uint32_t sequenceHandle_ = 0;
  // A start or stop of all is under way: calls into the streaming objects serve other
  // clients' calls while they wait, which must not start or stop the same streams again.
  bool busy_ = false;
};

}  // namespace zpr::manager
