/*
 * Describes the three dispatch interfaces of the streaming server as tables that tie a dispatch id
 * and a name to each method, and registers them. Callers that use Invoke depend on the ids, so an
 * existing number must not be changed or reused.
 */
#include "ZPR_DataStreaming/interfaces.hpp"

namespace zprds {

const InterfaceInfo& I_RTDataStreaming::info() {
  // A function-local static is built on the first call, once even with several threads, and the
  // returned reference stays valid until the program ends.
  static const InterfaceInfo table{I_RTDataStreaming::iid,
                                   "_RTDataStreaming",
                                   {
                                       member<&I_RTDataStreaming::Init>(1, "Init"),
                                       member<&I_RTDataStreaming::Start>(2, "Start"),
                                       member<&I_RTDataStreaming::Stop>(3, "Stop"),
                                       propget<&I_RTDataStreaming::get_FileName>(4, "FileName"),
                                       propget<&I_RTDataStreaming::get_Name>(5, "Name"),
                                       propget<&I_RTDataStreaming::get_State>(6, "State"),
                                   }};
  return table;
}

const InterfaceInfo& IRTDataStreamingFactory::info() {
  static const InterfaceInfo table{IRTDataStreamingFactory::iid,
                                   "RTDataStreamingFactory",
                                   {member<&IRTDataStreamingFactory::CreateInstance>(1, "CreateInstance")}};
  return table;
}

const InterfaceInfo& IRTStreamingHandOver::info() {
  static const InterfaceInfo table{
      IRTStreamingHandOver::iid, "RTStreamingHandOver", {member<&IRTStreamingHandOver::HandOver>(1, "HandOver")}};
  return table;
}

// A new interface needs its own line here in addition to its info() table.
void registerDataStreamingInterfaces() {
  registerInterface(I_RTDataStreaming::info());
  registerInterface(IRTDataStreamingFactory::info());
  registerInterface(IRTStreamingHandOver::info());
}

}  // namespace zprds
