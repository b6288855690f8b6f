// Each sink's line of events: one in flight at a time, the rest waiting in order.
#include "EventFanOut.hpp"

#include <deque>
#include <map>
#include <memory>

namespace zpr::manager {

namespace {

struct Event {
  com::ComPtr<com::IConnectionPoint> point;  // keeps its container until the event is done
  com::ConnectionPoint* source = nullptr;
  com::DWORD cookie = 0;
  com::DISPID id = 0;
  std::vector<com::Variant> args;
  com::DWORD timeoutMs = 0;
  SinkResult onResult;
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
};

struct SinkLine {
  com::ComPtr<com::IUnknown> sink;
  std::deque<Event> waiting;
  bool busy = false;
  bool pumping = false;
};

// Lines by sink identity. A line is owned by its event in flight, so it lives exactly as long
// as it has work (and goes with the bus connection that would answer it).
thread_local std::map<com::IUnknown*, std::weak_ptr<SinkLine>> lines;

std::shared_ptr<SinkLine> lineFor(const com::ComPtr<com::IUnknown>& sink) {
  auto& slot = lines[sink.get()];
  if (auto line = slot.lock()) return line;
  auto line = std::make_shared<SinkLine>();
  line->sink = sink;
  slot = line;
  return line;
}

bool stillConnected(const Event& e) {
  for (const auto& [cookie, sink] : e.source->sinks())
    if (cookie == e.cookie) return true;
  return false;
}

void pump(const std::shared_ptr<SinkLine>& line, com::HRESULT* outcome);

void finish(const std::shared_ptr<SinkLine>& line, const Event& e, com::HRESULT hr, const com::VARIANT& result,
            com::HRESULT* outcome) {
  line->busy = false;
  *e.done = true;
  if (outcome) *outcome = hr;
  if (e.onResult) e.onResult(e.cookie, hr, result);
  if (sinkIsGone(hr)) {
    e.source->Unadvise(e.cookie);
    std::erase_if(line->waiting, [&](const Event& w) { return w.source == e.source && w.cookie == e.cookie; });
  }
  if (!line->pumping) pump(line, nullptr);
}

void pump(const std::shared_ptr<SinkLine>& line, com::HRESULT* outcome) {
  line->pumping = true;
  while (!line->busy && !line->waiting.empty()) {
    Event e = std::move(line->waiting.front());
    line->waiting.pop_front();
    if (!stillConnected(e)) continue;
    line->busy = true;
    auto args = std::move(e.args);
    auto d = line->sink.query<com::IDispatch>();
    if (!d) {
      finish(line, e, com::E_NOINTERFACE, com::Variant(), outcome);
      continue;
    }
    const com::DISPID id = e.id;
    const com::DWORD timeoutMs = e.timeoutMs;
    // Done at once for a sink of this process: only then does the outcome reach the caller.
    auto atOnce = std::make_shared<bool>(true);
    com::invokeWithoutWaiting(d.get(), id, std::move(args), timeoutMs,
                              [line, e = std::move(e), outcome, atOnce](com::HRESULT hr, const com::VARIANT& r) {
                                finish(line, e, hr, r, *atOnce ? outcome : nullptr);
                              });
    *atOnce = false;
  }
  line->pumping = false;
}

}  // namespace

com::HRESULT fireToSinks(com::ConnectionPoint& point, com::DISPID id, std::vector<com::Variant> args,
                         com::DWORD timeoutMs, const SinkResult& onResult) {
  com::HRESULT last = com::S_OK;
  // Lines without work have ended: only those of sinks with events waiting stay listed.
  std::erase_if(lines, [](const auto& entry) { return entry.second.expired(); });
  for (const auto& [cookie, sink] : point.sinks()) {
    auto line = lineFor(sink);
    if (line->waiting.size() >= kMaxSinkBacklog) {
      // Its client takes no events any more (stopped, or slower than they come).
      std::erase_if(line->waiting, [&](const Event& w) { return w.source == &point && w.cookie == cookie; });
      point.Unadvise(cookie);
      last = com::RPC_E_SERVER_UNAVAILABLE;
      if (onResult) onResult(cookie, last, com::Variant());
      continue;
    }
    Event e;
    e.point = com::ComPtr<com::IConnectionPoint>(&point);
    e.source = &point;
    e.cookie = cookie;
    e.id = id;
    e.args = args;
    e.timeoutMs = timeoutMs;
    e.onResult = onResult;
    const auto done = e.done;
    line->waiting.push_back(std::move(e));
    if (!line->busy) pump(line, &last);
    // The client whose call fired it hears of it before that call returns (its sink may ask
    // back and see the state of the moment), as far as the sink time-out allows.
    if (!*done && com::isCallersObject(sink.get())) com::modalWait([&] { return *done; }, timeoutMs);
  }
  return last;
}

}  // namespace zpr::manager
