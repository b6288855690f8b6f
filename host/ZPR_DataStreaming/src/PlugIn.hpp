// A stream's data source: what the replay thread reads samples from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "DataStreamInfo.hpp"

namespace zprds {

// Bytes per value of an engine data type (0 for the types without a fixed size).
std::uint32_t GetElementSize(std::uint32_t data_type);

class VtCZPRPlugInBase {
 public:
  virtual ~VtCZPRPlugInBase() = default;
  virtual HRESULT Init(VtCDataStreamInfo* record) {
    record_ = record;
    return zpr::com::S_OK;
  }
  virtual HRESULT ReadParameters() = 0;
  virtual HRESULT LoadFile() = 0;
  virtual std::uint32_t GetValuesPerSample() const = 0;
  virtual std::uint32_t GetSampleCount() const = 0;
  virtual std::uint32_t GetDataType() const = 0;
  // Writes `count` values of sample `sample` (element factor*sample + i/V of vector i%V)
  // into dest, which holds `capacity` bytes; false, with nothing written, when they do not
  // fit or the sample does not exist.
  virtual bool FillSample(void* dest, std::size_t capacity, std::uint32_t factor, std::uint32_t sample, bool swap,
                          std::uint32_t count) const = 0;

  VtCDataStreamInfo* record() const { return record_; }
  // Set by the replay thread once it connected (or failed to), polled by Start.
  std::atomic<std::uint32_t> connected{0};

 protected:
  VtCDataStreamInfo* record_ = nullptr;
};

// Chooses the data source by the file's extension and initialises it.
HRESULT CreatePlugIn(VtCDataStreamInfo* record, std::unique_ptr<VtCZPRPlugInBase>& out);

}  // namespace zprds
