// The MAT-file data source: the stream's vectors read into memory once, at Init.
#pragma once

#include <string>
#include <vector>

#include "MatLibWrapper.hpp"
#include "PlugIn.hpp"

namespace zprds {

class VtCZPRMatPlugIn : public VtCZPRPlugInBase {
 public:
  HRESULT Init(VtCDataStreamInfo* record) override;
  HRESULT ReadParameters() override;
  HRESULT LoadFile() override;
  // Each vector gives one value per sample. Connect sizes the frame from this count, so it must be
  // settled before the replay connects and stay the same until it ends.
  std::uint32_t GetValuesPerSample() const override { return vector_count_; }
  std::uint32_t GetSampleCount() const override { return sample_count_; }
  std::uint32_t GetDataType() const override { return data_type_; }
  // With three vectors, factor 1 and sample 2, value 4 is element 3 of vector 1, from 1*2 + 4/3
  // and 4%3.
  bool FillSample(void* dest, std::size_t capacity, std::uint32_t factor, std::uint32_t sample, bool swap,
                  std::uint32_t count) const override;

  HRESULT ReadVectors(void* file);

 private:
  // Works only after Init, since record_ is null until then.
  HRESULT fail(HRESULT code, const std::string& text) { return record_->setError(code, text); }

  std::uint32_t data_type_ = 0;
  std::uint32_t downsampling_ = 0;
  zprpickle::List names_;
  std::uint32_t vector_count_ = 0;
  std::uint32_t sample_count_ = 0;
  double step_size_ = 0;
  double epsilon_ = 0;
  std::vector<std::vector<double>> vectors_;
  MatLibWrapper loader_;
};

}  // namespace zprds
