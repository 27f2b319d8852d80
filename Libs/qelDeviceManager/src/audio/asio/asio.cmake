# The driver-list backend ("Audio::ASIO::"): drivers from the driver list,
# checked out of process by the Probestand program before use.
target_sources(qelDeviceManager PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../../../include/qelDeviceManager/asio/ASIODevice.h
    ${CMAKE_CURRENT_LIST_DIR}/../../../include/qelDeviceManager/asio/ASIOEnumerator.h
    ${CMAKE_CURRENT_LIST_DIR}/../../../include/qelDeviceManager/asio/AsioDriverCheck.h
    ${CMAKE_CURRENT_LIST_DIR}/../../../include/qelDeviceManager/asio/AsioPausePoint.h
    ${CMAKE_CURRENT_LIST_DIR}/ASIODevice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASIOEnumerator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AsioDriverCheck.cpp
)
target_link_libraries(qelDeviceManager PRIVATE platformDriverList)
# The program finds the probe in its own folder: the program and the tests
# that run it depend on it, not the library, whose build needs nothing of it
# (held behind the probe, every library above this one waited for it).
