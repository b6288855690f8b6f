// The record that registers an event client with the local service (command 5): the
// filter as the service reads it, the requester and the FIFO the events go to.
#pragma once

#include <cstdint>
#include <vector>

#include "Handles.h"
#include "HostIdentity.h"

namespace vthim {

inline constexpr std::size_t kFilterBlockSize = 956;
inline constexpr std::size_t kRegistrationFixedSize = 1016;

// deviceId: the service's identifier of the filter's device (sub-kind 2), else 0;
// deviceHandleValue: the device handle as the filter block names it (its registry serial).
std::vector<std::uint8_t> eventRegistration(const FilterData& filter, std::uint32_t deviceId,
                                            std::uint32_t deviceHandleValue, const VtHIMSRequester& requester,
                                            std::uint32_t fifoAddress);

}  // namespace vthim
