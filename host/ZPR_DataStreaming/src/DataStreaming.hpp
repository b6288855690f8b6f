// The streaming object of one data stream (class DataStreaming, interface _RTDataStreaming):
// Init decodes the stream's description and loads its data source, Start runs a replay
// thread that feeds the stream's pipe, Stop ends it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <zpr/com/dispatch.hpp>
#include <zpr/com/errorinfo.hpp>
#include <zpr/com/factory.hpp>

#include "DataStreamInfo.hpp"
#include "ZPR_DataStreaming/interfaces.hpp"
#include "PlugIn.hpp"
#include "StreamPipe.hpp"

namespace zprds {

using namespace zpr::com;


// How a replay thread reaches the board (tests hand in a scripted engine).
using PipeMaker = std::function<std::unique_ptr<StreamPipe>()>;

// A replay thread and whether it has ended.
class ReplayThread {
 public:
  ReplayThread(std::shared_ptr<VtCDataStreamInfo> record, std::shared_ptr<VtCZPRPlugInBase> source,
               std::unique_ptr<StreamPipe> pipe);
  ~ReplayThread();
  bool running() const { return !done_->load(); }
  HRESULT exitCode() const { return *code_; }

 private:
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HRESULT> code_ = std::make_shared<HRESULT>(0);
  std::thread thread_;
};

class VtCDataStreaming : public Dispatch<VtCDataStreaming, I_RTDataStreaming, ISupportErrorInfo> {
 public:
  VtCDataStreaming();
  ~VtCDataStreaming() override;  // FinalRelease

  HRESULT Init(std::uint32_t BoardIndex, std::uint32_t ConnectionType, SAFEARRAY* lpsaPickleData) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT get_FileName(BSTR* pVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT get_State(std::uint32_t* pVal) override;
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // Seams for tests: how threads reach the board, and how long Stop pumps per pass.
  static PipeMaker& pipeMaker();
  static inline int passMs = 50;
  static inline int passes = 1200;

  VtCDataStreamInfo& record() { return *record_; }
  bool threadRunning() const { return thread_ && thread_->running(); }
  int threadsStarted() const { return threads_started_; }

 private:
  HRESULT StartThread();
  HRESULT WaitForThread();
  HRESULT failWith(HRESULT code, const std::string& text);
  HRESULT report(HRESULT code);

  // Shared with the replay thread, which may outlive a Stop that gave up waiting.
  std::shared_ptr<VtCDataStreamInfo> record_ = std::make_shared<VtCDataStreamInfo>();
  std::shared_ptr<VtCZPRPlugInBase> source_;
  std::unique_ptr<ReplayThread> thread_;
  bool stopping_ = false;
  int threads_started_ = 0;
};

}  // namespace zprds
