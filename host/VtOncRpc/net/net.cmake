# Host networking part of VtOncRpc30: the socket message FIFO, the host-interface FIFO layer,
# alive counters, the board FTP client and file transfer to boards. Included by the
# library's CMakeLists.txt; builds an object library whose objects go into VtOncRpc30.
set(VTNET_DIR ${CMAKE_CURRENT_LIST_DIR})

set(VTNET_SOURCES
  src/SocketFifoSockets.cpp
  src/SocketFifoParameters.cpp
  src/SocketFifoConnection.cpp
  src/SocketFifoTransfer.cpp
  src/SocketFifoMulti.cpp
  src/HimFifoLayer.cpp
  src/AliveCounters.cpp
  src/LocalFiles.cpp
  src/BoardFtpClient.cpp
  src/BoardListing.cpp
  src/FileTransferSettings.cpp
  src/FileTransferTexts.cpp
  src/FileTransfer.cpp
  src/TimeStamps.cpp
  src/PtpMessages.cpp
  src/PtpSlaveClock.cpp
  src/PtpClockList.cpp
)
list(TRANSFORM VTNET_SOURCES PREPEND ${VTNET_DIR}/)

zpr_host_library(VtOncRpcNet OBJECT ${VTNET_SOURCES})
target_include_directories(VtOncRpcNet PUBLIC ${VTNET_DIR}/include PRIVATE ${VTNET_DIR}/src)
target_link_libraries(VtOncRpcNet PUBLIC VtErrorHandling30 zpr_posix Threads::Threads)
set_target_properties(VtOncRpcNet PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

# Into the shared library, with the exports of this part under a version node of its own.
if(TARGET VtOncRpc30)
  target_link_libraries(VtOncRpc30 PUBLIC VtOncRpcNet)
  target_link_options(VtOncRpc30 PRIVATE -Wl,--version-script=${VTNET_DIR}/VtOncRpcNet.map)
  set_property(TARGET VtOncRpc30 APPEND PROPERTY LINK_DEPENDS ${VTNET_DIR}/VtOncRpcNet.map)
endif()

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  include(${VTNET_DIR}/tests/tests.cmake)
endif()
