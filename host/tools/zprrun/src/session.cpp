/*
 * Carries a host program's requests to a board's engine over the bus or the network, with network_
 * choosing the road wherever the two differ. A connect call has to come first, as it opens
 * global_, the handle behind init, create, remove and the global commands. create fills a
 * SequenceLink; the calls that use the link's own handles first pass it to check, which closes it
 * once the registry entry no longer matches. Results are int statuses with 0 for success, and the
 * locals that receive a reply start at 1, so a reply never filled in does not read as success.
 */
#include "session.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zprrun {

const char* stateText(int state) {
  switch (state) {
    case sesNew: return "New";
    case sesTerminated: return "Terminated";
    case sesError: return "Error";
    case sesStopped: return "Stopped";
    case sesRunning: return "Running";
    case sesPaused: return "Paused";
    // An unlisted state gives a null pointer, so a caller has to test the result before printing
    // it.
    default: return nullptr;
  }
}

// Each step feeds the next: the index found by name goes into the registry, the registry yields
// the address of the global control record, and the pipe on that record becomes global_.
int EngineSession::connect(const std::string& board, const char* client_name) {
  if (int st = client_.connect(nullptr, const_cast<char*>(client_name), BUS); st != 0) return st;
  if (hlib_board_index(HLIB_BUS, board.c_str(), &board_) != 0) return SESSION_NO_BOARD;
  registry_ = EngineRegistry(board_, HLIB_BUS);
  std::uint32_t record = 0;
  if (int st = registry_.globalControl(record); st != 0) return st;
  return client_.vtzpr_pipe_open(&global_, board_, record);
}

int EngineSession::connectNetwork(const std::string& address) {
  std::string host = address;
  // Discovery is asked again for a while when no board answered: just after its network
  // side started, or on a busy host, the answer comes late.
  constexpr int kNoBoardAnswered = 6;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int st = client_.connect(host.data(), nullptr, QLNET);
    if (st == 0) break;
    // Only the no-answer status is tried again. The deadline is tested after an attempt, so at
    // least one is made and the last may end later than 10 seconds.
    if (st != kNoBoardAnswered || std::chrono::steady_clock::now() > until) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // From here on the methods take the network road. board_ and registry_ are not set on it;
  // registry entries are read through networkEntry instead.
  network_ = true;
  int st = 1;
  unsigned long entry = 0;
  client_.vtzpr_rpc_get_vcm_address(0x1610, &st, &entry);
  if (st != 0) return st;
  return client_.vtzpr_rpc_open_handle(entry, &global_);
}

int EngineSession::openHostCalls(HostCallChannel& channel) {
  if (!network_) {
    std::uint32_t record = 0;
    if (int st = registry_.hostCalls(record); st != 0) return st;
    return channel.open(client_, board_, record);
  }
  int st = 1;
  unsigned long entry = 0;
  client_.vtzpr_rpc_get_vcm_address(0x1614, &st, &entry);
  if (st != 0) return st;
  return channel.openNetwork(client_, entry);
}

// Writes e only after the read succeeded, so a failed read leaves the caller's entry as it was.
int EngineSession::networkEntry(std::uint32_t address, RegistryEntry& e) {
  int st = 1;
  vcm_module_descriptor_struct d{};
  client_.vtzpr_rpc_read_vcm_module(address, &st, &d);
  if (st != 0) return st;
  // A network board's pointers are its addresses less 0x80000000 (32-bit wrap).
  auto at = [](std::int32_t offset) { return offset ? 0x80000000u + static_cast<std::uint32_t>(offset) : 0u; };
  e.address = address;
  e.id = d.module_id;
  e.status = d.status;
  // The length is bounded by the array because a name that fills it has no terminating zero.
  e.name.assign(d.name, strnlen(d.name, sizeof d.name));
  // An offset of 0x1000 becomes 0x80001000, and 0x90000000 (negative as signed) wraps to
  // 0x10000000. An offset of 0 stays 0, which the walk in create takes as the end of the children.
  e.next_sibling = at(d.next_sibling);
  e.first_child = at(d.first_child);
  e.chain_next = at(d.chain_next);
  e.data = at(d.data_offset);
  return 0;
}

int EngineSession::init(const std::string& trz, const std::string& library) {
  int status = 1;
  client_.vtzpr_rpc_init(&global_, trz.c_str(), library.c_str(), &status);
  return status;
}

int EngineSession::initialised(bool& yes) {
  RegistryEntry module;
  if (network_) {
    int st = 1;
    unsigned long root = 0;
    client_.vtzpr_rpc_get_vcm_address(0x1600, &st, &root);
    if (st == 0) st = networkEntry(static_cast<std::uint32_t>(root), module);
    // On this road yes is written even when the lookup fails, as false; the bus road returns its
    // error before setting yes, so callers test the status first.
    yes = st == 0 && module.status == 1;
    return st;
  }
  if (int st = registry_.engine(module); st != 0) return st;
  yes = module.status == 1;
  return 0;
}

int EngineSession::create(const std::string& archive, const std::vector<std::uint8_t>& argument,
                          const std::string& description, rt_sequence_channel channel, int priority, SequenceLink& link,
                          int& engine) {
  unsigned long id = 0;
  engine = 1;
  std::vector<std::uint8_t> bytes(argument);
  client_.vtzpr_rpc_create_sequence(&global_, archive.c_str(),
                                    byte_array_t{static_cast<std::uint32_t>(bytes.size()), bytes.data()}, channel,
                                    priority, description.c_str(), 0, &engine, &id);
  const auto sequence = static_cast<std::uint32_t>(id);
  // A negative reply ends the call only when no usable id came with it. With engine -5 and id 0
  // the result is -5; with engine -5 and a real id the link is still opened, and the caller finds
  // the -5 in engine.
  if (engine < 0 && (sequence == 0 || sequence == 0xFFFFFFFFu)) return engine;
  if (network_) {
    link = SequenceLink{};
    link.id = sequence;
    // The network road opens no control pipe, so this number alone makes open() true.
    link.control.sequence_id = sequence;
    RegistryEntry e;
    if (int st = networkEntry(sequence, e); st != 0) return st;
    link.name = e.name;
    // Looks for the child with id 5649, whose address serves as the output handle. The bound of
    // eight ends the walk even if the sibling chain runs in a circle.
    for (std::uint32_t child = e.first_child, n = 0; child && n < 8; ++n) {
      RegistryEntry c;
      if (int st = networkEntry(child, c); st != 0) return st;
      if (c.id == 5649) return client_.vtzpr_rpc_open_handle(child, &link.output);
      child = c.next_sibling;
    }
    return REGISTRY_DAMAGED;
  }
  SequenceEntry entry;
  if (int st = registry_.sequence(sequence, entry); st != 0) return st;
  link = SequenceLink{};
  link.id = sequence;
  link.name = entry.entry.name;
  if (int st = client_.vtzpr_pipe_open(&link.control, board_, entry.control); st != 0) return st;
  // If this open fails, link already holds the control pipe, which the caller can still let go
  // with release.
  return client_.vtzpr_pipe_open(&link.output, board_, entry.output);
}

// A link already closed is stale without any read. A failed read returns its own status and keeps
// the handles, since it says nothing about the sequence.
int EngineSession::check(SequenceLink& link) {
  if (!link.open()) return SESSION_STALE;
  RegistryEntry e;
  if (network_) {
    if (int st = networkEntry(link.id, e); st != 0) return st;
  } else if (int st = registry_.read(link.id | kBit29, e); st != 0) {
    return st;
  }
  // The id alone proves nothing, as a later sequence can get the same entry: a link named
  // ZPRSequence_0 is stale once its entry reads ZPRSequence_1.
  if (e.id != 5633 || e.status != 1 || e.name != link.name) {
    // Withdrawn, or taken over by a later sequence: these handles must reach nothing.
    close(link);
    return SESSION_STALE;
  }
  return 0;
}

int EngineSession::state(SequenceLink& link, rt_sequence_state& state) {
  if (int st = check(link); st != 0) return st;
  int status = 1;
  client_.vtzpr_rpc_get_sequence_state(&link.control, &status, &state);
  return status;
}

int EngineSession::run(SequenceLink& link, const std::vector<std::uint8_t>& argument) {
  if (int st = check(link); st != 0) return st;
  std::vector<std::uint8_t> bytes(argument);
  int status = 1;
  // The format describes the arguments that follow: %r a byte_array_t, %d in remove an integer,
  // and a null format none.
  client_.vtzpr_rpc_send_command_wrapper(&link.control, RT_SEQ_COMMAND_RUN, &status, "%r",
                                         byte_array_t{static_cast<std::uint32_t>(bytes.size()), bytes.data()});
  return status;
}

int EngineSession::command(SequenceLink& link, int command) {
  if (int st = check(link); st != 0) return st;
  int status = 1;
  client_.vtzpr_rpc_send_command_wrapper(&link.control, command, &status, nullptr);
  return status;
}

int EngineSession::globalCommand(int command) {
  int status = 1;
  client_.vtzpr_rpc_send_command_wrapper(&global_, command, &status, nullptr);
  return status;
}

// Appends to texts without clearing it, one string for each message, until the pipe is empty.
// Texts received before a failure stay in the list.
int EngineSession::output(SequenceLink& link, std::vector<std::string>& texts) {
  if (int st = check(link); st != 0) return st;
  std::vector<unsigned char> buffer(4096);
  for (;;) {
    const int n = client_.vtzpr_pipe_receive(&link.output, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n == MQUEUE_EMPTY_OR_FULL || (network_ && n == 0)) return 0;  // a FIFO tells no data as 0
    if (n < 0) return n;
    texts.emplace_back(reinterpret_cast<char*>(buffer.data()), static_cast<std::size_t>(n));
  }
}

int EngineSession::exception(SequenceLink& link, rt_sequence_exception& exception) {
  if (int st = check(link); st != 0) return st;
  int status = 1;
  client_.vtzpr_rpc_get_last_exception(&link.control, &status, &exception);
  return status;
}

int EngineSession::remove(SequenceLink& link) {
  int status = 1;
  client_.vtzpr_rpc_send_command_wrapper(&global_, RT_GL_COMMAND_REMOVE, &status, "%d", link.id);
  // The link is closed only once the engine has confirmed; after a refusal its handles remain
  // usable.
  if (status == 0) close(link);
  return status;
}

int EngineSession::dataStreams(const SequenceLink& link, int& count) {
  int status = 1;
  client_.vtzpr_rpc_get_number_of_data_streams(&global_, &status, link.id, &count);
  return status;
}

int EngineSession::dataStreamInfo(const SequenceLink& link, int index, std::vector<std::uint8_t>& description) {
  int status = 1;
  byte_array_t bytes{0, nullptr};
  client_.vtzpr_rpc_get_datastream_info(&global_, &status, link.id, index, &bytes);
  // The bytes are copied out because the array is freed here. With a null pointer the range is
  // empty whatever length says, so description ends up cleared.
  description.assign(bytes.bytes, bytes.bytes + (bytes.bytes ? bytes.length : 0));
  std::free(bytes.bytes);
  return status;
}

void EngineSession::close(SequenceLink& link) {
  if (network_) {
    client_.vtzpr_close_handle(&link.output);
    // Zeroing the id makes open() false, so a later check or release stops there instead of
    // closing the handle again.
    link.control.sequence_id = 0;
    return;
  }
  client_.vtzpr_pipe_close(&link.control);
  client_.vtzpr_pipe_close(&link.output);
}

int EngineSession::readBytes8(std::uint32_t address, std::uint64_t& bits) {
  if (!network_) return SESSION_NO_BOARD;
  double value = 0;
  int st = 1;
  client_.vtzpr_rpc_read_dynvar(&global_, &st, address, &value);
  // The call carries a double, so the bit pattern is copied, not converted: 0x3FF0000000000000
  // travels as 1.0. On failure bits keeps its old value.
  if (st == 0) std::memcpy(&bits, &value, 8);
  return st;
}

int EngineSession::writeBytes8(std::uint32_t address, std::uint64_t bits) {
  if (!network_) return SESSION_NO_BOARD;
  double value = 0;
  std::memcpy(&value, &bits, 8);
  int st = 1;
  client_.vtzpr_rpc_write_dynvar(&global_, &st, address, &value);
  return st;
}

int EngineSession::readDouble(std::uint32_t address, double& value) {
  if (network_) {
    int st = 1;
    client_.vtzpr_rpc_read_dynvar(&global_, &st, address, &value);
    return st;
  }
  std::uint32_t w[2];
  if (int st = hlib_read_board(board_, HLIB_BUS, address, 2, w); st != 0) return st;
  int big = 0;
  // Without an answer the board is taken as little-endian. For 1.0 the word 0x3FF00000 arrives in
  // w[0] from a big-endian board and in w[1] from a little-endian one.
  if (hlib_board_byte_order(board_, HLIB_BUS, &big) != 0) big = 0;
  // Words come in host order; a big-endian board keeps the high word first.
  const std::uint64_t bits = big ? (std::uint64_t{w[0]} << 32 | w[1]) : (std::uint64_t{w[1]} << 32 | w[0]);
  std::memcpy(&value, &bits, 8);
  return 0;
}

}  // namespace zprrun
