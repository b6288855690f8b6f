// The test manager server's road to a simulated board over the network: zadirera_3626 runs
// on the stepped clock, zprnetboard is its network side in the board's namespace (the engine
// through the bus path, Standard Out and HostCalls through FIFO bridges, the file server
// beside it); zprdevaccsvc and this process, holding the server object, sit in the host
// namespace. The engine is initialised and a sequence created over the network as a loader
// would; the server then makes the board by its address, finds the sequence, starts it and
// hands its client the sequence's output, state and exception, which are the bus road's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApplCtlAP/VtApplMan.h"
#include "Board.hpp"
#include "Sequence.hpp"
#include "Sequences.hpp"
#include "ServerObject.hpp"
#include "ZprPickle/pickle.hpp"
#include "child_process.hpp"
#include "manager_board.hpp"
#include "manager_messages.hpp"
#include "qlnet_board.hpp"
#include "road_seen.hpp"
#include "session.hpp"
#include "sysman_appl.hpp"
#include "zpr/com/dispatch.hpp"
#include "zpr/com/errorinfo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zpr::manager;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kEventPort = 9946;

// The server's client: what the sequence collection tells it, as it comes.
class Client final : public zpr::com::Dispatch<Client, IRTSequencesEvents> {
 public:
  HRESULT OnException(IDispatch*) override {
    std::lock_guard hold(lock_);
    ++exceptions_;
    return zpr::com::S_OK;
  }
  HRESULT OnStateChanged(IDispatch*, std::int32_t state) override {
    std::lock_guard hold(lock_);
    state_ = state;
    return zpr::com::S_OK;
  }
  HRESULT OnOutput(IDispatch*, BSTR output) override {
    std::lock_guard hold(lock_);
    printed_ += zpr::com::utf8FromBstr(output);
    return zpr::com::S_OK;
  }
  HRESULT OnSequenceRemoved(BSTR) override { return zpr::com::S_OK; }
  HRESULT OnSequenceAdded(IDispatch*) override { return zpr::com::S_OK; }

  int state() {
    std::lock_guard hold(lock_);
    return state_;
  }
  std::string printed() {
    std::lock_guard hold(lock_);
    return printed_;
  }
  int exceptions() {
    std::lock_guard hold(lock_);
    return exceptions_;
  }

 private:
  std::mutex lock_;
  int state_ = -1;
  std::string printed_;
  int exceptions_ = 0;
};

class ManagerQlnetRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!himnet::canMakeNamespaces()) GTEST_SKIP() << "needs root: creates network and mount namespaces (ip netns)";
    road_ = std::make_unique<qlnetboard::Road>(ZPR_ZADIRERA_IMAGE, "zpr-mgrqlroad", ZPR_NETBOARD, ZPR_DEVACCSVC, true,
                                               kEventPort);
    ASSERT_TRUE(road_->ok()) << road_->why();
    messages_ = std::make_unique<managermessages::Messages>(road_->dir() / "msgsvc.log");
    ASSERT_TRUE(messages_->ok());
  }
  void TearDown() override {
    setPlatformManagerPath({});
    messages_.reset();
    road_.reset();
  }

  // The board image's application named as the file at path, built when the file was last
  // written: what the server checks the PC's copy of the application against.
  void nameApplication(const fs::path& path) {
    struct stat s {};
    ASSERT_EQ(::stat(path.c_str(), &s), 0);
    const std::int64_t built = s.st_mtime;
    VtCErrorListPool p(3, 20, 4, 300, 0);
    void* device = himnet::deviceOf(p, inet_addr(road_->address().c_str()));
    ASSERT_NE(device, nullptr);
    void* access = nullptr;
    ASSERT_EQ(VtHIM_createAccessRestrictionHandle(p, device, &access), 0);
    std::uint32_t id = 0;
    long count = 1;
    EXPECT_EQ(VtApplMan_getApplications(p, device, access, 0, &id, &count), 0);
    EXPECT_EQ(count, 1) << "the board image";
    const std::string name = path.string();
    EXPECT_EQ(VtApplMan_setApplParameter(p, device, access, id, 1002, name.c_str(), long(name.size() + 1)), 0);
    EXPECT_EQ(VtApplMan_setApplParameter(p, device, access, id, 1004, &built, 8), 0);
    VtHIM_deleteAccessRestrictionHandle(p, access);
    VtHIM_deleteDeviceHandle(p, device);
  }

  std::unique_ptr<qlnetboard::Road> road_;
  std::unique_ptr<managermessages::Messages> messages_;
};

TEST_F(ManagerQlnetRoad, TheServerRunsTheBoardsSequenceAndItsClientSeesWhatTheBusRoadSees) {
  const std::vector<std::uint8_t> none = zprpickle::dumps(zprpickle::None{});
  const std::vector<std::uint8_t> argument = zprpickle::dumps(zprpickle::Value(std::string("net")));

  // A loader's part over the network: INIT (the files copied by the file server) and create.
  unsigned long id = 0;
  std::string engineName;
  {
    VtZPRRPCClient loader;
    ASSERT_EQ(road_->connect(loader), 0);
    int st = -1;
    unsigned long entry = 0;
    loader.vtzpr_rpc_get_vcm_address(0x1610, &st, &entry);
    ASSERT_EQ(st, 0) << childproc::slurp(road_->log());
    vtzpr_handle global;
    ASSERT_EQ(loader.vtzpr_rpc_open_handle(entry, &global), 0);
    loader.vtzpr_rpc_init(&global, ZPR_ZADIRERA_TRZ, ZPR_STDLIB, &st);
    ASSERT_EQ(st, 0) << childproc::slurp(road_->log()) << road_->board().log();
    loader.vtzpr_rpc_create_sequence(
        &global, ZPR_QLNET_BCG,
        byte_array_t{static_cast<std::uint32_t>(none.size()), const_cast<std::uint8_t*>(none.data())}, scPreComputation,
        0, "road", 0, &st, &id);
    ASSERT_EQ(st, 0) << childproc::slurp(road_->log()) << road_->board().log();
    vtzpr_handle created;
    created.sequence_id = static_cast<std::uint32_t>(id);
    rt_sequence_info info{};
    loader.vtzpr_rpc_get_sequence_info(&created, &st, &info);
    ASSERT_EQ(st, 0);
    engineName = info.name;
  }
  const fs::path app = road_->dir() / "zadirera_3626.x";
  std::ofstream(app) << "the board image";
  nameApplication(app);

  // The server makes the board by its address and finds the sequence below the engine.
  setPlatformManagerPath(ZPR_PLATFORMMANAGER);
  auto server = zpr::com::makeObject<VtCZephrunManager>();
  ASSERT_EQ(server->FinalConstruct(), zpr::com::S_OK);
  zpr::com::ComPtr<IDispatch> board;
  std::string why;
  ASSERT_EQ(managerboard::getBoard(*server.get(), road_->address(), board, why), zpr::com::S_OK)
      << why << childproc::slurp(road_->log());
  zpr::com::ComPtr<IRTSequences> sequences;
  ASSERT_EQ(managerboard::sequencesOf(*board.get(), sequences), zpr::com::S_OK);
  std::int32_t count = -1;
  ASSERT_EQ(sequences->get_Count(&count), zpr::com::S_OK);
  ASSERT_EQ(count, 1) << childproc::slurp(road_->dir() / "msgsvc.log");
  zpr::com::ComPtr<IRTSequence> sequence;
  ASSERT_EQ(sequences->Item(zpr::com::Variant::i4(0), sequence.put()), zpr::com::S_OK);
  zpr::com::Bstr name;
  ASSERT_EQ(sequence->get_Name(name.put()), zpr::com::S_OK);
  EXPECT_EQ(name.utf8(), engineName);
  std::int32_t sequenceId = 0;
  EXPECT_EQ(sequence->get_Id(&sequenceId), zpr::com::S_OK);
  EXPECT_EQ(std::uint32_t(sequenceId), std::uint32_t(id)) << "the sequence the loader created";

  auto client = zpr::com::makeObject<Client>();
  zpr::com::ComPtr<zpr::com::IConnectionPointContainer> points;
  ASSERT_EQ(sequences->QueryInterface(zpr::com::IConnectionPointContainer::iid, points.putVoid()), zpr::com::S_OK);
  zpr::com::ComPtr<zpr::com::IConnectionPoint> point;
  ASSERT_EQ(points->FindConnectionPoint(IRTSequencesEvents::iid, point.put()), zpr::com::S_OK);
  zpr::com::DWORD cookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IRTSequencesEvents*>(client.get()), &cookie), zpr::com::S_OK);

  // Started through the server; its polling passes carry the run to the client.
  const zpr::com::Variant pickled = zpr::com::Variant::bytes(argument);
  ASSERT_EQ(sequence->Start(pickled.parray), zpr::com::S_OK) << childproc::slurp(road_->log());
  auto ended = [&] {
    const int s = client->state();
    return s == sesTerminated || s == sesError || s == sesStopped;
  };
  for (auto until = Clock::now() + 120s; !ended() && Clock::now() < until; std::this_thread::sleep_for(10ms))
    server->PollBoards();
  ASSERT_TRUE(ended()) << "state " << client->state() << "\n" << childproc::slurp(road_->log());
  // What it printed may reach the FIFO after the state.
  for (auto until = Clock::now() + 30s; client->printed().empty() && Clock::now() < until;
       std::this_thread::sleep_for(10ms))
    server->PollBoards();
  roadseen::Seen net;
  net.state = client->state();
  net.printed = client->printed();
  EXPECT_EQ(client->exceptions(), 1);
  zpr::com::ComPtr<IRTExecutionError> error;
  ASSERT_EQ(sequence->get_ExecutionError(error.put()), zpr::com::S_OK);
  ASSERT_TRUE(error) << "an exception object in the Error state";
  zpr::com::Bstr type, value, traceback;
  ASSERT_EQ(error->get_ExceptionType(type.put()), zpr::com::S_OK);
  ASSERT_EQ(error->get_ExceptionText(value.put()), zpr::com::S_OK);
  ASSERT_EQ(error->get_Traceback(traceback.put()), zpr::com::S_OK);
  net.type = type.utf8(), net.value = value.utf8(), net.traceback = traceback.utf8();
  EXPECT_EQ(point->Unadvise(cookie), zpr::com::S_OK);
  point = nullptr;
  points = nullptr;
  error = nullptr;
  sequence = nullptr;
  sequences = nullptr;
  board = nullptr;
  server = nullptr;

  // The same sequence over BUS on the same board in the same run.
  roadseen::Seen bus;
  {
    zprrun::EngineSession session;
    ASSERT_EQ(session.connect(road_->name(), "mgrqlroad-bus"), 0);
    ASSERT_NO_FATAL_FAILURE(roadseen::overBus(session, ZPR_QLNET_BCG, none, argument, bus));
  }
  roadseen::expectSame(net, bus);
}

}  // namespace
