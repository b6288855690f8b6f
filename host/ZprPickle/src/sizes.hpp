// How many items each list and dict of a pickle receives, counted before the pickle is read,
// so that the reader gives each its room once: grown by doubling, a dict of millions of
// items was copied and had its pages faulted in about twice over. The count follows the
// stack as the reader does, but builds nothing; it stops where it cannot follow, and the
// reader, which then refuses the pickle, takes a count only as room, never as the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zprpickle::detail {

// The items (a dict's: pairs) of each list and dict, in the order the pickle makes them.
std::vector<std::uint32_t> containerSizes(const std::uint8_t* data, std::size_t length);

}  // namespace zprpickle::detail
