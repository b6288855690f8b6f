// A board's sequence collection: at its creation it initialises the engine when the board
// asks for it and takes over the sequences already on the board; afterwards it creates
// sequences from compiled archives, removes them, sends the engine's global commands and
// fires the collection's events to every connected client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "BcgFileManager.hpp"
#include "CallManager.hpp"
#include "Collection.hpp"
#include "ModelState.hpp"
#include "Sequence.hpp"
#include "Variables.hpp"

namespace zpr::manager {

constexpr com::CLSID CLSID_Sequences = com::guid("{09602BF0-8A69-4494-9918-32C8D4A7420D}");
constexpr com::IID IID_IRTSequences = com::guid("{33AF1B99-FD0D-4F36-A2C1-7BE286FE42C2}");
constexpr com::IID IID_IRTSequencesEvents = com::guid("{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}");

struct IRTSequences : IDispatch {
  using Base = IDispatch;
  static constexpr com::IID iid = IID_IRTSequences;
  static const com::InterfaceInfo& info();
  virtual HRESULT Item(const com::VARIANT& index, IRTSequence** sequence) = 0;
  virtual HRESULT get_Count(std::int32_t* count) = 0;
  virtual HRESULT get__NewEnum(com::IUnknown** enumerator) = 0;
  virtual HRESULT Create(BSTR archive, SAFEARRAY* arguments, std::int32_t channel, std::int32_t priority,
                         std::int32_t options, BSTR description, IRTSequence** sequence) = 0;
  virtual HRESULT Remove(std::int32_t index) = 0;
  virtual HRESULT ContinueAll() = 0;
  virtual HRESULT PauseAll() = 0;
  virtual HRESULT StartAll() = 0;
  virtual HRESULT StopAll() = 0;
};

// The collection's events, served by the clients.
struct IRTSequencesEvents : IDispatch {
  using Base = IDispatch;
  static constexpr com::IID iid = IID_IRTSequencesEvents;
  static const com::InterfaceInfo& info();
  virtual HRESULT OnException(IDispatch* sequence) = 0;
  virtual HRESULT OnStateChanged(IDispatch* sequence, std::int32_t state) = 0;
  virtual HRESULT OnOutput(IDispatch* sequence, BSTR text) = 0;
  virtual HRESULT OnSequenceRemoved(BSTR name) = 0;
  virtual HRESULT OnSequenceAdded(IDispatch* sequence) = 0;
};

// The variable manager the collections run ("-g" and the description file).
std::string variableManagerPath();
void setVariableManagerPath(const std::string& path);  // empty: the default again
// The standard-library archive the engine is initialised with.
std::string libraryArchivePath();
void setLibraryArchivePath(const std::string& path);  // empty: the default again

class VtCSequences final
    : public com::Dispatch<VtCSequences, IRTSequences, com::ISupportErrorInfo, com::IConnectionPointContainer>,
      public VtCBoardObject,
      public VtCZPRComCollection<IRTSequence, VtCSequence> {
 public:
  VtCSequences();
  ~VtCSequences() override;

  HRESULT Item(const com::VARIANT& index, IRTSequence** sequence) override { return Item_(index, sequence); }
  HRESULT get_Count(std::int32_t* count) override { return Count_(count); }
  HRESULT get__NewEnum(com::IUnknown** enumerator) override { return NewEnum_(enumerator); }
  HRESULT Create(BSTR archive, SAFEARRAY* arguments, std::int32_t channel, std::int32_t priority, std::int32_t options,
                 BSTR description, IRTSequence** sequence) override;
  HRESULT Remove(std::int32_t index) override;
  HRESULT ContinueAll() override { return GlobalCommand(5); }
  HRESULT PauseAll() override { return GlobalCommand(4); }
  // Every sequence's data streams start before the global start goes out; they stop after
  // the global stop.
  HRESULT StartAll() override;
  HRESULT StopAll() override;
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override;
  HRESULT EnumConnectionPoints(void** out) override;
  HRESULT FindConnectionPoint(com::REFIID riid, com::IConnectionPoint** out) override;

  HRESULT Create(const std::string& archive, SAFEARRAY* arguments, std::int32_t channel, std::int32_t priority,
                 std::int32_t options, const std::string& description, IRTSequence** sequence);
  HRESULT FinalConstruct();
  // The polling pass: the sequences that are no longer valid leave, the others are polled.
  HRESULT Execute() override;
  HRESULT RemoveSequence(const com::VARIANT& key);
  HRESULT AddSequence(std::uint32_t id, IRTSequence** sequence);
  // The board's variable collection (E_POINTER while there is none).
  HRESULT GetVariables(IDispatch** variables);
  VtCVariables* variables() { return variables_.get(); }
  // The board is going: the variables fail every later use.
  void DetachVariables();
  // The board is going: the variables, each sequence and the collection let go of it.
  void DetachAll();

  HRESULT MakeTRZ(std::string& trzPath);
  HRESULT ConvertTRC(const std::string& trzPath);
  // Empty while the board's model runs (or its state is not known); else why it does not and
  // how to start it, for the client.
  std::string ModelNotRunning();

  // Events of IRTSequencesEvents to every connected client.
  HRESULT FireOnException(VtCSequence* sequence);
  HRESULT FireOnStateChanged(VtCSequence* sequence, std::int32_t state);
  HRESULT FireOnOutput(VtCSequence* sequence, const std::string& text);
  HRESULT FireOnSequenceRemoved(const std::string& name);
  HRESULT FireOnSequenceAdded(IRTSequence* sequence);
  std::size_t clientCount() const { return events_.sinkCount(); }

  VtCCallManager& calls() { return calls_; }

  // The archive checks; tests put their own in.
  void SetFileManager(std::unique_ptr<VtCBcgFileManager> manager) { files_ = std::move(manager); }
  const std::string& libraryPath() const { return libraryPath_; }

 protected:
  // A sequence leaving the vector takes its host call with it.
  HRESULT OnItemRemoved(IRTSequence* item) override;

 private:
  HRESULT GlobalCommand(int command);
  // The engine's part of Create, for an archive whose private copy `checked` passed the checks.
  HRESULT CreateChecked(const std::string& archive, const std::string& checked, SAFEARRAY* arguments,
                        std::int32_t channel, std::int32_t priority, std::int32_t options,
                        const std::string& description, const std::string& text, VtCHostMessageQueue& control,
                        IRTSequence** sequence);
  HRESULT fire(com::DISPID id, std::vector<com::Variant> args);

  com::ConnectionPoint events_;
  com::ComPtr<VtCVariables> variables_;
  VtCCallManager calls_;
  std::unique_ptr<VtCBcgFileManager> files_;
  std::string libraryPath_;
  std::optional<ModelState> model_;
  bool modelLooked_ = false;
};

}  // namespace zpr::manager
