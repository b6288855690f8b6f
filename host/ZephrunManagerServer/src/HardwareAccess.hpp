// A board object's door to its board: the board-access helper registered as a host
// application of its own, the engine client, the registry access, the liveness words the
// server marks and watches, 64-bit value access and the engine's pipes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ManagerBase.hpp"
#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"
#include "RegistryAccess.hpp"
#include "VTZephrunAP/VtZPRRPCClient.hpp"

namespace zpr::manager {

// The name the server's engine clients connect under, whatever the connection type.
inline constexpr const char* kEngineClient = "ZPRMF1.8";

// Tables of the board types (library type numbers 9 VT3741, 10 VT3615, 12 VT3626).
struct LivenessWords {
  std::uint32_t zprFlag, exceptionFlag;
};
bool livenessWordsOf(std::uint16_t boardType, LivenessWords& words);
// The word read before a connect and whether its value says "ready".
bool readinessWordOf(std::uint16_t boardType, std::uint32_t& address);
bool boardReady(std::uint16_t boardType, std::uint32_t value);
// A 64-bit float from the two words as the library reads them, and back: the PowerPC
// boards (9, 10) hold the high word first, the VT3626 (12) the low word.
bool valueFromWords(std::uint16_t boardType, const std::uint32_t words[2], double& value);
bool wordsFromValue(std::uint16_t boardType, double value, std::uint32_t words[2]);
const char* connectionTypeText(int type);
// "ZPRM" and four characters that no other helper of this process has at the same time.
std::string makeHostAppName();

class VtCHLibWrapperAccessHelper : public VTCHlibWrapper {
 public:
  ~VtCHLibWrapperAccessHelper() override;

  // Loads the library of the connection type, registers and finds the board's index. With
  // quiet set (probing a name), failures are only returned, not reported.
  HRESULT Initialize(const std::string& boardName, hlib_connection_type type, bool quiet = false);
  void Unregister();
  // The registration still stands under this helper's name (a reset driver drops it).
  HRESULT CheckRegistration();
  HRESULT CheckReadiness();

  int connectionType() const { return connectionType_; }
  std::int32_t boardIndex() const { return boardIndex_; }
  const std::string& hostAppName() const { return hostAppName_; }
  bool registered() const { return registered_; }

 private:
  void freeLibrary();

  int connectionType_ = -1;
  std::string hostAppName_;
  std::int32_t boardIndex_ = -1;
  std::string boardName_;
  bool registered_ = false;
  void* library_ = nullptr;  // owned dlopen handle
};

class VtCHardwareAccess : public BoardLiveness, public LockOwnerSource {
 public:
  VtCHardwareAccess(const std::string& name, hlib_connection_type type);
  virtual ~VtCHardwareAccess();
  VtCHardwareAccess(const VtCHardwareAccess&) = delete;
  VtCHardwareAccess& operator=(const VtCHardwareAccess&) = delete;

  virtual HRESULT Connect();
  HRESULT IsAlive(bool report) override;
  virtual HRESULT GetApplicationInfo(std::string& path, std::string& stamp, std::string& third, std::string& fourth);
  virtual HRESULT ReadValue(vtzpr_handle* handle, std::uint32_t address, double& value);
  virtual HRESULT WriteValue(vtzpr_handle* handle, std::uint32_t address, double value);
  // One word of board memory in host order (the board layer orders its bytes).
  virtual HRESULT ReadWord(vtzpr_handle* handle, std::uint32_t address, std::uint32_t& value);
  virtual HRESULT WriteWord(vtzpr_handle* handle, std::uint32_t address, std::uint32_t value);
  // How the board of that name is reached; false when by none.
  virtual bool GetConnectionType(const std::string& boardName, int& type);
  HRESULT GetLockOwner(std::string& name, std::int32_t& index) override;

  // The registry, through the registry access object (E_POINTER before the connect).
  HRESULT ReadEntry(std::uint32_t address, vcm_module_descriptor_struct& entry);
  HRESULT ToHostAddress(std::uint32_t pointer, std::uint32_t& address);
  HRESULT FindEntry(std::uint32_t start, std::int32_t id, std::uint32_t* out);
  HRESULT FirstChild(std::uint32_t address, vcm_module_descriptor_struct& entry, std::uint32_t& child);
  HRESULT NextSibling(std::uint32_t address, vcm_module_descriptor_struct& entry, std::uint32_t& sibling);
  HRESULT FindEngineModule(std::uint32_t& address);

  // The engine's pipes.
  HRESULT OpenHandle(vtzpr_handle& handle, std::uint32_t address);
  HRESULT CloseHandle(vtzpr_handle& handle);
  HRESULT PipeProperties(vtzpr_handle& handle, mpipe_properties& properties);
  int PipeReceive(vtzpr_handle& handle, void* buffer, unsigned size);

  // Engine calls for the objects above the board.
  HRESULT SequenceInfo(vtzpr_handle* handle, rt_sequence_info& info);
  HRESULT SequenceState(vtzpr_handle* handle, rt_sequence_state& state);
  HRESULT LastException(vtzpr_handle* handle, rt_sequence_exception& exception);
  HRESULT NumberOfVariables(vtzpr_handle* handle, int& count);
  HRESULT VariableInfo(vtzpr_handle* handle, int index, vtzpr_dynamic_variableobject_export& info);
  HRESULT NumberOfDataStreams(vtzpr_handle* handle, unsigned long sequence, int& count);
  HRESULT DataStreamInfo(vtzpr_handle* handle, unsigned long sequence, int index, byte_array_t& info);
  // The error words of the argument transfers, unmapped.
  int ReceiveArguments(vtzpr_handle* handle, const char* format, ...);
  int SendArguments(vtzpr_handle* handle, const char* format, ...);
  // The two files go to the engine in the thread's ANSI code page (at most 1024 bytes each).
  HRESULT InitializeEngine(vtzpr_handle* handle, const std::string& trzFile, const std::string& libraryArchive);
  HRESULT SendCommand(vtzpr_handle* handle, int command, const char* format, ...);
  // The archive must open for reading (else error 36); its path in ANSI at most 256 bytes,
  // the description at most 512.
  HRESULT CreateSequence(vtzpr_handle* handle, const std::string& archive, byte_array_t pickledArguments,
                         rt_sequence_channel channel, int priority, const std::string& description, unsigned options,
                         unsigned long& sequenceId);

  const std::string& name() const { return name_; }
  std::int32_t boardIndex() const { return boardIndex_; }
  std::uint16_t boardType() const { return boardType_; }
  int connectionType() const { return connectionType_; }
  bool Reaches(int board, int type) const override { return board == boardIndex_ && type == connectionType_; }
  const LivenessWords& livenessWords() const { return liveness_; }
  VtZPRRPCClient& engine() { return engine_; }
  VtCHLibWrapperAccessHelper& helper() { return helper_; }

 protected:
  HRESULT mapped(int code) { return MapResultToError(code, name_, {}, this); }
  // Reads one word under the board lock; false when it cannot be read.
  bool readLocked(std::uint32_t address, std::uint32_t& value);

  std::string name_ = "invalid";
  bool exceptionNotReported_ = true;
  VtZPRRPCClient engine_;
  VtCHLibWrapperAccessHelper helper_;
  std::int32_t boardIndex_ = -1;
  std::unique_ptr<VtCRegistryAccess> registry_;
  std::uint16_t boardType_ = 0;
  int connectionType_;
  LivenessWords liveness_{0, 0};
};

}  // namespace zpr::manager
